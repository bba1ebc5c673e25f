#include "vision/orientation_filter.hpp"

#include <gtest/gtest.h>

using namespace vision;

namespace {

json axis(json enable, double tau = 0.98) { return json{{"enable", std::move(enable)}, {"tau", tau}}; }

// Both filters off, no axis blended, unless a case says otherwise.
json conf(json x = axis(false), json y = axis(false), json z = axis(false)) {
  return json{{"kalmanfilter", {{"enable", false}, {"Q", 0.1}, {"R", 0.5}}},
              {"smoothener", {{"enable", false}, {"rc", 0.5}}},
              {"complementaryfilter", {{"x", std::move(x)}, {"y", std::move(y)}, {"z", std::move(z)}}}};
}

}  // namespace

TEST(OrientationFilter, OneCycleTable) {
  struct Case {
    const char* what;
    json conf;
    std::array<double, 3> gyro_offsets, accel_offsets;
    double angle_x, angle_y, angle_z;
    MotionReading reading;
    double steptime;
    Attitude expected;
  };
  const std::vector<Case> cases = {
      // Integration alone: angle + rate x step.
      {"integration", conf(), {0, 0, 0}, {0, 0, 0}, 1, 2, 3, {0, 0, 1, 10, -20, 40}, 0.1, {2, 0, 7}},
      // Offsets come off the rates first: (12 - 2) x 0.5 = 5.
      {"gyro offsets", conf(), {2, 4, -1}, {0, 0, 0}, 0, 0, 0, {0, 0, 1, 12, 4, -1}, 0.5, {5, 0, 0}},
      // tau 0.98: 0.98 x (10 + 2 x 0.05) + 0.02 x 20 = 9.898 + 0.4 = 10.298 (accel angle
      // atan2(Ay, Az) = 20 degrees with Ay = sin 20, Az = cos 20).
      {"blend x", conf(axis(true)), {0, 0, 0}, {0, 0, 0}, 10, 0, 0,
       {0, std::sin(20 * M_PI / 180), std::cos(20 * M_PI / 180), 2, 0, 0}, 0.05, {10.298, 0, 0}},
      // tau 0 takes the accelerometer angle: atan2(Ax, Az) with Ax = -1, Az = 0 is -90.
      {"tau 0 on y", conf(axis(false), axis(true, 0.0)), {0, 0, 0}, {0, 0, 0}, 0, 33, 0, {-1, 0, 0, 0, 5, 0}, 0.1,
       {0, -90, 0}},
      // tau 1 ignores it: 33 + 5 x 0.1.
      {"tau 1 on y", conf(axis(false), axis(true, 1.0)), {0, 0, 0}, {0, 0, 0}, 0, 33, 0, {-1, 0, 0, 0, 5, 0}, 0.1,
       {0, 33.5, 0}},
      // Accel offsets come off before the angles: (0, 1, 1) - (0, 0, 1) = (0, 1, 0) gives 90 on x.
      {"accel offsets", conf(axis(true, 0.0)), {0, 0, 0}, {0, 0, 1}, 0, 0, 0, {0, 1, 1, 0, 0, 0}, 0.1, {90, 0, 0}},
      // Ay 0, Az -1: 180; all zero: 0 on every axis.
      {"accel angle 180", conf(axis(true, 0.0)), {0, 0, 0}, {0, 0, 0}, 0, 0, 0, {0, 0, -1, 0, 0, 0}, 0.1, {180, 0, 0}},
      {"zero accel", conf(axis(true, 0.0), axis(true, 0.0), axis(true, 0.0)), {0, 0, 0}, {0, 0, 0}, 5, 5, 5,
       {0, 0, 0, 0, 0, 0}, 0.1, {0, 0, 0}},
      // z blends atan2(Ax, Ay): Ax 1, Ay 1 is 45.
      {"blend z", conf(axis(false), axis(false), axis(true, 0.5)), {0, 0, 0}, {0, 0, 0}, 0, 0, 10, {1, 1, 0, 0, 0, 0},
       0.1, {0, 0, 27.5}},
      // An enable that is not the literal true leaves the axis unblended.
      {"enable 1 is off", conf(axis(1, 0.0), axis("true", 0.0)), {0, 0, 0}, {0, 0, 0}, 1, 2, 0, {0, 1, 0, 0, 0, 0}, 0.1,
       {1, 2, 0}},
      // The 360 reset: 359.9 stays; 359 + 1 x 1 = 360 becomes 0; -399 - 1 = -400 becomes 0.
      {"360 reset", conf(), {0, 0, 0}, {0, 0, 0}, 359.9, 359, -399, {0, 0, 1, 0, 1, -1}, 1, {359.9, 0, 0}},
  };
  for (const auto& c : cases) {
    OrientationFilter f(c.conf);
    f.gyro_offsets = c.gyro_offsets;
    f.accel_offsets = c.accel_offsets;
    f.AngleX = c.angle_x;
    f.AngleY = c.angle_y;
    f.AngleZ = c.angle_z;
    const Attitude a = f.cycle(c.reading, c.steptime, c.conf);
    EXPECT_NEAR(a.roll, c.expected.roll, 1e-9) << c.what;
    EXPECT_NEAR(a.pitch, c.expected.pitch, 1e-9) << c.what;
    EXPECT_NEAR(a.yaw, c.expected.yaw, 1e-9) << c.what;
    EXPECT_EQ(f.AngleX, a.roll) << c.what;
    EXPECT_EQ(f.AngleZ, a.yaw) << c.what;
  }
}

