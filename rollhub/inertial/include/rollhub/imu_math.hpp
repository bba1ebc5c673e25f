#pragma once
// The arithmetic of the inertial-sensor thread, free of threads, bus and shared state, so
// each step can be checked on its own numbers: unit conversion, the window of five
// readings, tilt measurements per cart model, the one-dimensional tilt filters, the
// integration of yaw and case pitch over measured elapsed time, and the bias calibration's
// rest attitude and offsets.

#include <chrono>
#include <cstdint>

#include "platform/i2c/mpu6050_registers.hpp"

namespace rollhub::imu {

inline constexpr double kDegPerRad = 57.3;  // not 180/pi: the stored calibrations use it
inline constexpr int kWindowSize = 5;
inline constexpr int kBiasSamples = 201;    // samples summed by one bias calibration

// The full-scale row the sensor thread selects: accelerometer at 2 g, gyroscope at 250
// degrees per second.
inline constexpr unsigned kFullScaleRow = 0;

// Raw register pair to units at that row: raw / 16384 g, raw x 125 / 16384 degrees per second.
inline double acc_g(int16_t raw) {
  return platform::i2c::mpu6050::to_units(raw, platform::i2c::mpu6050::kAccelFullScaleG[kFullScaleRow]);
}
inline double gyro_dps(int16_t raw) {
  return platform::i2c::mpu6050::to_units(raw, platform::i2c::mpu6050::kGyroFullScaleDps[kFullScaleRow]);
}
inline double temp_c(int16_t raw) { return platform::i2c::mpu6050::temp_celsius(raw); }

struct Vec3 {
  double x = 0, y = 0, z = 0;
};

// Sums readings until the fifth, then yields the means and starts again.
class Window {
 public:
  // Adds one reading; true when it was the fifth, and then `acc` / `gyro` hold the means.
  bool add(const Vec3& acc_reading, const Vec3& gyro_reading, Vec3& acc, Vec3& gyro);
  int count() const { return count_; }

 private:
  Vec3 acc_sum_, gyro_sum_;
  int count_ = 0;
};

// Pitch and roll measurements and the two rates, by cart model (0 and 1 Quarn, 2 Pell);
// any other model measures nothing.
struct Measurement {
  float pitch = 0;  // degrees, rest attitude taken off, rounded to single precision
  float roll = 0;
  double pitch_rate = 0;  // degrees per second
  double yaw_rate = 0;
};
Measurement measure(int32_t cart_type, const Vec3& acc, const Vec3& gyro, double bias_pitch,
                    double bias_roll);

// One-dimensional filters on the tilt: P += 0.00007; K = P / (P + 0.005); x += K (z - x);
// P = (1 - K) P. The pitch filter computes in double and rounds its output, the roll filter
// computes in single precision.
struct PitchFilter {
  double factor1 = 0;
  double result = 0;
  float step(float z);
};
struct RollFilter {
  float factor1 = 0;
  float result = 0;
  float step(float z);
};

// Whole milliseconds between two steady-clock times, rounded down (0 when time went back).
int64_t elapsed_ms(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// Wraps, applied once: yaw into 0..360, case pitch into -180..180.
double wrap_yaw(double angle);
double wrap_case_pitch(double angle);

// Heading increment of one window, or nothing (0 with `apply` false) inside the dead band.
struct Increment {
  bool apply = false;
  float delta = 0;
};
Increment yaw_increment(int64_t elapsed, double yaw_rate, double yaw_factor, float dead_band);
float case_pitch_increment(int64_t elapsed, double pitch_rate);

// Rest attitude from the calibration's mean acceleration, by cart model.
struct Attitude {
  double pitch = 0;
  double roll = 0;
};
Attitude rest_attitude(int32_t cart_type, const Vec3& mean_acc);

// The values a finished bias calibration stores.
struct Bias {
  double pitch = 0, roll = 0;
  Vec3 acc;
  Vec3 gyro;
  double yaw_factor = 1;
};
// `acc_sum` and `gyro_sum` hold the sums of kBiasSamples raw readings; `last_acc` the last
// single accelerometer reading.
Bias finish_bias(int32_t cart_type, const Vec3& acc_sum, const Vec3& gyro_sum, const Vec3& last_acc);

}  // namespace rollhub::imu
