#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "rollhub/imu_math.hpp"

using namespace rollhub::imu;

TEST(ImuMath, Conversions) {
  EXPECT_DOUBLE_EQ(acc_g(16384), 1.0);
  EXPECT_DOUBLE_EQ(acc_g(-8192), -0.5);
  EXPECT_DOUBLE_EQ(gyro_dps(131), 0.99945068359375);  // 131 LSB at 131.072 LSB per deg/s
  EXPECT_DOUBLE_EQ(temp_c(340), 37.53);
  // Bit for bit raw / 16384, raw x 125 / 16384 and raw / 340 + 36.53, for every count the
  // chip can give.
  int differ = 0;
  for (int raw = INT16_MIN; raw <= INT16_MAX; ++raw) {
    const auto r = static_cast<int16_t>(raw);
    if (acc_g(r) != raw / 16384.0 || gyro_dps(r) != raw * 125.0 / 16384.0 || temp_c(r) != raw / 340.0 + 36.53)
      ++differ;
  }
  EXPECT_EQ(differ, 0);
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

TEST(ImuMath, TiltFiltersStartAtZeroAndSettle) {
  // A steady tilt of 10 degrees, worked out step by step apart from the code: the gain starts
  // at 0.00007 / 0.00507 (1.38 %) and rises towards about 11 %, so the filtered value is 0.138
  // after one reading, 0.405 after two, 4.658 after ten and all but exactly 10 after 200.
  PitchFilter p;
  RollFilter r;
  const std::pair<int, double> worked[] = {
      {1, 0.138067061143984}, {2, 0.404875858283854}, {10, 4.65767930509109}, {200, 9.99999999898886}};
  int done = 0;
  for (const auto& [steps, value] : worked) {
    float pitch = 0, roll = 0;
    for (; done < steps; ++done) {
      pitch = p.step(10.0f);
      roll = r.step(10.0f);
    }
    EXPECT_NEAR(p.result, value, 1e-9) << steps;
    EXPECT_NEAR(pitch, value, 1e-5) << steps;
    EXPECT_NEAR(roll, value, 1e-4) << steps;  // the roll filter works in single precision
  }
}

TEST(ImuMath, ElapsedTimeIsWholeMillisecondsOfTheSteadyClock) {
  using namespace std::chrono;
  const steady_clock::time_point t0{seconds(100)};
  EXPECT_EQ(elapsed_ms(t0, t0 + microseconds(49999)), 49);
  EXPECT_EQ(elapsed_ms(t0, t0 + milliseconds(100)), 100);
  EXPECT_EQ(elapsed_ms(t0 + seconds(1), t0), 0);
}

TEST(ImuMath, WrapsOnce) {
  EXPECT_NEAR(wrap_yaw(359.5 + 1.0), 0.5, 1e-9);
  EXPECT_NEAR(wrap_yaw(0.2 - 0.5), 359.7, 1e-9);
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
  inc = yaw_increment(40, -20.0, 2.0, 1.0f);
  EXPECT_FLOAT_EQ(inc.delta, -1.6f);
  EXPECT_FLOAT_EQ(case_pitch_increment(50, 10.0), 0.5f);
}

TEST(ImuMath, BiasFromACalibration) {
  // 201 identical readings of a Quarn tilted by 30 degrees forward (y = 0.5, z = -0.866) and a
  // little sideways (x = 0.1): |g| = sqrt(1.01) = 1.004988. Angles are in the program's
  // degrees of 57.3 per radian, so the 30 degrees read as 30.00221.
  const Vec3 reading{0.1, 0.5, -std::sqrt(0.75)};
  const Vec3 gyro{0.2, -0.4, 0.6};
  Vec3 acc_sum{reading.x * 201, reading.y * 201, reading.z * 201};
  Vec3 gyro_sum{gyro.x * 201, gyro.y * 201, gyro.z * 201};
  Bias b = finish_bias(0, acc_sum, gyro_sum, reading);
  EXPECT_NEAR(b.pitch, 30.0022098417825, 1e-9);
  EXPECT_NEAR(b.roll, 6.58726074469048, 1e-9);
  EXPECT_NEAR(b.yaw_factor, 1.15470053837925, 1e-9);  // 1 / cos 30 degrees
  EXPECT_NEAR(b.acc.x, -0.402493781056044, 1e-9);
  EXPECT_NEAR(b.acc.y, 0.384720020453634, 1e-9);
  EXPECT_NEAR(b.acc.z, -1.86437931213347, 1e-9);
  EXPECT_NEAR(b.gyro.x, 0.2, 1e-12);
  EXPECT_NEAR(b.gyro.z, 0.6, 1e-12);

  // An unknown model: no rest attitude, the offsets are the last reading less g on z.
  b = finish_bias(7, acc_sum, gyro_sum, {0.3, 0.2, -0.9});
  EXPECT_EQ(b.pitch, 0.0);
  EXPECT_EQ(b.roll, 0.0);
  EXPECT_EQ(b.yaw_factor, 1.0);
  EXPECT_NEAR(b.acc.x, 0.3, 1e-12);
  EXPECT_NEAR(b.acc.z, -1.904987562112089, 1e-9);
  EXPECT_NEAR(b.gyro.y, -0.4, 1e-12);
}
