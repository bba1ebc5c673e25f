#pragma once
// The simulated cart's motion: the wheel targets of the heartbeats become wheel speeds, and
// the wheel speeds a pose on the floor (differential drive). No clock inside: the box steps it
// to its own time, tests step it by hand.
//
// Units: a wheel target is 1 mm/s of the wheel's rim over the floor (rollhub mixes its
// angular speed into the two targets as motor_motor_dist mm times the rate in rad/s); the
// odometer counts mm driven by the cart's centre, backwards counting down. Poses are in the
// world frame: metres, heading in radians counter-clockwise from +x.

#include <cstdint>

namespace carrumsim {

struct MotionParams {
  double stepSeconds = 0.005;     // integration step
  double wheelBaseMm = 600;       // distance between the wheels; the version request updates it
  double accelMmPerS2 = 2000;     // how fast a wheel's speed moves towards its target
  double heartbeatTimeout = 1.0;  // s without a heartbeat after which the wheels stop
};

struct Pose {
  double x = 0, y = 0, heading = 0;
};

class Motion {
 public:
  // `t0`: the time (s) of the start pose; steps count from it.
  Motion(const MotionParams& params, const Pose& start, double t0);

  // A heartbeat's wheel targets received at time `t` (both positive: forwards).
  void setTargets(int16_t left, int16_t right, double t);
  void setWheelBaseMm(double mm);
  // One integration step of `stepSeconds`.
  void step();
  // Steps until the next step would pass `t`; the number of steps taken.
  uint64_t advanceTo(double t);

  double time() const { return t0_ + static_cast<double>(steps_) * p_.stepSeconds; }
  uint64_t steps() const { return steps_; }
  const Pose& pose() const { return pose_; }
  double speedLeft() const { return vl_; }   // mm/s
  double speedRight() const { return vr_; }  // mm/s
  int16_t targetLeft() const { return tl_; }
  int16_t targetRight() const { return tr_; }
  double odometerMm() const { return odo_; }
  const MotionParams& params() const { return p_; }
  // Whether any heartbeat has come yet.
  bool driven() const { return driven_; }

 private:
  MotionParams p_;
  Pose pose_;
  double t0_;
  uint64_t steps_ = 0;
  int16_t tl_ = 0, tr_ = 0;
  double lastHeartbeat_ = 0;
  bool driven_ = false;
  double vl_ = 0, vr_ = 0;
  double odo_ = 0;
};

}  // namespace carrumsim
