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

  // A run driven by hand, cycle by cycle, with no thread and no sleep (tests, benchmarks):
  // beginRun sets the keep-running flag and does what a run does first; step runs one cycle
  // on the given snapshot (false: the loop ended the run itself); endRun does what a run
  // does last.
  void beginRun(const Config& config) {
    keepRunning_.store(true);
    runStart(config);
  }
  void beginRun() { beginRun(*config()); }
  bool step(const Config& config) { return cycle(config); }
  bool step() { return cycle(*config()); }
  void endRun() { runEnd(); }

  // The loop's wanted speeds.
  std::atomic<int16_t> targetLinearSpeed{0};
  std::atomic<int16_t> targetAngularSpeed{0};

 protected:
  ControlLoop(std::string name, std::string threadName, HubContext context);

  // The run, in three parts the thread calls in turn (tests use beginRun/step/endRun).
  // Called on the loop's thread when a run begins.
  virtual void runStart(const Config&) {}
  // One control cycle on a configuration snapshot; false ends the run on its own.
  virtual bool cycle(const Config& config) = 0;
  // Called on the loop's thread when a run ends, just before the running flag drops.
  virtual void runEnd() {}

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

// The working state of one person-following run (reset when a run begins).
struct VTKWork {
  uint8_t lastFresh = 0;            // vtkFresh as seen one cycle earlier
  uint16_t prevMsgDist = 0;         // distance of the last new message
  int8_t approachCount = 0;
  int16_t approachOffset = 0;
  bool offsetActive = false;
  float offsetRamp = 0.0f;
  uint8_t staleCount = 0;
  uint8_t rollCount = 0;
  uint16_t lostTimer = 0;           // ms
  uint16_t nearTimer = 0;           // ms
  uint16_t smoothDist = 0;          // mm
  int16_t linearCmd = 0;
  int16_t angularCmd = 0;
  double loggedBearing = 0.0;
  uint16_t lastTrackedDist = 0;     // mm
  int16_t lastTrackedBearing = 0;   // degrees
  // width window of the near rule
  uint16_t maxDist = 100;
  uint16_t curDist = 0;
  uint8_t curWidth = 0;
  uint8_t widthAtMax = 100;
  uint8_t minWidth = 100;
  int16_t refYaw = 0;               // -1: none
};

// The one-dimensional filter that smooths the person's bearing. Its state carries over
// from one run to the next.
struct BearingFilter {
  double q = 0.3;     // process noise
  double r = 0.0004;  // measurement noise
  double x = 0.0;     // filtered bearing
  double p = 0.0;     // error covariance
  double k = 0.0;     // gain
  double update(double z);
};

// Person following (mode VTK).
class VTKControl final : public ControlLoop {
 public:
  explicit VTKControl(HubContext context);
  ~VTKControl();

  // Soft start of linearSpeedOut towards the target and the mixing into the wheel targets.
  void motorSpeedSoftStart(const Config& config);

  const VTKWork& work() const { return work_; }
  const BearingFilter& bearingFilter() const { return filter_; }
  uint16_t estimatedDistance() const { return estDist_; }
  int8_t estimatedBearing() const { return estAngle_; }

 protected:
  void runStart(const Config& config) override;
  bool cycle(const Config& config) override;
  void runEnd() override;

 private:
  // Each returns false when the loop asked for standby (the run then ends at once).
  bool lostHandling(const Config& config);
  bool nearRules(const Config& config, uint16_t D, bool newMsg);
  void speedComputation(const Config& config);
  void requestStandby();

  uint16_t estDist_ = 0;
  int8_t estAngle_ = 0;
  uint16_t forbiddenCopy_ = 0;
  uint8_t predictCopy_ = 0;
  BearingFilter filter_;
  VTKWork work_;
};

struct VTMWork {
  bool armed = false;
  uint16_t startTimer = 0;     // ms
  uint16_t firstDist = 0;      // mm
  uint16_t smoothDist = 0;     // mm
  uint16_t closestDist = 0;    // mm
  uint16_t stepBackTimer = 0;  // ms
  uint16_t farTimer = 0;       // ms
  uint16_t lostTimer = 0;      // ms
  bool centred = false;
  int16_t linearCmd = 0;
  int16_t angularCmd = 0;
  double loggedBearing = 0.0;
};

// March (mode VTM).
class VTMControl final : public ControlLoop {
 public:
  explicit VTMControl(HubContext context);
  ~VTMControl();

  void motorSpeedSoftStart(const Config& config);

  const VTMWork& work() const { return work_; }
  const BearingFilter& bearingFilter() const { return filter_; }

 protected:
  void runStart(const Config& config) override;
  bool cycle(const Config& config) override;
  void runEnd() override;

 private:
  void requestStandby();
  int16_t angularCommand(const Config& config);

  uint16_t distCopy_ = 0;
  int8_t angleCopy_ = 0;
  BearingFilter filter_;
  VTMWork work_;
};

// Remote control (mode RC): heading and tilt corrections in the two wheel-target fields.
class RCControl final : public ControlLoop {
 public:
  explicit RCControl(HubContext context);
  ~RCControl();

  uint8_t rollCount() const { return rollCount_; }

 protected:
  void runStart(const Config& config) override;
  bool cycle(const Config& config) override;
  void runEnd() override;

 private:
  uint8_t rollCount_ = 0;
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
  explicit moveControl(HubContext context);
  ~moveControl();

  // Stores type, speed and amount in every case; starts a run when none runs (then waits
  // 50 ms in the caller's thread).
  void start(MoveType type, int16_t speed, int16_t amount);

  void motorSpeedSoftStart(const Config& config);

  MoveType moveType() const { return static_cast<MoveType>(type_.load()); }
  int16_t moveSpeed() const { return speed_.load(); }
  int32_t moveAmount() const { return amount_.load(); }
  int32_t reference() const { return reference_; }
  int32_t progress() const { return progress_; }
  bool done() const { return done_; }

 protected:
  void runStart(const Config& config) override;
  bool cycle(const Config& config) override;
  void runEnd() override;

 private:
  std::atomic<int32_t> type_{0};
  std::atomic<int16_t> speed_{0};
  std::atomic<int32_t> amount_{0};
  int32_t reference_ = 0;
  int32_t progress_ = 0;
  int16_t lastYaw_ = 0;  // heading of the previous spin cycle
  bool done_ = false;
};

class Driving_Thread : public commonClass {
 public:
  // Attaches the state record, empties the queue, zeroes linearSpeedOut and angularSpeedOut,
  // builds the four loops (VTK, VTM, move, RC) and, when startThread, starts the driving
  // thread "drivingRun".
  explicit Driving_Thread(HubContext context, bool startThread = true);
  ~Driving_Thread();

  // index -1 (or past the end) appends; otherwise inserts before that position (0 = front).
  void addAction(const std::string& text, int index);
  // Empties the queue, then finishes the VTK, VTM, move and RC loops; does not wait.
  void clearAction();
  // Publishes a configuration; the VTK, VTM, move and RC loops log that they take it.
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

}  // namespace rollhub
