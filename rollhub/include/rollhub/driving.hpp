#pragma once
// The driving thread, its action queue and the control-loop contract the four loops share.
// The mode loop calls clearAction() on every mode entry and addAction("VTK"|"VTM"|"RC", -1)
// for the modes that drive; the driving thread starts the loop named by the front action as
// soon as no loop runs any more.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rollhub/common.hpp"

namespace rollhub {

// A control loop: runs on a thread of its own while its action lasts, one cycle every 50 ms.
// Derived classes give the cycle; the base gives start, finish, the flags and the thread.
// A derived class's destructor must call stopThread() first, so the thread never runs a
// cycle of a half-destroyed object.
class ControlLoop : public commonClass {
 public:
  ~ControlLoop();

  // Starts a run on a new thread unless one runs. The running and keep-running flags are set
  // here, before the thread begins, so a finish() that follows at once is never lost and a
  // second start() cannot start a second thread.
  void start();
  // Clears the keep-running flag and returns at once; the run ends after its current cycle.
  void finish() { keepRunning_.store(false); }
  bool running() const { return running_.load(); }
  bool keepRunning() const { return keepRunning_.load(); }

  // Replaces the loop's configuration copy whole; logs "set <name> config".
  void setConfig(ConfigPtr config);

  const std::string& name() const { return name_; }

  // The loop's wanted speeds.
  std::atomic<int16_t> targetLinearSpeed{0};
  std::atomic<int16_t> targetAngularSpeed{0};

  // The run, in three parts the thread calls in turn (public so tests drive them without a
  // thread or a clock).
  // Called on the loop's thread when a run begins.
  virtual void runStart() {}
  // One control cycle on a configuration snapshot; false ends the run on its own.
  virtual bool cycle(const Config& config) = 0;
  // Called on the loop's thread when a run ends, after the running flag dropped.
  virtual void runEnd() {}

 protected:
  ControlLoop(std::string name, std::string threadName, ConfigPtr config,
              std::shared_ptr<spdlog::logger> logger, StateKey key);

  // Asks the run to stop and waits for its thread (for destructors and tests).
  void stopThread();

 private:
  void run(std::stop_token stop);

  std::string name_;
  std::string threadName_;
  std::atomic<bool> running_{false};
  std::atomic<bool> keepRunning_{false};
  std::mutex threadMutex_;
  std::jthread thread_;
};

// Person following (mode VTK).
class VTKControl final : public ControlLoop {
 public:
  VTKControl(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key);
  ~VTKControl();

  bool cycle(const Config& config) override;
};

// March (mode VTM).
class VTMControl final : public ControlLoop {
 public:
  VTMControl(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key);
  ~VTMControl();

  bool cycle(const Config& config) override;
};

// Remote control (mode RC).
class RCControl final : public ControlLoop {
 public:
  RCControl(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key);
  ~RCControl();

  bool cycle(const Config& config) override;
};

enum class MoveType : int32_t {
  MOVE_FORWARD = 1,
  MOVE_BACKWARD = 2,
  MOVE_SPIN_YAW_DOWN = 3,
  MOVE_SPIN_YAW_UP = 4,
};

// One measured manoeuvre, then stop.
class moveControl final : public ControlLoop {
 public:
  moveControl(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key);
  ~moveControl();

  // Stores type, speed and amount in every case; starts a run when none runs (then waits
  // 50 ms in the caller's thread).
  void start(MoveType type, int16_t speed, int16_t amount);

  MoveType moveType() const { return static_cast<MoveType>(type_.load()); }
  int16_t moveSpeed() const { return speed_.load(); }
  int32_t moveAmount() const { return amount_.load(); }

  bool cycle(const Config& config) override;

 private:
  std::atomic<int32_t> type_{0};
  std::atomic<int16_t> speed_{0};
  std::atomic<int32_t> amount_{0};
};

class Driving_Thread : public commonClass {
 public:
  // Attaches the state record, empties the queue, zeroes linearSpeedOut and angularSpeedOut,
  // builds the four loops (VTK, VTM, move, RC) and, when startThread, starts the driving
  // thread "drivingRun".
  Driving_Thread(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key,
                 bool startThread = true);
  ~Driving_Thread();

  // index -1 (or past the end) appends; otherwise inserts before that position (0 = front).
  void addAction(const std::string& text, int index);
  // Empties the queue, then finishes the VTK, VTM, move and RC loops; does not wait.
  void clearAction();
  // Replaces its configuration and hands copies to the VTK, VTM, move and RC loops.
  void setConfig(ConfigPtr config);

  // One pass of the driving thread: recomputes the running mask; with no loop running and
  // an action queued, acts on the front action and removes it. True when it took an action.
  bool runPass();

  uint16_t runningMask() const { return runningMask_.load(); }
  std::vector<std::string> actions() const;

  VTKControl& vtk() { return *vtk_; }
  VTMControl& vtm() { return *vtm_; }
  moveControl& move() { return *move_; }
  RCControl& rc() { return *rc_; }

  static constexpr uint64_t kMoveWordHash = 0x0d0f17a2c3f687b4ull;

 private:
  void run(std::stop_token stop);

  std::atomic<uint16_t> runningMask_{0};
  mutable std::mutex queueMutex_;
  std::deque<std::string> queue_;
  std::unique_ptr<VTKControl> vtk_;
  std::unique_ptr<VTMControl> vtm_;
  std::unique_ptr<moveControl> move_;
  std::unique_ptr<RCControl> rc_;
  std::jthread thread_;
};

// Splits text at any of the separator characters, dropping empty pieces.
std::vector<std::string> split_tokens(const std::string& text, const char* separators);

}  // namespace rollhub
