/*
 * Checks the IMU arithmetic against hand-worked numbers, from raw register values through
 * averaging, tilt angles and filtering to yaw integration and calibration bias. Most tests call
 * free functions with plain values; the window and the two filters carry state from call to call,
 * so the order of their calls matters. Angles use 57.3 degrees per radian, and the expected values
 * repeat that factor to match.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "rollhub/imu_math.hpp"

using namespace rollhub::imu;

TEST(ImuMath, Conversions) {
  EXPECT_DOUBLE_EQ(acc_g(16384), 1.0);
  EXPECT_DOUBLE_EQ(acc_g(-8192), -0.5);
  // 131 raw counts come to about 0.9995, just under one degree per second.
  EXPECT_DOUBLE_EQ(gyro_dps(131), 131 * 250.0 / 32768.0);
  EXPECT_DOUBLE_EQ(temp_c(340), 37.53);
}

TEST(ImuMath, WindowYieldsMeansOnTheFifthReading) {
  Window w;
  Vec3 acc, gyro;
  for (int i = 1; i <= 4; ++i) EXPECT_FALSE(w.add({double(i), 0, -1}, {0, 0, double(2 * i)}, acc, gyro));
  EXPECT_TRUE(w.add({5, 0, -1}, {0, 0, 10}, acc, gyro));
  EXPECT_DOUBLE_EQ(acc.x, 3.0);
  EXPECT_DOUBLE_EQ(acc.z, -1.0);
  EXPECT_DOUBLE_EQ(gyro.z, 6.0);
  EXPECT_EQ(w.count(), 0);
  // The next window starts from empty sums.
  for (int i = 0; i < 4; ++i) w.add({1, 1, 1}, {1, 1, 1}, acc, gyro);
  EXPECT_TRUE(w.add({1, 1, 1}, {1, 1, 1}, acc, gyro));
  EXPECT_DOUBLE_EQ(acc.x, 1.0);
}

// The two trailing 1.0 arguments are rest angles taken off the result, so a 45 degree tilt gives k
// - 1, about 44, and a level axis gives -1. The distinct gyro values 1, 2, 3 show which axis and
// sign each model uses: model 2 takes yaw from -y, the others from -z.
TEST(ImuMath, MeasurementsByCartModel) {
  const double k = 57.3 * M_PI / 4;  // atan2(1, 1) in degrees of 57.3 per radian
  const Vec3 gyro{1, 2, 3};
  struct Case {
    int type;
    Vec3 acc;
    double pitch, roll, pitch_rate, yaw_rate;
  };
  const Case cases[] = {
      {0, {0, 1, -1}, k - 1, -1, -1, -3},  // Quarn: pitch from y over -z, roll from x over -z
      {1, {1, 0, -1}, -1, k - 1, -1, -3},
      {2, {-1, -1, 1}, k - 1, k - 1, 1, -2},  // Pell: pitch from z over -y, roll from -x over -y
      {3, {0, 1, -1}, 0, 0, 0, 0},         // unknown model: nothing measured
      {-1, {0, 1, -1}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Measurement m = measure(c.type, c.acc, gyro, 1.0, 1.0);
    if (c.type < 0 || c.type > 2) {
      EXPECT_EQ(m.pitch, 0.0f);
      EXPECT_EQ(m.roll, 0.0f);
    } else {
      EXPECT_FLOAT_EQ(m.pitch, float(c.pitch)) << c.type;
      EXPECT_FLOAT_EQ(m.roll, float(c.roll)) << c.type;
    }
    EXPECT_EQ(m.pitch_rate, c.pitch_rate) << c.type;
    EXPECT_EQ(m.yaw_rate, c.yaw_rate) << c.type;
  }
}

// The first gain is 0.00007 / 0.00507, about 0.0138, so a tilt of 10 moves the result to only
// 0.138. The gain then grows towards 0.11 as the filter runs.
TEST(ImuMath, TiltFiltersStartAtZeroAndSettle) {
  PitchFilter p;
  RollFilter r;
  const float first = p.step(10.0f);
  EXPECT_NEAR(first, 10.0 * 0.00007 / 0.00507, 1e-6);  // about 1.4 % of the tilt
  EXPECT_NEAR(r.step(10.0f), first, 1e-5);
  double gain = 0;
  for (int i = 0; i < 200; ++i) {
    // Rebuilds the gain the coming step will use, so factor1 has to be read before step() changes
    // it.
    const double before = p.factor1 + 0.00007;
    gain = before / (before + 0.005);
    p.step(10.0f);
    r.step(10.0f);
  }
  EXPECT_NEAR(gain, 0.11, 0.005);
  EXPECT_NEAR(p.result, 10.0, 1e-3);
  EXPECT_NEAR(r.result, 10.0f, 1e-3);
}

TEST(ImuMath, ElapsedTimeIsWholeMillisecondsOfTheSteadyClock) {
  using namespace std::chrono;
  const steady_clock::time_point t0{seconds(100)};
  // The fraction is cut, not rounded: 49.999 ms counts as 49.
  EXPECT_EQ(elapsed_ms(t0, t0 + microseconds(49999)), 49);
  EXPECT_EQ(elapsed_ms(t0, t0 + milliseconds(100)), 100);
  // A start later than the end gives 0 rather than a negative time.
  EXPECT_EQ(elapsed_ms(t0 + seconds(1), t0), 0);
}

TEST(ImuMath, WrapsOnce) {
  EXPECT_NEAR(wrap_yaw(359.5 + 1.0), 0.5, 1e-9);
  EXPECT_NEAR(wrap_yaw(0.2 - 0.5), 359.7, 1e-9);
  // Exactly 360 is kept; the wrap begins above it.
  EXPECT_EQ(wrap_yaw(360.0), 360.0);
  EXPECT_NEAR(wrap_case_pitch(179.9 + 0.3), -179.8, 1e-9);
  EXPECT_NEAR(wrap_case_pitch(-179.9 - 0.3), 179.8, 1e-9);
}

TEST(ImuMath, YawDeadBandAndIncrements) {
  EXPECT_FALSE(yaw_increment(50, 1.0, 1.0, 1.0f).apply);  // equal to the band: not integrated
  EXPECT_FALSE(yaw_increment(50, -1.0, 1.0, 1.0f).apply);
  auto inc = yaw_increment(50, 1.01, 1.0, 1.0f);
  EXPECT_TRUE(inc.apply);
  EXPECT_FLOAT_EQ(inc.delta, float(50 * 1.01 * 0.001));
  // The third argument scales the increment: 40 ms * -20 * 2 * 0.001 = -1.6. The band is the last
  // argument.
  inc = yaw_increment(40, -20.0, 2.0, 1.0f);
  EXPECT_FLOAT_EQ(inc.delta, -1.6f);
  EXPECT_FLOAT_EQ(case_pitch_increment(50, 10.0), 0.5f);
}

// g is the length of the mean acceleration, here sqrt(0.01 + 0.25 + 0.75), about 1.005. Each
// offset is the last reading less the share of g expected at the rest attitude.
TEST(ImuMath, BiasFromACalibration) {
  // 201 identical readings of a Quarn tilted by about 30 degrees.
  const Vec3 reading{0.1, 0.5, -std::sqrt(0.75)};
  const Vec3 gyro{0.2, -0.4, 0.6};
  Vec3 acc_sum{reading.x * 201, reading.y * 201, reading.z * 201};
  Vec3 gyro_sum{gyro.x * 201, gyro.y * 201, gyro.z * 201};
  Bias b = finish_bias(0, acc_sum, gyro_sum, reading);
  const double p = std::atan2(0.5, std::sqrt(0.75)) * 57.3;
  const double r = std::atan2(0.1, std::sqrt(0.75)) * 57.3;
  const double g = std::sqrt(0.01 + 1.0);
  EXPECT_NEAR(b.pitch, p, 1e-9);
  EXPECT_NEAR(b.roll, r, 1e-9);
  EXPECT_NEAR(b.yaw_factor, 1 / std::cos(p / 57.3), 1e-9);
  EXPECT_NEAR(b.acc.x, 0.1 - g * std::sin(p / 57.3), 1e-9);
  EXPECT_NEAR(b.acc.y, 0.5 - g * std::sin(r / 57.3), 1e-9);
  EXPECT_NEAR(b.acc.z, -std::sqrt(0.75) - g * std::cos(r / 57.3), 1e-9);
  EXPECT_NEAR(b.gyro.x, 0.2, 1e-12);
  EXPECT_NEAR(b.gyro.z, 0.6, 1e-12);

  // An unknown model: no rest attitude, the offsets are the last reading less g on z.
  b = finish_bias(7, acc_sum, gyro_sum, {0.3, 0.2, -0.9});
  EXPECT_EQ(b.pitch, 0.0);
  EXPECT_EQ(b.roll, 0.0);
  EXPECT_EQ(b.yaw_factor, 1.0);
  EXPECT_NEAR(b.acc.x, 0.3, 1e-12);
  // The last reading differs from the mean here, which shows that the offset starts from the last
  // reading while g still comes from the sums.
  EXPECT_NEAR(b.acc.z, -0.9 - g, 1e-9);
  EXPECT_NEAR(b.gyro.y, -0.4, 1e-12);
}
