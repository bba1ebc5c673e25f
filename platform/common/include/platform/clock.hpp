#pragma once
// The clock and sleeper that timed logic takes, so tests can drive loops pass by pass.
// Intervals, rates and time-outs use the steady clock; stamps and file names the wall clock.

#include <chrono>
#include <mutex>
#include <thread>

namespace platform {

class Clock {
 public:
  using steady_time = std::chrono::steady_clock::time_point;
  using wall_time = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual steady_time now() const = 0;
  virtual wall_time wall_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;

  // Seconds on the steady clock as a double, the form elapsed times are reported in.
  double seconds() const {
    return std::chrono::duration<double>(now().time_since_epoch()).count();
  }
};

class SystemClock final : public Clock {
 public:
  steady_time now() const override { return std::chrono::steady_clock::now(); }
  wall_time wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

  static SystemClock& instance() {
    static SystemClock clock;
    return clock;
  }
};

// A clock that moves only when told to or when something sleeps on it.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(wall_time wall_start = wall_time{std::chrono::seconds{1'800'000'000}})
      : wall_start_(wall_start) {}

  steady_time now() const override {
    std::lock_guard lock(mutex_);
    return steady_time{elapsed_};
  }
  wall_time wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_start_ + std::chrono::duration_cast<wall_time::duration>(elapsed_);
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mutex_);
    if (d.count() > 0) elapsed_ += d;
    slept_ += d;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    elapsed_ += d;
  }
  // Total time requested through sleep_for, so a test can check a runner's pause.
  std::chrono::nanoseconds slept() const {
    std::lock_guard lock(mutex_);
    return slept_;
  }

 private:
  mutable std::mutex mutex_;
  wall_time wall_start_;
  std::chrono::nanoseconds elapsed_{std::chrono::seconds{1000}};
  std::chrono::nanoseconds slept_{0};
};

}  // namespace platform
