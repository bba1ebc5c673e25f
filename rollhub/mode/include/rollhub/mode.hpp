#pragma once
// The mode state machine: every 100 ms it checks the tilt, forces a safe mode on serious
// faults, applies the requested mode and runs the current mode's entry and per-cycle actions.
// cycle() is one pass; run() is the runner on the main thread.

#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "platform/clock.hpp"
#include "rollhub/common.hpp"
#include "rollhub/context.hpp"

namespace rollhub {

// What the mode loop calls in other classes.
struct ModeHooks {
  std::function<void()> clearAction;                           // Driving_Thread
  std::function<void(const std::string&, int)> addAction;      // Driving_Thread
  std::function<void(float)> setPitch;                         // IMU_Thread
  std::function<void(const std::string&)> sendRollhubState;    // FifoSide
  std::function<void()> sendRollhubVisionInfo;                 // FifoSide
};

class ModeMachine {
 public:
  // The context must hold an attached record.
  ModeMachine(const HubContext& context, ModeHooks hooks);

  void cycle();
  // Cycles every 100 ms until a stop is requested; the first cycle runs at once.
  void run(std::stop_token stop);

  // One step of the push-down gesture; true asks to toggle standby and motor release now.
  bool changeModeByPushDown();

  // Loop state, readable by tests.
  uint16_t tiltTime() const { return tiltTime_; }
  uint32_t carrumFaultTime() const { return carrumFaultTime_; }
  uint32_t ownFaultTime() const { return ownFaultTime_; }
  bool startDelayDone() const { return startDelayDone_; }
  bool pushArmed() const { return pushArmed_; }
  uint16_t clearVisionFaultTime() const { return clearVisionFaultTime_; }

 private:
  void applyChange();
  void entry(CartState mode);
  void perCycle(CartState mode, const Config& config);
  void clearVisionFaultDisable();
  void zeroTargets();

  std::shared_ptr<StateSegment> segment_;
  CommonInfo& info_;
  std::shared_ptr<ConfigSlot> config_;
  std::shared_ptr<HubFlags> flags_;
  std::shared_ptr<spdlog::logger> logger_;
  ModeHooks hooks_;
  platform::Clock& clock_;

  uint16_t tiltTime_ = 0;
  uint32_t carrumFaultTime_ = 0;
  uint32_t ownFaultTime_ = 0;
  bool startDelayDone_ = false;
  uint16_t clearVisionFaultTime_ = 0;
  bool pushArmed_ = false;
  int16_t pushTime_ = 0;
  int16_t pushMoveTime_ = 0;
  bool lrStale_ = false;
};

}  // namespace rollhub
