#pragma once
// The inertial worker's orientation filter chain: start-up offsets removed from the rates
// and accelerations, an optional Kalman filter on the rates, an optional low-pass filter
// on the accelerations, angles from the accelerations, a complementary blend (or plain
// integration) per axis, and a reset to 0 of an angle that reaches 360 degrees.

#include <array>
#include <optional>

#include "platform/kalman/kalman_filter_linear.hpp"
#include "vision/enums.hpp"
#include "vision/forms.hpp"
#include "vision/smoothener.hpp"

namespace vision {

// One motion reading: acceleration x, y, z in g, then angular rate x, y, z in degrees per
// second, in the cart's frame.
using MotionReading = std::array<double, 6>;

struct Attitude {
  double roll = 0, pitch = 0, yaw = 0;
};

class OrientationFilter {
 public:
  // The filter set-up from the worker configuration: `kalmanfilter` {enable, Q, R} and
  // `smoothener` {enable, rc}; a filter is built only when its enable is the literal true.
  // A missing key throws.
  explicit OrientationFilter(const json& imu_conf);

  // One pass of the chain on `reading`, `steptime` seconds after the previous one. The
  // `complementaryfilter` entry of `imu_conf` is read on every pass. A pass that throws
  // keeps what it has already changed.
  Attitude cycle(const MotionReading& reading, double steptime, const json& imu_conf);

  std::optional<platform::kalman::KalmanFilterLinear> kf;
  std::optional<smoothener> lpf;
  std::array<double, 3> gyro_offsets{0.0, 0.0, 0.0};
  std::array<double, 3> accel_offsets{0.0, 0.0, 0.0};
  double AngleX = 0, AngleY = 0, AngleZ = 0;
};

// The configuration's literal true: any other value (1, "true") counts as off.
bool is_true(const json& value);

}  // namespace vision
