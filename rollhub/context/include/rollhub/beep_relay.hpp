#pragma once
// Hands beeps to the Carrum link's beep command. The context holds one relay for every
// thread (the FIFO commands, the inertial calibration); start-up builds the link after the
// threads that beep, so beeps wait here, in order, until the link is attached; nothing is
// lost and no outside command is displaced.

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace rollhub {

class BeepRelay {
 public:
  using Sink = std::function<void(uint8_t, uint8_t)>;

  // Attaches the link's beep command and passes on what waited, oldest first.
  void attach(Sink sink) {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    for (auto [a, b] : pending_) sink_(a, b);
    pending_.clear();
  }

  // Beeps wait again from now on (the link is about to go).
  void detach() {
    std::lock_guard lock(mutex_);
    sink_ = nullptr;
  }

  void beep(uint8_t a, uint8_t b) {
    std::lock_guard lock(mutex_);
    if (sink_) {
      sink_(a, b);
    } else {
      pending_.emplace_back(a, b);
    }
  }

 private:
  std::mutex mutex_;
  Sink sink_;
  std::vector<std::pair<uint8_t, uint8_t>> pending_;
};

}  // namespace rollhub