TEST(OrientationFilter, YawGrowsByOneEachCycleAndResetsAtAFullTurn) {
  OrientationFilter f(conf());
  for (int i = 1; i < 360; ++i) f.cycle({0, 0, 1, 0, 0, 10}, 0.1, conf());
  EXPECT_NEAR(f.AngleZ, 359, 1e-9);
  EXPECT_EQ(f.cycle({0, 0, 1, 0, 0, 10}, 0.1, conf()).yaw, 0);  // 360 or a hair over: reset
}

// Kalman on: A = H = P0 = I, Q = 1, R = 2 per axis, rate 10 measured twice.
//   step 1: P- = 2, K = 2/4 = 1/2, x = 5, P = 1;  step 2: P- = 2, K = 1/2, x = 7.5.
// The integrated angle takes the filtered rate: 5 x 1 + 7.5 x 1 = 12.5.
TEST(OrientationFilter, KalmanOnFiltersTheRatesBeforeIntegration) {
  json c = conf();
  c["kalmanfilter"] = {{"enable", true}, {"Q", 1.0}, {"R", 2.0}};
  OrientationFilter f(c);
  ASSERT_TRUE(f.kf.has_value());
  EXPECT_NEAR(f.cycle({0, 0, 1, 10, 0, 0}, 1.0, c).roll, 5.0, 1e-12);
  EXPECT_NEAR(f.cycle({0, 0, 1, 10, 0, 0}, 1.0, c).roll, 12.5, 1e-12);
}

// Low-pass on, rc 0.3, step 0.1: a = 0.1 / 0.4 = 1/4. From the zero state the first output is
// a quarter of the input: (0, 0.25, 0) -> only Ay = 0.25, Az = 0 -> atan2 = 90 on x;
// input (0, 1, 4): filtered (0, 0.25, 1) -> atan2(0.25, 1) in degrees.
TEST(OrientationFilter, LowPassOnSmoothsTheAccelerationsBeforeTheAngles) {
  json c = conf(axis(true, 0.0));
  c["smoothener"] = {{"enable", true}, {"rc", 0.3}};
  OrientationFilter f(c);
  ASSERT_TRUE(f.lpf.has_value());
  EXPECT_NEAR(f.cycle({0, 1, 4, 0, 0, 0}, 0.1, c).roll, std::atan(0.25) * 180 / M_PI, 1e-9);
  // Off: the raw angle atan2(1, 4).
  OrientationFilter g(conf(axis(true, 0.0)));
  EXPECT_FALSE(g.lpf.has_value());
  EXPECT_NEAR(g.cycle({0, 1, 4, 0, 0, 0}, 0.1, conf(axis(true, 0.0))).roll, std::atan(0.25) * 180 / M_PI, 1e-9);
  EXPECT_NEAR(g.cycle({0, 4, 0, 0, 0, 0}, 0.1, conf(axis(true, 0.0))).roll, 90, 1e-9);
  EXPECT_NEAR(f.cycle({0, 4, 0, 0, 0, 0}, 0.1, c).roll, std::atan2(0.25 + 0.25 * (4 - 0.25), 1 + 0.25 * (0 - 1)) * 180 / M_PI,
              1e-9);
}

TEST(OrientationFilter, MissingKeysFail) {
  EXPECT_THROW(OrientationFilter(json{{"smoothener", {{"enable", false}}}}), std::exception);
  json c = conf();
  c["kalmanfilter"] = {{"enable", true}, {"Q", 1.0}};  // R missing
  EXPECT_THROW(OrientationFilter{c}, std::exception);
  // A disabled axis still needs its enable; its tau is never read.
  json d = conf();
  d["complementaryfilter"]["y"] = json{{"enable", false}};
  OrientationFilter f(d);
  EXPECT_NO_THROW(f.cycle({0, 0, 1, 0, 0, 0}, 0.1, d));
  d["complementaryfilter"]["z"] = json::object();
  EXPECT_THROW(f.cycle({0, 0, 1, 1, 0, 0}, 0.1, d), std::exception);
  EXPECT_NEAR(f.AngleX, 0.1, 1e-12);  // x had already moved when z failed
}
