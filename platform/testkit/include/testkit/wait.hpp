#pragma once
// Polling waits for things that happen in other threads or processes. The limit is a
// safety net against hangs, not a timing assertion: it is generous on purpose.

#include <time.h>

#include <chrono>
#include <thread>

namespace testkit {

template <class Pred>
bool wait_until(Pred&& pred, std::chrono::milliseconds limit = std::chrono::seconds(20),
                std::chrono::milliseconds step = std::chrono::milliseconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(step);
  }
  return true;
}

// CLOCK_MONOTONIC in seconds: the clock of the simulated box's frame log and of the world's
// records, to compare their times with now.
inline double monotonic_seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace testkit
