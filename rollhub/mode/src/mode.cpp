/*
 * Keeps the cart's mode in line with the request in the shared record. A pass of cycle() turns
 * tilt and fault bits into a possible forced request, copies the request into cartState, runs
 * entry() after a change and then perCycle(). The order matters: a forced mode is entered in the
 * pass that forces it, while a request made by the push-down gesture inside perCycle() waits for
 * the next pass. Durations are counted as 100 ms per pass, not measured, except for the age of the
 * wheel targets in route following.
 */
#include "rollhub/mode.hpp"

#include "protocol/fifo_messages.hpp"

#include <cstdlib>

namespace rollhub {

using namespace std::chrono_literals;

// The segment is dereferenced here, so it must be non-null and attached. segment_ holds the record
// that info_ refers to; clock_ is a bare reference, so the clock must outlive the machine.
ModeMachine::ModeMachine(const HubContext& context, ModeHooks hooks)
    : segment_(context.segment),
      info_(*segment_->info()),
      config_(context.config),
      flags_(context.flags),
      logger_(context.logger),
      hooks_(std::move(hooks)),
      clock_(*context.clock) {}

// An exception from a cycle is logged and the loop goes on, so one failed pass does not end mode
// control.
void ModeMachine::run(std::stop_token stop) {
  do {
    try {
      cycle();
    } catch (const std::exception& e) {
      logger_->error("mode loop error: {}", e.what());
    }
  } while (pause_for(stop, 100ms));
}

void ModeMachine::zeroTargets() {
  info_.wheels.wheelTargetLeft.store(0);
  info_.wheels.wheelTargetRight.store(0);
}

// Leaves modeChanged set as the signal for entry() later in the same pass. Restarting
// clearVisionFaultTime_ gives an open window its full 5 s again after a change.
void ModeMachine::applyChange() {
  info_.mode.cartState.store(info_.mode.nextCartState.load());
  flags_->modeChanged.store(true);
  flags_->settled.store(false);
  clearVisionFaultTime_ = 0;
}

// Closes the ClearVisionFault window on the 50th call with the bit set: 50 x 100 = 5000 is the
// first value above 4999. MR and RC set the bit again in each cycle and never call this.
void ModeMachine::clearVisionFaultDisable() {
  if (!has_bits(info_.mode.stateFlags, StateBit::ClearVisionFault)) return;
  clearVisionFaultTime_ = static_cast<uint16_t>(clearVisionFaultTime_ + 100);
  if (clearVisionFaultTime_ > 4999) {
    clearVisionFaultTime_ = 5000;
    clear_bits(info_.mode.stateFlags, StateBit::ClearVisionFault);
  }
}

void ModeMachine::cycle() {
  const ConfigPtr cfg = config_->get();

  // 1. Tilt: more than 2 s beyond 70 degrees is a body flip.
  if (std::abs(info_.inertial.pitch.load()) > 70 || std::abs(info_.inertial.roll.load()) > 70) {
    // The bit is set in the 21st tilted cycle, at 2100. The counter can wrap during a long tilt,
    // but the bit stays set, because only a reading within 70 clears it.
    tiltTime_ = static_cast<uint16_t>(tiltTime_ + 100);
    if (tiltTime_ > 2000) set_bits(info_.mode.ownFault, OwnBit::BodyFlip);
  } else {
    tiltTime_ = 0;
    clear_bits(info_.mode.ownFault, OwnBit::BodyFlip);
  }

  // 2. Faults force a safe mode after 1 s; the update mode suspends the forcing.
  const CartState c = info_.mode.cartState.load();
  const CartState n = info_.mode.nextCartState.load();
  const uint32_t carrumFault = info_.box.carrumStatus.load() & bits(kForceMrFaults);
  const uint16_t ownFault = static_cast<uint16_t>(info_.mode.ownFault.load() & bits(kForceSbFaults));
  // Zeroed counters mean that a fault still present after the update needs its full second again.
  if (c == CartState::Update) {
    carrumFaultTime_ = ownFaultTime_ = 0;
  } else if (n == CartState::Update) {
    carrumFaultTime_ = ownFaultTime_ = 0;
    // Applied here already, so step 3 finds both modes equal and does not repeat the change.
    applyChange();
  } else if (carrumFault != 0) {
    // From 1000 to 5000 the fault forces MR out of any other mode, standby included. Forcing parks
    // the count at 10000, so the next pass has t = 10100: standby is now tolerated, but a mode
    // other than SB or MR is forced back at once. As c was read before this pass's change, a newly
    // requested mode still runs one cycle first.
    const uint32_t t = carrumFaultTime_ + 100;
    if ((c != CartState::SB && c != CartState::MR && t >= 10000) ||
        (c != CartState::MR && t >= 1000 && t <= 5000)) {
      logger_->error("fault into MR:{}", carrumFault);
      info_.mode.nextCartState.store(CartState::MR);
      carrumFaultTime_ = 10000;
    } else {
      carrumFaultTime_ = t;
    }
  } else if (ownFault != 0) {
    // The same two ranges with the roles swapped: SB is the forced mode, and MR is tolerated once
    // the count is parked. This branch is reached only without a forcing carrum fault, which takes
    // priority.
    const uint32_t t = ownFaultTime_ + 100;
    if ((c != CartState::SB && c != CartState::MR && t >= 10000) ||
        (c != CartState::SB && t >= 1000 && t <= 5000)) {
      logger_->error("fault into SB:{} {}", ownFault, 0);
      info_.mode.nextCartState.store(CartState::SB);
      ownFaultTime_ = 10000;
    } else {
      ownFaultTime_ = t;
    }
    carrumFaultTime_ = 0;
  } else {
    carrumFaultTime_ = ownFaultTime_ = 0;
  }

  // 3. Mode change.
  if (info_.mode.cartState.load() != info_.mode.nextCartState.load()) applyChange();

  // 4. Start delay (2 s) before the push-down gesture may act.
  if (!startDelayDone_) {
    // pushTime_ serves as the start timer until startDelayDone_ is set; the gesture is not
    // evaluated before that, so the two uses do not overlap. It goes back to 0 for the gesture.
    pushTime_ = static_cast<int16_t>(pushTime_ + 100);
    if (pushTime_ > 2000) {
      pushTime_ = 0;
      startDelayDone_ = true;
    }
  }

  // 5. Mode branch.
  const CartState m = info_.mode.cartState.load();
  switch (m) {
    case CartState::SB:
    case CartState::MR:
    case CartState::RC:
    case CartState::VTK:
    case CartState::VTM:
    case CartState::VTR:
    case CartState::Update:
      if (flags_->modeChanged.load()) entry(m);
      perCycle(m, *cfg);
      break;
    // A mode without a branch gets no entry, so modeChanged stays set until a listed mode is
    // entered.
    default:
      break;
  }
}

// Runs once per change. The old driving action is cleared first, and a new one is added only after
// the wheel targets are zeroed, so it does not start on targets left by the previous mode.
void ModeMachine::entry(CartState m) {
  flags_->modeChanged.store(false);
  flags_->blink.store(false);
  const ConfigPtr cfg = config_->get();
  auto clear = [&] {
    if (hooks_.clearAction) hooks_.clearAction();
  };
  auto add = [&](const char* action) {
    if (hooks_.addAction) hooks_.addAction(action, -1);
  };
  switch (m) {
    case CartState::SB:
      clear();
      set_bits(info_.mode.stateFlags, StateBit::CartPause);
      clear_bits(info_.wheels.driveFlags, DriveBit::MotorRelease);
      logger_->info("enter {}", cartStateText(m));
      flags_->modeDigitCount.store(0);
      zeroTargets();
      // A gesture armed in the previous mode must not finish in this one; the next idle cycle
      // takes a new pitch reference.
      pushArmed_ = false;
      break;
    case CartState::MR:
      clear();
      set_bits(info_.mode.stateFlags, StateBit::CartPause);
      set_bits(info_.wheels.driveFlags, DriveBit::MotorRelease);
      logger_->info("enter {}", cartStateText(m));
      flags_->modeDigitCount.store(0);
      zeroTargets();
      pushArmed_ = false;
      break;
    case CartState::RC:
      clear();
      clear_bits(info_.mode.stateFlags, StateBit::CartPause);
      clear_bits(info_.wheels.driveFlags, DriveBit::MotorRelease);
      flags_->modeDigitCount.store(0);
      logger_->info("enter {}", cartStateText(m));
      zeroTargets();
      info_.inertial.azimuthAngle.store(0);
      add("RC");
      break;
    case CartState::VTK:
      clear();
      clear_bits(info_.mode.stateFlags, StateBit::CartPause);
      clear_bits(info_.wheels.driveFlags, DriveBit::MotorRelease);
      // VTKInfoInit
      info_.vision.vtkAngle.store(0);
      // Starts as if nobody were in view: both distances take the configured lost value and
      // VisionLost is raised, so no distance from an earlier run remains.
      info_.vision.vtkDist.store(cfg->VTK.visionLostValue);
      info_.vision.vtkForbiddenDist.store(cfg->VTK.visionLostValue);
      info_.vision.vtkWidth.store(0);
      set_bits(info_.mode.ownFault, OwnBit::VisionLost);
      zeroTargets();
      clear_bits(info_.mode.ownFault, OwnBit::VisionImageLock);
      logger_->info("enter {}", cartStateText(m));
      add("VTK");
      flags_->modeDigitCount.store(0);
      break;
    case CartState::VTM:
      clear();
      clear_bits(info_.mode.stateFlags, StateBit::CartPause);
      clear_bits(info_.wheels.driveFlags, DriveBit::MotorRelease);
      // VTMInfoInit
      info_.vision.vtmAngle.store(0);
      info_.vision.vtmDist.store(cfg->VTM.visionLostValue);
      info_.vision.vtmForbiddenDist.store(cfg->VTM.visionLostValue);
      set_bits(info_.mode.ownFault, OwnBit::VisionLost);
      zeroTargets();
      logger_->info("enter {}", cartStateText(m));
      add("VTM");
      flags_->modeDigitCount.store(0);
      break;
    case CartState::VTR:
      clear();
      clear_bits(info_.mode.stateFlags, StateBit::CartPause);
      clear_bits(info_.wheels.driveFlags, DriveBit::MotorRelease);
      flags_->modeDigitCount.store(0);
      logger_->info("enter {}", cartStateText(m));
      zeroTargets();
      // The wheel targets count as fresh from the entry on.
      flags_->lrStampMs.store(
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
              .count());
      lrStale_ = false;
      break;
    case CartState::Update:
      // No control loop may keep producing wheel targets during an update.
      clear();
      // CartPause and MotorRelease are not touched, so an update entered from MR keeps the motors
      // released.
      zeroTargets();
      break;
    default:
      break;
  }
}

void ModeMachine::perCycle(CartState m, const Config& cfg) {
  auto sendState = [&](int digit) {
    if (hooks_.sendRollhubState) hooks_.sendRollhubState(protocol::build_mode_digit(digit));
  };
  switch (m) {
    case CartState::SB:
      // The delay is tested first, so the gesture can neither arm nor change pushTime_ while step
      // 4 is still counting with it.
      if (startDelayDone_ && changeModeByPushDown()) info_.mode.nextCartState.store(CartState::MR);
      zeroTargets();
      sendState(protocol::kDigitStandby);
      clearVisionFaultDisable();
      break;
    case CartState::MR:
      // With push_into_MR off the gesture is not evaluated at all, so it never arms in MR.
      if (startDelayDone_ && cfg.imu.push_into_MR && changeModeByPushDown())
        info_.mode.nextCartState.store(CartState::SB);
      sendState(protocol::kDigitMotorRelease);
      set_bits(info_.mode.stateFlags, StateBit::ClearVisionFault);
      break;
    case CartState::RC:
      sendState(protocol::kDigitMotorRelease);
      set_bits(info_.mode.stateFlags, StateBit::ClearVisionFault);
      break;
    case CartState::VTK:
      sendState(protocol::kDigitPersonFollow);
      clearVisionFaultDisable();
      break;
    case CartState::VTM:
      sendState(protocol::kDigitMarch);
      clearVisionFaultDisable();
      break;
    case CartState::VTR: {
      sendState(protocol::kDigitRouteFollow);
      if (hooks_.sendRollhubVisionInfo) hooks_.sendRollhubVisionInfo();
      // A silent vision side must not leave the cart driving on its last targets.
      const int64_t now =
          std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now().time_since_epoch())
              .count();
      const int64_t age = now - flags_->lrStampMs.load();
      // An age equal to lr_timeout still counts as fresh. While stale, the targets are zeroed in
      // each cycle, but lrStale_ keeps the log to one line per silence.
      if (age > cfg.VTR.lr_timeout) {
        if (!lrStale_) {
          lrStale_ = true;
          logger_->error("LR timeout:{} ms, wheel targets 0", age);
        }
        zeroTargets();
      } else {
        lrStale_ = false;
      }
      clearVisionFaultDisable();
      break;
    }
    case CartState::Update:
      clearVisionFaultDisable();
      break;
    default:
      break;
  }
}

