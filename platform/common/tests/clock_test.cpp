/*
 * Checks manual time by exact sums, and the real clock only by a lower bound.
 */
#include "platform/clock.hpp"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(ManualClock, MovesOnlyOnAdvanceOrSleepAndKeepsWallInStep) {
  platform::ManualClock clock;
  const auto t0 = clock.now();
  const auto w0 = clock.wall_now();
  EXPECT_EQ(clock.now(), t0);
  clock.advance(250ms);
  clock.sleep_for(50ms);
  EXPECT_EQ(clock.now() - t0, 300ms);
  EXPECT_EQ(clock.wall_now() - w0, 300ms);
  // advance() leaves this total alone, so it is 50 ms, not 300.
  EXPECT_EQ(clock.slept(), 50ms);
  clock.sleep_for(-5ms);  // a negative pause never moves time backwards
  EXPECT_EQ(clock.now() - t0, 300ms);
}

TEST(SystemClock, SteadyTimeNeverGoesBack) {
  auto& clock = platform::SystemClock::instance();
  const auto a = clock.now();
  clock.sleep_for(1ms);
  // A real sleep may overrun, so no upper limit is checked.
  EXPECT_GE(clock.now() - a, 1ms);
}
