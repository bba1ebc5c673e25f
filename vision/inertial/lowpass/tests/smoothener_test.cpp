/*
 * Checks the filter against hand-computed steps: a sample moves the state by k = dt / (RC + dt) of
 * its distance, and the state carries over between calls.
 */
#include "vision/smoothener.hpp"

#include "vision/forms.hpp"

#include <gtest/gtest.h>

using vision::smoothener;

namespace {
void expect_triple(const smoothener::Triple& t, double x, double y, double z) {
  EXPECT_DOUBLE_EQ(t.res_x, x);
  EXPECT_DOUBLE_EQ(t.res_y, y);
  EXPECT_DOUBLE_EQ(t.res_z, z);
}
}  // namespace

TEST(Smoothener, StepsFromZeroTowardTheSamples) {
  smoothener f(1);
  // k is 1 / 2, so 0 moves halfway to 10; the next call goes from 5 to 7.5.
  expect_triple(f.filter(10, 20, 30, 1), 5.0, 10.0, 15.0);
  EXPECT_DOUBLE_EQ(f.y_old, 10.0);
  expect_triple(f.filter(10, 20, 30, 1), 7.5, 15.0, 22.5);
  // dt 0 ignores the samples.
  expect_triple(f.filter(1000, 1000, 1000, 0), 7.5, 15.0, 22.5);
  // Uneven steps: the weight follows dt.
  auto [x, y, z] = f.filter(10, 20, 30, 3);
  // k is 3 / 4, giving 9.375.
  EXPECT_DOUBLE_EQ(x, 7.5 + 0.75 * 2.5);
  (void)y;
  (void)z;
}

TEST(Smoothener, TimeConstantExtremes) {
  smoothener pass(0);
  expect_triple(pass.filter(-1.5, 2, 3, 0.01), -1.5, 2, 3);
  // k is about 0.000001, so the result stays near 0.0001.
  smoothener slow(1000);
  EXPECT_LT(slow.filter(100, 100, 100, 0.001).res_x, 0.001);
  smoothener fast(0.001);
  EXPECT_GT(fast.filter(100, 100, 100, 1000).res_x, 99.99);
}

TEST(Smoothener, ZeroSumFailsWithoutChangingState) {
  smoothener f(0);
  f.x_old = 1;
  f.y_old = 2;
  f.z_old = 3;
  EXPECT_THROW(f.filter(10, 20, 30, 0), vision::ZeroDivisionError);
  EXPECT_EQ(f.x_old, 1);
  EXPECT_EQ(f.y_old, 2);
  EXPECT_EQ(f.z_old, 3);
  // A negative RC can also cancel dt: -1 + 1 is zero.
  smoothener neg(-1);
  EXPECT_THROW(neg.filter(1, 1, 1, 1), vision::ZeroDivisionError);
}