// Needs two cycles with the case pitch above 4 while both IMU and cart are idle. The first idle
// cycle only takes the current pitch as zero and arms; true is returned once, and the gesture must
// then arm again.
bool ModeMachine::changeModeByPushDown() {
  const bool imuIdle = has_bits(info_.mode.stateFlags, StateBit::ImuIdle);
  const bool cartIdle = has_bits(info_.box.carrumStatus, CarrumBit::CartIdle);
  if (imuIdle && cartIdle) {
    if (!pushArmed_) {
      if (hooks_.setPitch) hooks_.setPitch(0.0f);
      logger_->info("set Case Pitch with imu[{}]:{}", cartIdle ? 1 : 0, info_.inertial.casePitch.load());
      pushTime_ = 0;
      pushMoveTime_ = 0;
      pushArmed_ = true;
      return false;
    }
    pushMoveTime_ = 0;
    // Still level, so the reference is taken again. pushTime_ is kept, so the two tilted cycles
    // need not follow each other.
    if (info_.inertial.casePitch.load() <= 4) {
      if (hooks_.setPitch) hooks_.setPitch(0.0f);
      return false;
    }
    pushTime_ = static_cast<int16_t>(pushTime_ + 100);
    if (pushTime_ > 199) {
      logger_->info("Case Pitch with imu:{}", info_.inertial.casePitch.load());
      pushArmed_ = false;
      pushTime_ = 0;
      return true;
    }
    return false;
  }
  // A moving cart drops the reference at once, whatever the IMU reports.
  if (!cartIdle) {
    if (pushArmed_) {
      logger_->debug("clear set new pitch as cart move");
      pushArmed_ = false;
    }
    return false;
  }
  // cart idle, imu moving
  if (pushArmed_) {
    // Shorter IMU movement keeps the reference: only the 20th moving cycle in a row reaches 2000
    // and disarms, as an idle cycle resets the count.
    pushMoveTime_ = static_cast<int16_t>(pushMoveTime_ + 100);
    if (pushMoveTime_ > 1999) {
      logger_->debug("clear set new pitch as imu move");
      pushArmed_ = false;
    }
  }
  return false;
}

}  // namespace rollhub
