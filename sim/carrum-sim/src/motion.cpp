#include "carrum_sim/motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace carrumsim {

namespace {

double approach(double v, double target, double maxChange) {
  if (v < target) return std::min(v + maxChange, target);
  return std::max(v - maxChange, target);
}

double wrapPi(double a) {
  a = std::fmod(a + std::numbers::pi, 2 * std::numbers::pi);
  if (a < 0) a += 2 * std::numbers::pi;
  return a - std::numbers::pi;
}

}  // namespace

Motion::Motion(const MotionParams& params, const Pose& start, double t0) : p_(params), pose_(start), t0_(t0) {}

void Motion::setTargets(int16_t left, int16_t right, double t) {
  tl_ = left;
  tr_ = right;
  lastHeartbeat_ = t;
  driven_ = true;
}

void Motion::setWheelBaseMm(double mm) {
  if (mm > 0) p_.wheelBaseMm = mm;
}

void Motion::step() {
  const double dt = p_.stepSeconds;
  // A box that stops hearing heartbeats brings its wheels to rest rather than drive on.
  const bool heard = driven_ && time() - lastHeartbeat_ <= p_.heartbeatTimeout;
  const double maxChange = p_.accelMmPerS2 * dt;
  vl_ = approach(vl_, heard ? tl_ : 0, maxChange);
  vr_ = approach(vr_, heard ? tr_ : 0, maxChange);

  // Constant wheel speeds over the step: the centre moves on an arc (a line when straight).
  const double v = (vl_ + vr_) / 2 / 1000;                    // m/s
  const double w = (vr_ - vl_) / p_.wheelBaseMm;              // rad/s, counter-clockwise
  const double h = pose_.heading;
  if (std::abs(w) < 1e-9) {
    pose_.x += v * dt * std::cos(h);
    pose_.y += v * dt * std::sin(h);
  } else {
    const double h2 = h + w * dt;
    pose_.x += v / w * (std::sin(h2) - std::sin(h));
    pose_.y -= v / w * (std::cos(h2) - std::cos(h));
  }
  pose_.heading = wrapPi(h + w * dt);
  odo_ += v * dt * 1000;
  ++steps_;
}

uint64_t Motion::advanceTo(double t) {
  uint64_t n = 0;
  // A small tolerance so a time that lands on a step boundary takes that step.
  while (time() + p_.stepSeconds <= t + 1e-9) {
    step();
    ++n;
  }
  return n;
}

}  // namespace carrumsim
