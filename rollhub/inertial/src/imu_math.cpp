/*
 * Sensor arithmetic with no clock, bus or logging of its own. Window averages the readings,
 * measure turns the means into tilt and rates for one cart model, and the two filters smooth the
 * tilt. The increments turn rates into angle steps, and the wraps bring a summed angle back into
 * range. Only Window and the filters keep state between calls, so each stream of readings needs
 * its own objects.
 */
#include "rollhub/imu_math.hpp"

#include <cmath>

namespace rollhub::imu {

// Writes acc and gyro only on the call that fills the window; on the others they keep what the
// caller had, so check the result first.
bool Window::add(const Vec3& a, const Vec3& g, Vec3& acc, Vec3& gyro) {
  acc_sum_.x += a.x;
  acc_sum_.y += a.y;
  acc_sum_.z += a.z;
  gyro_sum_.x += g.x;
  gyro_sum_.y += g.y;
  gyro_sum_.z += g.z;
  if (++count_ < kWindowSize) return false;
  count_ = 0;
  acc = {acc_sum_.x / kWindowSize, acc_sum_.y / kWindowSize, acc_sum_.z / kWindowSize};
  gyro = {gyro_sum_.x / kWindowSize, gyro_sum_.y / kWindowSize, gyro_sum_.z / kWindowSize};
  acc_sum_ = {};
  gyro_sum_ = {};
  return true;
}

// A level cart of type 0 or 1 reads z = -1, so atan2(0, 1) gives 0 before the bias comes off. The
// axes must match those in rest_attitude, or a calibrated cart would not read zero at rest.
Measurement measure(int32_t cart_type, const Vec3& a, const Vec3& g, double bias_pitch,
                    double bias_roll) {
  Measurement m;
  switch (cart_type) {
    case 0:
    case 1:
      m.pitch = static_cast<float>(std::atan2(a.y, -a.z) * kDegPerRad - bias_pitch);
      m.roll = static_cast<float>(std::atan2(a.x, -a.z) * kDegPerRad - bias_roll);
      m.pitch_rate = -g.x;
      m.yaw_rate = -g.z;
      break;
    case 2:
      m.pitch = static_cast<float>(std::atan2(a.z, -a.y) * kDegPerRad - bias_pitch);
      m.roll = static_cast<float>(std::atan2(-a.x, -a.y) * kDegPerRad - bias_roll);
      m.pitch_rate = g.x;
      m.yaw_rate = -g.y;
      break;
    default:
      break;
  }
  return m;
}

// A one-dimensional Kalman step: factor1 is the error variance, grown before the gain is taken and
// shrunk after it.
float PitchFilter::step(float z) {
  factor1 = factor1 + 0.00007;
  const double k = factor1 / (factor1 + 0.005);
  result = result + k * (z - result);
  factor1 = (1 - k) * factor1;
  return static_cast<float>(result);
}

float RollFilter::step(float z) {
  factor1 = factor1 + 0.00007f;
  const float k = factor1 / (factor1 + 0.005f);
  result = result + k * (z - result);
  factor1 = (1.0f - k) * factor1;
  return result;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  if (to <= from) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// Corrects by a single turn, so steps must stay below 360: 725 would come back as 365.
double wrap_yaw(double angle) {
  if (angle < 0) return angle + 360;
  if (angle > 360) return angle - 360;
  return angle;
}

double wrap_case_pitch(double angle) {
  if (angle < -180) return angle + 360;
  if (angle > 180) return angle - 360;
  return angle;
}

Increment yaw_increment(int64_t elapsed, double yaw_rate, double yaw_factor, float dead_band) {
  // Written as a negation so that a NaN rate is left out too.
  if (!(yaw_rate > dead_band || yaw_rate < -dead_band)) return {};
  return {true, static_cast<float>(double(elapsed) * yaw_rate * yaw_factor * 0.001)};
}

float case_pitch_increment(int64_t elapsed, double pitch_rate) {
  return static_cast<float>(pitch_rate * double(elapsed) * 0.001);
}

Attitude rest_attitude(int32_t cart_type, const Vec3& a) {
  switch (cart_type) {
    case 0:
    case 1:
      return {std::atan2(a.y, -a.z) * kDegPerRad, std::atan2(a.x, -a.z) * kDegPerRad};
    case 2:
      return {std::atan2(a.z, -a.y) * kDegPerRad, std::atan2(-a.x, -a.y) * kDegPerRad};
    default:
      return {};
  }
}

// The sums must hold exactly kBiasSamples readings. The angles, g and the gyro offsets come from
// the mean, the acceleration offsets from the last reading.
Bias finish_bias(int32_t cart_type, const Vec3& acc_sum, const Vec3& gyro_sum, const Vec3& last) {
  const Vec3 mean{acc_sum.x / kBiasSamples, acc_sum.y / kBiasSamples, acc_sum.z / kBiasSamples};
  const double g = std::sqrt(mean.x * mean.x + mean.y * mean.y + mean.z * mean.z);
  Bias b;
  b.gyro = {gyro_sum.x / kBiasSamples, gyro_sum.y / kBiasSamples, gyro_sum.z / kBiasSamples};
  if (cart_type >= 0 && cart_type <= 2) {
    const Attitude att = rest_attitude(cart_type, mean);
    b.pitch = att.pitch;
    b.roll = att.roll;
    b.yaw_factor = 1 / std::cos(att.pitch / kDegPerRad);
    b.acc = {last.x - g * std::sin(att.pitch / kDegPerRad), last.y - g * std::sin(att.roll / kDegPerRad),
             last.z - g * std::cos(att.roll / kDegPerRad)};
  } else {
    b.acc = {last.x, last.y, last.z - g};
  }
  return b;
}

}  // namespace rollhub::imu
