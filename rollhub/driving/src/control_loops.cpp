// The four control loops on the driving thread's contract. Each cycle works on the state
// record and one configuration snapshot; the runner (ControlLoop::run) only sleeps 50 ms
// between cycles and checks the keep-running flag. Timers count 50 ms per cycle, never by
// the clock, so a test drives a run cycle by cycle.
//
// The arithmetic keeps the widths and precisions the cart was tuned with: 16-bit results
// are cut to their low bits, products marked as single precision are done in float.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <thread>

#include "rollhub/driving.hpp"

namespace rollhub {

using namespace std::chrono_literals;

namespace {

// Truncation toward zero; NaN gives 0 and values beyond 64 bits saturate, so no conversion
// is ever undefined whatever the sums in the record hold.
int64_t trunc64(double v) {
  if (std::isnan(v)) return 0;
  // The bound lies a little under 2^63, about 9.223e18, because the largest int64_t has no exact
  // double.
  if (v >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The low 16 bits read as signed / unsigned, the low 8 bits read as signed.
int16_t low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
uint16_t ulow16(int64_t v) { return static_cast<uint16_t>(v); }
// For example 200 becomes -56.
int8_t low8(int64_t v) { return static_cast<int8_t>(static_cast<uint8_t>(v)); }

// Half the wheel-speed difference for an angular speed: motor_motor_dist times (A times
// 0.01745) in single precision, truncated, cut to 16 bits and halved by an arithmetic shift.
int16_t halfDifference(const Config& config, int16_t angular) {
  const float product =
      static_cast<float>(config.motor.motor_motor_dist) * (static_cast<float>(angular) * 0.01745f);
  // With motor_motor_dist 500 and an angular speed of 10 the product is 87.25, cut to 87 and
  // halved to 43. For -10 the shift rounds downward, so -87 becomes -44.
  return static_cast<int16_t>(low16(trunc64(product)) >> 1);
}

// Roll count: cycles in a row with a roll above 5 degrees, at most 100.
uint8_t nextRollCount(uint8_t count, int16_t roll) {
  // Tilt to either side counts, and one cycle within 5 degrees starts the count again. Callers
  // test for more than 4, so the fifth tilted cycle is the first to act.
  if (std::abs(roll) <= 5) return 0;
  return count >= 100 ? 100 : static_cast<uint8_t>(count + 1);
}

// Stops at 50000 so that the 16-bit timer cannot wrap to 0 and restart a wait that is nearly over.
// Callers test with "greater than", so a timeout has to be below 50000 to be reached.
uint16_t addTimer(uint16_t timer) { return timer >= 49950 ? 50000 : static_cast<uint16_t>(timer + 50); }

// A heading difference in degrees brought into -180..180.
int32_t wrap180(int32_t diff) {
  // A heading that goes from 10 to 350 differs by 340 and gives -20. Exactly 180 and -180 stay as
  // they are.
  diff %= 360;
  if (diff > 180) diff -= 360;
  if (diff < -180) diff += 360;
  return diff;
}

// The wheel fields are read back from the record, so call this after the cycle has stored them.
void drivingLog(spdlog::logger& logger, const CommonInfo& s, int16_t T, int16_t A, int16_t L,
                int16_t d) {
  if (!s.settings.driving_log.load()) return;
  logger.info("driving info:{} {} | {} {} | {} {} | {} | {} {} | {} {}", s.box.realSpeedLeft.load(),
              s.box.realSpeedRight.load(), T, A, L, A, d, s.wheels.linearSpeedOut.load(),
              s.wheels.angularSpeedOut.load(), s.wheels.wheelTargetLeft.load(), s.wheels.wheelTargetRight.load());
}

}  // namespace

// A Kalman step for a value assumed constant between cycles. With the default noises and p at 0,
// the first gain is 0.3 / 0.3004, about 0.9987, so the result follows the measurement almost at
// once.
double BearingFilter::update(double z) {
  const double pPrior = p + q;
  k = pPrior / (pPrior + r);
  x += k * (z - x);
  p = (1 - k) * pPrior;
  return x;
}

// ---- VTKControl: person following ----

VTKControl::VTKControl(HubContext context)
    : ControlLoop("VTKControl", "VTKControlRun", std::move(context)) {}
VTKControl::~VTKControl() { stopThread(); }

// Puts the lost value in every distance, so the run begins as if nobody were seen and does not
// drive on a distance left from an earlier run. The driven distance and heading sums start at zero
// with it.
void VTKControl::runStart(const Config& config) {
  logger->info("VTKControl run");
  const uint16_t lost = config.VTK.visionLostValue;
  state->vision.vtkDist.store(lost);
  state->vision.vtkForbiddenDist.store(lost);
  state->vision.vtkAngle.store(0);
  state->wheels.linearSpeedOut.store(0);
  state->wheels.angularSpeedOut.store(0);
  state->box.odoSum.store(0.0);
  state->inertial.yawSum.store(0.0);
  estDist_ = lost;
  work_ = VTKWork{};
  work_.prevMsgDist = lost;
  work_.smoothDist = lost;
  work_.lastTrackedDist = lost;
  // Taking over the present count keeps a message that came before the run from counting as new.
  work_.lastFresh = state->vision.vtkFresh.load();
}

void VTKControl::runEnd() {
  clear_bits(state->mode.ownFault, OwnBit::VisionLost);
  logger->debug("exit VTKOperate_Thread");
}

void VTKControl::requestStandby() {
  state->mode.nextCartState.store(CartState::SB);
  finish();
}

// The approach and frozen-image counters move with new messages, while the estimate, the timers
// and the output are worked out every cycle. The estimate decides between lostHandling() and the
// pair nearRules() and speedComputation(). Their commands become targets, and
// motorSpeedSoftStart() turns those into wheel speeds.
bool VTKControl::cycle(const Config& config) {
  const auto& c = config.VTK;
  CommonInfo& s = *state;
  const uint16_t D = s.vision.vtkDist.load();
  const uint16_t V = c.visionValidValue;
  const uint8_t ssim = s.vision.vtkSsim.load();

  // 1. A new message has arrived when the reader's count moved.
  const uint8_t fresh = s.vision.vtkFresh.load();
  // Compared for inequality, so the step of the 8-bit count from 255 to 0 is a new message too.
  // Several messages between two cycles count as one.
  const bool newMsg = fresh != work_.lastFresh;
  work_.lastFresh = fresh;

  if (newMsg) {
    // 2. Approach offset: a person coming closer message after message.
    const uint16_t P = work_.prevMsgDist;
    if (P <= V && D <= V) {
      // From a count of 0, the distances 1500, 1440, 1380 and 1320 give three drops of 60, and the
      // third switches the offset on. A drop of exactly 50 does not count.
      if (static_cast<int>(P) - static_cast<int>(D) > 50) {
        work_.approachCount = static_cast<int8_t>(work_.approachCount + 1);
        if (work_.approachCount > 2) {
          // Raising the count to 10 makes the offset slow to end: about ten messages without such
          // a drop must count it down first. The ramp goes back to 0 with each further drop.
          work_.approachCount = 10;
          work_.offsetRamp = 0.0f;
          work_.offsetActive = true;
        }
      } else {
        if (work_.approachCount > 0) work_.approachCount = static_cast<int8_t>(work_.approachCount - 1);
        // At zero the offset still stays while the person comes closer in small steps.
        if (work_.approachCount == 0 && D >= P) work_.offsetActive = false;
      }
    } else {
      work_.approachCount = static_cast<int8_t>(work_.approachCount - 1);
      if (work_.approachCount <= 0) {
        work_.approachCount = 0;
        work_.offsetActive = false;
      }
    }
    if (work_.offsetActive) {
      // The offset grows with the cart's own speed: a factor of 0.5 at 800 gives 400. Driving
      // backwards would make it negative, and it is then held at 0.
      const float offset = c.speedOffsetFactor * static_cast<float>(s.box.realLinearSpeed.load());
      const int16_t o = low16(trunc64(offset));
      work_.approachOffset = o < 0 ? int16_t{0} : o;
    } else {
      work_.approachOffset = 0;
    }

    // 3. Frozen image: three new messages in a row from an unchanged frame lock the image.
    if ((D < V && ssim == 0) || D == c.visionFaultValue) {
      work_.staleCount = static_cast<uint8_t>(work_.staleCount + 1);
      if (work_.staleCount > 2) {
        // Held at 10 so the 8-bit count cannot wrap. One message that is neither stale nor a fault
        // clears both count and lock.
        work_.staleCount = 10;
        set_bits(s.mode.ownFault, OwnBit::VisionImageLock);
      }
    } else {
      work_.staleCount = 0;
      clear_bits(s.mode.ownFault, OwnBit::VisionImageLock);
    }
    work_.prevMsgDist = D;
  }

  // 4. Distance estimate: the message distance less what the cart drove since, or dead
  // reckoning from the previous estimate while the image is frozen.
  if (D == c.visionLostValue) {
    // The lost value passes through unchanged because the decision below recognises it by
    // equality.
    estDist_ = D;
  } else {
    work_.offsetRamp += 0.2f;
    if (work_.offsetRamp > 1.0f) work_.offsetRamp = 1.0f;
    const float o = static_cast<float>(work_.approachOffset) * work_.offsetRamp;
    if (ssim != 0 && D != c.visionFaultValue) {
      // With a message distance of 1500, 120 driven and an offset of 100 the estimate is 1280. A
      // result at or below zero becomes 0; cut to 16 bits it would turn into a large distance.
      const double e = static_cast<double>(D) - s.box.odoSum.load() - static_cast<double>(o);
      estDist_ = e <= 0.0 ? uint16_t{0} : ulow16(trunc64(e));
    } else {
      // Read and clear in one step: an increment the link adds meanwhile is never lost.
      const double driven = s.box.odoSum.exchange(0.0);
      // The cut to 16 bits works in both directions. Driving 40 backwards from 1000 gives 1040,
      // and 50 forwards from 30 gives 65516, which the range check below turns into 0 when it lies
      // above the valid limit.
      estDist_ = ulow16(static_cast<int64_t>(estDist_) -
                        static_cast<int64_t>(ulow16(trunc64(driven + static_cast<double>(o)))));
    }
    // An estimate of 0 leads to a linear command of 0, so a distance out of range holds the cart.
    if (estDist_ > V) estDist_ = 0;
  }

  // 5. Bearing corrected by the heading change since the message.
  estAngle_ = low8(trunc64(static_cast<double>(s.vision.vtkAngle.load()) + s.inertial.yawSum.load()));
  forbiddenCopy_ = s.vision.vtkForbiddenDist.load();
  predictCopy_ = s.vision.vtkPredict.load();

  // 6., 7.
  work_.rollCount = nextRollCount(work_.rollCount, s.inertial.roll.load());
  // fetch_add returns the value before the addition, hence the second 50. The atomic step keeps a
  // reset written by another thread at the same moment from being overwritten.
  const uint16_t invalid = static_cast<uint16_t>(s.vision.vtkInvalidTime.fetch_add(50) + 50);

  // 8. Decide.
  bool lost = false;
  if (estDist_ <= V && invalid >= c.no_info_into_lost_timeout) {
    // Pinning the timer at the timeout keeps it from wrapping past 65535, which would make an old
    // message look recent.
    s.vision.vtkInvalidTime.store(c.no_info_into_lost_timeout);
    estAngle_ = 0;
    estDist_ = c.visionLostValue;
    forbiddenCopy_ = c.visionLostValue;
    lost = true;
  } else if (estDist_ == c.visionLostValue) {
    lost = true;
  } else if (predictCopy_ != 0 && work_.linearCmd == 0) {
    lost = true;  // the cart stands and the vision side only predicts the person
  }
  // Both helpers return false after asking for standby, and the cycle then ends without computing
  // new speeds.
  if (lost) {
    if (!lostHandling(config)) return false;
  } else {
    if (!nearRules(config, D, newMsg)) return false;
    speedComputation(config);
  }

  // 9. Output.
  if (has_bits(s.mode.stateFlags, StateBit::CartPause) || (s.vision.visionFault.load() & kAnyVisionFault) != 0) {
    // Pause and vision faults override the targets but leave the commands in work_ alone, so the
    // cart resumes from them when the block ends. The soft start below brings the speed down in
    // steps.
    targetLinearSpeed.store(0);
    targetAngularSpeed.store(0);
  } else {
    targetLinearSpeed.store(work_.linearCmd);
    // Angular commands from -9 to 9 are dropped here.
    targetAngularSpeed.store(std::abs(work_.angularCmd) <= 9 ? int16_t{0} : work_.angularCmd);
  }

  // 10.
  if (s.settings.VTK_log.load())
    logger->info("VTK ctl:{} {} | {} {} | {} {}", work_.smoothDist, work_.loggedBearing,
                 targetLinearSpeed.load(), targetAngularSpeed.load(), work_.linearCmd,
                 work_.angularCmd);

  // 11.
  motorSpeedSoftStart(config);
  return true;
}

// Runs each cycle without a usable person and holds the commands at zero while the lost timer
// grows. speedComputation() resets that timer. With a timeout of 1000 the twentieth cycle reaches
// 1000 and waits, and the twenty-first asks for standby.
bool VTKControl::lostHandling(const Config& config) {
  const auto& c = config.VTK;
  CommonInfo& s = *state;
  set_bits(s.mode.ownFault, OwnBit::VisionLost);
  work_.lostTimer = addTimer(work_.lostTimer);
  // A person lost close by, on either side within the limit angle.
  const bool nearAngle = std::abs(work_.lastTrackedBearing) <= c.near_lost_into_sb_limit_angle;
  // This way to standby is for cart type 0 and looks at the distance and bearing of the last
  // tracked cycle, since the present ones no longer describe the person.
  if (s.settings.cartType.load() == 0 && nearAngle && work_.lastTrackedDist <= c.near_lost_into_sb_dist &&
      work_.lostTimer > c.near_lost_into_sb_timeout) {
    logger->info("near lost into sb");
    requestStandby();
    return false;
  }
  if (work_.lostTimer > c.lost_into_sb_timeout) {
    logger->info("lost into sb");
    requestStandby();
    return false;
  }
  // Starting again from 0 softens the return: a person found at 2000 first gives a smoothed
  // distance of 1200, then 1680.
  work_.smoothDist = 0;
  work_.linearCmd = 0;
  work_.angularCmd = 0;
  work_.loggedBearing = 0.0;
  return true;
}

// Asks for standby when the person stays close for longer than the timeout. The width rule goes
// before the distance rule, and with both switched off nothing happens. Both use the message
// distance D, not the estimate, so the cart's own driving between messages does not count as
// coming closer.
bool VTKControl::nearRules(const Config& config, uint16_t D, bool newMsg) {
  const auto& c = config.VTK;
  CommonInfo& s = *state;
  if (config.func.VTK.useWidthIntoSB) {
    const int16_t yaw = s.inertial.yaw.load();
    const int32_t yawDiff = wrap180(low16(static_cast<int32_t>(work_.refYaw) - yaw));
    // A person beyond the stop distance, or a cart turned too far from the reference heading,
    // makes the collected widths useless. The window is emptied, and no width is taken until the
    // cart is idle again.
    if (D > c.stopDist ||
        (work_.refYaw >= 0 && std::abs(yawDiff) >= c.near_into_sb_limit_diff_imu_angle)) {
      work_.maxDist = 0;
      work_.widthAtMax = 100;
      work_.minWidth = 100;
      work_.refYaw = -1;
      return true;
    }
    // Returning here leaves the near timer as it is, so a person off to the side neither advances
    // nor clears it.
    if (std::abs(estAngle_) >= c.near_into_sb_limit_angle) return true;
    // The reference follows the heading while the cart is idle, so the turn is measured from where
    // it last stood.
    if (has_bits(s.box.carrumStatus, CarrumBit::CartIdle)) work_.refYaw = yaw;
    if (work_.refYaw >= 0 && newMsg) {
      work_.curWidth = s.vision.vtkWidth.load();
      // The configured minimum keeps one very narrow reading from making every later width look
      // like growth.
      if (work_.curWidth < work_.minWidth)
        work_.minWidth = std::max(work_.curWidth, c.near_into_sb_min_width);
      // Remembers how wide the person looked at the farthest distance in this window, for
      // comparison once they are closer.
      if (D > work_.maxDist) {
        work_.maxDist = D;
        work_.curDist = D;
        work_.widthAtMax = work_.curWidth;
      } else {
        work_.curDist = D;
      }
    }
    // Before the first width arrives the current width is 0 and both references are 100, so the
    // growth is -100 and cannot pass for a person coming near.
    const int growthFromMin = low8(work_.curWidth - work_.minWidth);
    const int growthFromFar = low8(work_.curWidth - work_.widthAtMax);
    // Growing wider in the image means coming closer. If the person stayed inside the limit
    // distance, the narrowest width is the base. If they were farther away, they must have come
    // within the minimum distance, and the width at the farthest point is the base.
    const bool near =
        (work_.maxDist < c.near_into_sb_limit_dist &&
         growthFromMin >= c.near_into_sb_limit_diff_width) ||
        (work_.maxDist >= c.near_into_sb_limit_dist &&
         work_.curDist <= c.near_into_sb_limit_min_dist &&
         growthFromFar >= c.near_into_sb_limit_diff_width);
    if (near) {
      work_.nearTimer = static_cast<uint16_t>(work_.nearTimer + 50);
      if (work_.nearTimer > c.near_into_sb_timeout) {
        logger->info("near into sb");
        requestStandby();
        return false;
      }
    } else {
      work_.nearTimer = 0;
    }
  } else if (config.func.VTK.useDistIntoSB) {
    // One cycle at or beyond the distance starts the wait again.
    if (D < c.near_into_sb_dist) {
      work_.nearTimer = static_cast<uint16_t>(work_.nearTimer + 50);
      if (work_.nearTimer > c.near_into_sb_timeout) {
        logger->info("near into sb");
        requestStandby();
        return false;
      }
    } else {
      work_.nearTimer = 0;
    }
  }
  return true;
}

// The order matters: the linear command is set first because the angular factor and the limit on
// the tilt correction both depend on it.
void VTKControl::speedComputation(const Config& config) {
  const auto& c = config.VTK;
  CommonInfo& s = *state;
  work_.lastTrackedBearing = estAngle_;

  // Smoothed distance: falls at once, rises slowly; the forbidden zone caps it.
  if (forbiddenCopy_ != 0 && estDist_ >= forbiddenCopy_) {
    // A forbidden distance of 0 means there is no zone. This branch does not clear the VisionLost
    // bit.
    work_.smoothDist = forbiddenCopy_;
  } else {
    clear_bits(s.mode.ownFault, OwnBit::VisionLost);
    // A drop is taken over whole, so the cart slows without delay. A jump from 1000 to 2000 gives
    // 0.6 * 2000 + 0.4 * 1000 = 1600 in the first cycle.
    if (estDist_ < work_.smoothDist)
      work_.smoothDist = estDist_;
    else
      work_.smoothDist =
          ulow16(trunc64(0.6 * estDist_ + 0.4 * static_cast<double>(work_.smoothDist)));
  }

  const double bearing = filter_.update(static_cast<double>(estAngle_));
  work_.loggedBearing = bearing;

  const int16_t roll = s.inertial.roll.load();
  if (estDist_ > c.stopDist) {
    // The stop test uses the direct estimate, but the table index uses the smoothed distance,
    // which can still lie below the stop distance and is then held at 0. With 1600 smoothed, 1000
    // as stop distance and a multiplier of 0.05 the index is 30.
    int beyond = low16(static_cast<int32_t>(work_.smoothDist) - c.stopDist);
    if (beyond < 0) beyond = 0;
    const long index = static_cast<long>(trunc64(static_cast<float>(beyond) * c.distMultNum));
    int32_t linear = tableEntry(c.distTable, index);
    if (work_.rollCount > 4) {
      // Each degree of tilt takes one percent: at 20 degrees a speed of 500 becomes 400. The clamp
      // keeps a tilt above 100 from reversing the cart.
      double factor = 1 - 0.01 * std::abs(roll);
      factor = std::clamp(factor, 0.0, 1.0);
      linear = static_cast<int32_t>(trunc64(linear * factor));
    }
    if (linear > c.maxLinearV) linear = c.maxLinearV;
    work_.linearCmd = static_cast<int16_t>(linear);
  } else {
    work_.linearCmd = 0;
  }

  // A faster cart gets a larger share of the table's angular speed. With a minimum of 0.4 and
  // 0.001 per unit, a linear command of 300 gives about 0.7.
  float factor = c.minAngularVFactor +
                 c.angularVFactorFromLinearV * static_cast<float>(work_.linearCmd);
  if (factor > 1.0f) factor = 1.0f;

  int32_t angular = 0;
  // No turn for a bearing under one degree, nor for cart type 0 with the estimate under 700.
  if (!(std::abs(bearing) < 1.0) && !(s.settings.cartType.load() == 0 && estDist_ < 700)) {
    const long index = static_cast<long>(trunc64(c.angleMultNum * std::abs(bearing)));
    int32_t entry = tableEntry(c.angleTable, index);
    // The index comes from the size of the bearing, so the sign is put back here. An entry of 40
    // for a bearing to the negative side gives -20 at a factor of 0.5.
    if (bearing < 0) entry = -entry;
    angular = low16(trunc64(static_cast<float>(entry) * factor));
  }

  if (work_.rollCount > 4 && std::abs(roll) > 5) {
    int32_t r = low16(trunc64(static_cast<float>(roll) * c.rollAngularVFactor));
    // The tilt correction may not exceed the linear command, so a standing cart does not turn
    // because of a slope. With a command of 50, a correction of 80 becomes 50.
    if (std::abs(r) > work_.linearCmd) r = r < 0 ? -std::abs(work_.linearCmd) : std::abs(work_.linearCmd);
    angular += r;
  }
  const int32_t maxA = c.maxAngularV;
  angular = std::clamp(angular, -maxA, maxA);
  work_.angularCmd = static_cast<int16_t>(angular);

  // Tracking resets the lost wait and stores the distance that lostHandling() checks if the person
  // disappears next.
  work_.lostTimer = 0;
  work_.lastTrackedDist = estDist_;
}

// Moves the stored output speed one step towards the target per cycle, so it continues from the
// previous output. It must run once per cycle, since another call would take another step.
void VTKControl::motorSpeedSoftStart(const Config& config) {
  CommonInfo& s = *state;
  int32_t L = s.wheels.linearSpeedOut.load();
  const int16_t T = targetLinearSpeed.load();
  const int16_t A = targetAngularSpeed.load();
  if (T == 0) {
    // With a target of 0, a speed of 100 runs down as 60, 36, 28, 22, 17, 13, 10 and then 0. The
    // last jump is needed to end a decay that would otherwise creep.
    if (L > 50)
      L = static_cast<int32_t>(trunc64(L * 0.6));
    else if (L > 10)
      L = static_cast<int32_t>(trunc64(L * 0.8));
    else
      L = 0;
  } else if (T < L) {
    // From 500 towards 300 the steps are 420, 340 and 300; the maximum prevents going past the
    // target.
    L = std::max(L - 80, static_cast<int32_t>(T));
  } else if (T > L) {
    // The cart speeds up more gently on a slope and above 999.
    const int32_t step = (std::abs(s.inertial.roll.load()) > 4 || L > 999) ? 30 : 50;
    L = std::min(L + step, static_cast<int32_t>(T));
  }
  const int16_t l16 = low16(L);
  s.wheels.linearSpeedOut.store(l16);
  s.wheels.angularSpeedOut.store(A);
  // The whole difference of 2d comes off one wheel, so neither turns faster than the linear speed.
  // At 400 with d = 43 the left wheel keeps 400 and the right gets 314.
  const int16_t d = halfDifference(config, A);
  // Only the inner wheel slows down.
  int16_t left = l16;
  int16_t right = l16;
  if (d < 0)
    left = low16(l16 + 2 * d);
  else if (d > 0)
    right = low16(l16 - 2 * d);
  s.wheels.wheelTargetLeft.store(left);
  s.wheels.wheelTargetRight.store(right);
  drivingLog(*logger, s, T, A, l16, d);
}

// ---- VTMControl: march ----

VTMControl::VTMControl(HubContext context)
    : ControlLoop("VTMControl", "VTMControlRun", std::move(context)) {}
VTMControl::~VTMControl() { stopThread(); }

// The run starts unarmed, and the lost value in firstDist means that no starting distance has been
// taken yet.
void VTMControl::runStart(const Config& config) {
  logger->info("VTMControl run");
  const uint16_t lost = config.VTM.visionLostValue;
  state->vision.vtmDist.store(lost);
  state->vision.vtmForbiddenDist.store(lost);
  state->vision.vtmAngle.store(0);
  state->wheels.linearSpeedOut.store(0);
  state->wheels.angularSpeedOut.store(0);
  work_ = VTMWork{};
  work_.firstDist = lost;
  work_.smoothDist = lost;
  work_.closestDist = lost;
}

void VTMControl::runEnd() {
  clear_bits(state->mode.ownFault, OwnBit::VisionLost);
  logger->debug("exit VTM RUN");
}

void VTMControl::requestStandby() {
  state->mode.nextCartState.store(CartState::SB);
  finish();
}

// Reads the filter's stored bearing, so the cycle has to update the filter first. The bearing is
// shifted by one degree: a filtered 6 looks up the entry for 5, and a filtered 0 the entry for -1.
int16_t VTMControl::angularCommand(const Config& config) {
  const auto& c = config.VTM;
  const double b = filter_.x - 1.0;
  const long index = static_cast<long>(trunc64(std::abs(b) * c.angleMultNum));
  int32_t entry = tableEntry(c.angleTable, index);
  if (b < 0) entry = -entry;
  const int32_t maxA = c.maxAngularV;
  work_.centred = false;
  return static_cast<int16_t>(std::clamp(entry, -maxA, maxA));
}

// The standing rules may end the run before any speed is computed. After them a missing person
// holds the commands at zero, an unarmed run waits for the person to step away, and an armed run
// computes speeds.
bool VTMControl::cycle(const Config& config) {
  const auto& c = config.VTM;
  CommonInfo& s = *state;
  const uint16_t lost = c.visionLostValue;

  // 1.
  if (!work_.armed) work_.startTimer = static_cast<uint16_t>(work_.startTimer + 50);

  // 2., 3.
  uint16_t D = s.vision.vtmDist.load();
  int8_t A = s.vision.vtmAngle.load();
  const uint16_t invalid = static_cast<uint16_t>(s.vision.vtmInvalidTime.fetch_add(50) + 50);
  if (invalid > c.no_info_into_lost_timeout) {
    // Kept at the timeout, the timer passes it again with the next 50, so the person stays lost
    // until another thread resets it.
    s.vision.vtmInvalidTime.store(c.no_info_into_lost_timeout);
    logger->info("VTM info is lost");
    D = lost;
    A = 0;
  }
  distCopy_ = D;
  angleCopy_ = A;

  // 4. Standing rules: only while the cart stands.
  if (!has_bits(s.box.carrumStatus, CarrumBit::CartIdle)) {
    // Movement clears all three standing measurements, so each stop begins with a new closest
    // distance and full waits.
    work_.closestDist = lost;
    work_.stepBackTimer = 0;
    work_.farTimer = 0;
  } else {
    if (D < c.stopDist) {
      work_.closestDist = lost;
      work_.stepBackTimer = 0;
    } else if (D < work_.closestDist) {
      work_.closestDist = D;
    } else if (low16(static_cast<int32_t>(D) - work_.closestDist) > c.step_backward_into_sb_dist) {
      // With a closest distance of 900 and a limit of 300, a person at 1250 counts and one at 1200
      // does not. Distances in between leave the timer as it is.
      work_.stepBackTimer = addTimer(work_.stepBackTimer);
      if (work_.stepBackTimer > c.step_backward_into_sb_timeout) {
        logger->info("step backward into sb : {} | {}", work_.stepBackTimer,
                     c.step_backward_into_sb_timeout);
        requestStandby();
        return false;
      }
    }
    // A lost person counts as far too if the last known distance was already beyond the limit.
    const bool far =
        D > c.far_into_sb_dist ||
        (D == lost && work_.firstDist != lost && work_.firstDist > c.far_into_sb_dist);
    if (far) {
      work_.farTimer = addTimer(work_.farTimer);
      if (work_.farTimer > c.far_into_sb_timeout) {
        logger->info("far into sb : {} | {}", work_.farTimer, c.far_into_sb_timeout);
        requestStandby();
        return false;
      }
    } else {
      work_.farTimer = 0;
    }
  }

  if (D == lost) {
    // 5. Lost.
    set_bits(s.mode.ownFault, OwnBit::VisionLost);
    work_.lostTimer = addTimer(work_.lostTimer);
    if (work_.lostTimer > c.lost_into_sb_timeout) {
      logger->info("lost into sb");
      requestStandby();
      return false;
    }
    work_.smoothDist = 0;
    work_.linearCmd = 0;
    work_.angularCmd = 0;
    work_.loggedBearing = 0.0;
    // If nobody is seen at the start, the run arms from the twentieth cycle on, when the timer
    // shows 1000. The person then need not step away first.
    if (work_.startTimer > 999) work_.armed = true;
  } else {
    // 6.
    clear_bits(s.mode.ownFault, OwnBit::VisionLost);
    if (D < work_.smoothDist)
      work_.smoothDist = D;
    else
      work_.smoothDist = ulow16(trunc64(0.6 * D + 0.4 * static_cast<double>(work_.smoothDist)));
    work_.loggedBearing = filter_.update(static_cast<double>(A));

    // 7. Speeds.
    if (!work_.armed) {
      work_.linearCmd = 0;
      work_.angularCmd = 0;
      work_.lostTimer = 0;
      // The first usable distance becomes the base for the step-away test.
      if (work_.firstDist == 0 || work_.firstDist == lost) {
        work_.firstDist = D;
        logger->info("lastVisionDist:{}", D);
      } else {
        const int16_t diff = low16(static_cast<int32_t>(D) - work_.firstDist);
        // The person has to move more than 200 away from the base: from 600, a distance of 800 is
        // not enough but 801 arms the run.
        if (diff > 200) work_.armed = true;
        logger->info("diffVisionDist:{} {} {} | {}", diff, work_.firstDist, D, work_.armed);
      }
    } else {
      // Once armed, this holds the latest seen distance, which the far rule needs when the person
      // disappears.
      work_.firstDist = D;
      if (D < c.stopDist) {
        // The cart drives while the person is inside the stop distance, and the index grows as
        // they come closer. With a stop distance of 1000, 700 smoothed and a multiplier of 0.05 it
        // is 15. The command stays a magnitude here; the soft start adds the direction.
        int inside = low16(static_cast<int32_t>(c.stopDist) - work_.smoothDist);
        if (inside < 0) inside = 0;
        const long index = static_cast<long>(trunc64(static_cast<float>(inside) * c.distMultNum));
        int32_t linear = tableEntry(c.distTable, index);
        if (linear > c.maxLinearV) linear = c.maxLinearV;
        work_.linearCmd = static_cast<int16_t>(linear);
      } else {
        work_.linearCmd = 0;
      }
      // Turns bearing and distance into a sideways offset. At 1000 and 6 degrees it is about 105,
      // while the same bearing at half the distance gives about 52.
      const float tangent = std::tan(static_cast<float>(filter_.x) * 0.01745f);
      const int64_t lateral =
          trunc64(std::fabs(static_cast<float>(work_.smoothDist) * tangent));
      const bool nearEnough = work_.smoothDist <= c.far_into_sb_dist;
      // Two limits keep the cart from switching to and fro. A centred cart starts turning above
      // 100 and goes on until the offset is 49 or less, so an offset of 80 turns a cart that is
      // already correcting but not a centred one. Beyond the far distance the angular command is
      // 0.
      if (lateral > 100 && work_.centred) {
        work_.angularCmd = nearEnough ? angularCommand(config) : int16_t{0};
        work_.centred = false;
      } else if (lateral <= 49 && !work_.centred) {
        work_.centred = true;
        work_.angularCmd = 0;
      } else if (!nearEnough || work_.centred) {
        work_.angularCmd = 0;
      } else {
        work_.angularCmd = angularCommand(config);
      }
      work_.lostTimer = 0;
    }
  }

  // 8. Output.
  if (has_bits(s.mode.stateFlags, StateBit::CartPause)) {
    targetLinearSpeed.store(0);
    targetAngularSpeed.store(0);
  } else {
    targetLinearSpeed.store(work_.linearCmd);
    targetAngularSpeed.store(work_.angularCmd);
  }

  // 9.
  if (s.settings.VTM_log.load())
    logger->info("VTM ctl:{} {} | {} {} | {} {}", work_.smoothDist, work_.loggedBearing,
                 targetLinearSpeed.load(), targetAngularSpeed.load(), work_.linearCmd,
                 work_.angularCmd);

  // 10.
  motorSpeedSoftStart(config);
  return true;
}

// Works on the stored output speed one step per cycle, with steps chosen by the gap to the target.
// The speed is kept as a positive number, and the direction comes in with the wheel targets.
void VTMControl::motorSpeedSoftStart(const Config& config) {
  CommonInfo& s = *state;
  int32_t L = s.wheels.linearSpeedOut.load();
  const int32_t T = targetLinearSpeed.load();
  const int16_t A = targetAngularSpeed.load();
  if (T == 0) {
    if (L > 50)
      L = static_cast<int32_t>(trunc64(L * 0.6));
    else if (L > 5)
      L = static_cast<int32_t>(trunc64(L * 0.8));
    else
      L = 0;
  } else if (T < L) {
    // Large gaps close faster. From 500 towards 100 the speed goes 350, 250, 180, 130 and then
    // 100.
    const int32_t gap = L - T;
    if (gap > 300)
      L -= 150;
    else if (gap > 200)
      L -= 100;
    else if (gap > 100)
      L -= 70;
    else if (gap > 50)
      L -= 50;
    else
      L = 0;
    // The last step sets the speed to 0 first, and this line lifts it to the target.
    if (L < T) L = T;
  } else if (T > L) {
    // The climb eases off near its end: a gap of 120 adds 20, one of 100 adds 10 and one of 50 or
    // less adds 5.
    const int32_t gap = T - L;
    if (gap > 300)
      L += 30;
    else if (gap > 200)
      L += 40;
    else if (gap > 100)
      L += 20;
    else if (gap > 50)
      L += 10;
    else
      L += 5;
    if (L > T) L = T;
  }
  const int16_t l16 = low16(L);
  s.wheels.linearSpeedOut.store(l16);
  s.wheels.angularSpeedOut.store(A);
  // Each wheel changes by d, so they differ by 2d. At 400 with d = 43 the left target is -357 and
  // the right -443.
  const int16_t d = halfDifference(config, A);
  // March drives backwards: both wheels turn back at L, the left one slower by d.
  s.wheels.wheelTargetLeft.store(low16(d - l16));
  s.wheels.wheelTargetRight.store(low16(-(d + l16)));
  drivingLog(*logger, s, static_cast<int16_t>(T), A, l16, d);
}

// ---- RCControl: remote control ----

RCControl::RCControl(HubContext context)
    : ControlLoop("RCControl", "RCControlRun", std::move(context)) {}
RCControl::~RCControl() { stopThread(); }

void RCControl::runStart(const Config&) {
  logger->debug("RCControl run");
  rollCount_ = 0;
}

void RCControl::runEnd() { logger->debug("exit RCControl run"); }

// Writes the two wheel-target fields directly, without target speeds or a soft start. In this mode
// they hold two separate corrections, heading in the left field and tilt in the right, not speeds
// for the two wheels.
bool RCControl::cycle(const Config& config) {
  CommonInfo& s = *state;
  const int16_t roll = s.inertial.roll.load();
  rollCount_ = nextRollCount(rollCount_, roll);

  // Heading correction, summed from the moment the handset's RC sign rose.
  if (has_bits(s.box.carrumStatus, CarrumBit::RcSign)) {
    // The angle is doubled here and the result halved by the shift below. For 10 degrees and
    // motor_motor_dist 500 the product is 174.5, cut to 174, and the field gets 87.
    const float twice = static_cast<float>(2.0 * s.inertial.azimuthAngle.load());
    const float product =
        twice * 0.01745f * static_cast<float>(config.motor.motor_motor_dist);
    s.wheels.wheelTargetLeft.store(static_cast<int16_t>(low16(trunc64(product)) >> 1));
  } else {
    // Clearing the sum in every cycle without the sign makes the next correction start from zero.
    s.inertial.azimuthAngle.store(0.0);
    s.wheels.wheelTargetLeft.store(0);
  }

  // Tilt correction after five cycles in a row above 5 degrees of roll.
  if (rollCount_ > 4 && std::abs(roll) > 5)
    s.wheels.wheelTargetRight.store(low16(trunc64(roll * 1.1)));
  else
    s.wheels.wheelTargetRight.store(0);
  return true;
}

// ---- moveControl: one measured manoeuvre ----

moveControl::moveControl(HubContext context)
    : ControlLoop("moveControl", "moveControlRun", std::move(context)) {}
moveControl::~moveControl() { stopThread(); }

// The three values are stored before the thread starts because runStart() reads them there.
void moveControl::start(MoveType type, int16_t speed, int16_t amount) {
  type_.store(static_cast<int32_t>(type));
  speed_.store(speed);
  amount_.store(amount);
  if (!running()) {
    ControlLoop::start();
    std::this_thread::sleep_for(50ms);
  }
}

// Takes the starting point that cycle() measures from, the odometer for straight moves and the
// heading for spins. An unknown type is marked done, and the first cycle then ends the run.
void moveControl::runStart(const Config&) {
  CommonInfo& s = *state;
  logger->info("moveControl run");
  done_ = false;
  progress_ = 0;
  s.wheels.linearSpeedOut.store(0);
  s.wheels.angularSpeedOut.store(0);
  targetLinearSpeed.store(0);
  targetAngularSpeed.store(0);
  switch (static_cast<MoveType>(type_.load())) {
    case MoveType::MOVE_FORWARD:
    case MoveType::MOVE_BACKWARD:
      // The unsigned counter is kept in a signed field, and cycle() converts it back before
      // subtracting, so no bits are lost.
      reference_ = static_cast<int32_t>(s.box.odo.load());
      break;
    case MoveType::MOVE_SPIN_YAW_DOWN:
    case MoveType::MOVE_SPIN_YAW_UP:
      reference_ = s.inertial.yaw.load();
      break;
    default:
      done_ = true;
      break;
  }
  lastYaw_ = low16(reference_);
  const auto type = static_cast<MoveType>(type_.load());
  // The sign is applied once per run, so cycle() can use the stored speed as it is. Backward at
  // 300 is stored as -300, which moveSpeed() then reports too.
  if (type == MoveType::MOVE_BACKWARD || type == MoveType::MOVE_SPIN_YAW_UP)
    speed_.store(low16(-static_cast<int32_t>(speed_.load())));
}

void moveControl::runEnd() { logger->debug("exit MOVE RUN"); }

bool moveControl::cycle(const Config& config) {
  CommonInfo& s = *state;
  const auto type = static_cast<MoveType>(type_.load());
  const int16_t speed = speed_.load();
  const int32_t amount = amount_.load();
  switch (type) {
    case MoveType::MOVE_FORWARD:
    case MoveType::MOVE_BACKWARD: {
      const uint32_t odo = s.box.odo.load();
      // Differences of the 32-bit counter in modular arithmetic, read as signed.
      const uint32_t diff = type == MoveType::MOVE_FORWARD
                                ? odo - static_cast<uint32_t>(reference_)
                                : static_cast<uint32_t>(reference_) - odo;
      // With a reference of 4294967290 and the counter at 5, a forward move has gone 11. Rolling
      // the other way makes the progress negative, and the run goes on.
      progress_ = static_cast<int32_t>(diff);
      // The amount must be exceeded: for 300 the move ends at 301 or more.
      if (progress_ > amount) {
        done_ = true;
        targetLinearSpeed.store(0);
      } else {
        targetLinearSpeed.store(speed);
      }
      targetAngularSpeed.store(0);
      if (type == MoveType::MOVE_FORWARD)
        logger->info("move forward [{}] : {} {} {} | {} {} {}", done_, progress_, odo, reference_,
                     amount, targetLinearSpeed.load(), targetAngularSpeed.load());
      else
        logger->info("move backward [{}] : {} {} {} | {} {} {}", done_, progress_, odo,
                     reference_, amount, targetLinearSpeed.load(), targetAngularSpeed.load());
      break;
    }
    case MoveType::MOVE_SPIN_YAW_DOWN:
    case MoveType::MOVE_SPIN_YAW_UP: {
      // The heading runs 0..360: each cycle's change is brought into -180..180 before it is
      // summed, so a spin across 0/360 counts on and ends.
      const int16_t yaw = s.inertial.yaw.load();
      // Spinning down from 5 to 355 gives -350, which becomes a step of 10. This holds as long as
      // the cart turns less than 180 degrees within one cycle.
      const int32_t change = type == MoveType::MOVE_SPIN_YAW_DOWN
                                 ? wrap180(static_cast<int32_t>(lastYaw_) - yaw)
                                 : wrap180(static_cast<int32_t>(yaw) - lastYaw_);
      lastYaw_ = yaw;
      progress_ += change;
      if (progress_ > amount) {
        done_ = true;
        targetAngularSpeed.store(0);
      } else {
        targetAngularSpeed.store(speed);
      }
      targetLinearSpeed.store(0);
      break;
    }
    default:
      targetLinearSpeed.store(0);
      targetAngularSpeed.store(0);
      done_ = true;
      break;
  }
  // This also runs in the last cycle, so the wheel targets are set for the zero speeds before the
  // run ends.
  motorSpeedSoftStart(config);
  return !done_;
}

// Changes the speed by at most 20 per cycle in both directions, negative targets included, but a
// target of 0 takes effect at once so that the move does not roll past its amount.
void moveControl::motorSpeedSoftStart(const Config& config) {
  CommonInfo& s = *state;
  int32_t L = s.wheels.linearSpeedOut.load();
  const int32_t T = targetLinearSpeed.load();
  const int16_t A = targetAngularSpeed.load();
  if (T == 0)
    L = 0;
  else if (T > L)
    L = std::min(L + 20, T);
  else if (T < L)
    L = std::max(L - 20, T);
  const int16_t l16 = low16(L);
  s.wheels.linearSpeedOut.store(l16);
  s.wheels.angularSpeedOut.store(A);
  // The wheels change by d in opposite directions and their mean stays at the linear speed. In a
  // spin with d = 43 they get 43 and -43.
  const int16_t d = halfDifference(config, A);
  s.wheels.wheelTargetLeft.store(low16(l16 + d));
  s.wheels.wheelTargetRight.store(low16(l16 - d));
  drivingLog(*logger, s, static_cast<int16_t>(T), A, l16, d);
}

}  // namespace rollhub
