/*
 * Checks the recorder's log and levels, the mapping parser's accepted and refused texts, and the
 * factory's behaviour with no chip or a missing one. It needs no GPIO hardware and passes with or
 * without libgpiod.
 */
#include <gtest/gtest.h>

#include "platform/gpio/pins.hpp"

using namespace platform::gpio;

TEST(Gpio, RecordingKeepsCallsAndLevels) {
  RecordingPins pins;
  EXPECT_EQ(pins.setup(), 0);
  pins.pin_mode_output(31);
  pins.digital_write(31, 5);
  // Pin 37 is never made an output, yet the recorder keeps the write; only is_output tells the two
  // pins apart.
  pins.digital_write(37, 0);
  using K = RecordingPins::Kind;
  EXPECT_EQ(pins.events(), (std::vector<RecordingPins::Event>{
                               {K::Setup, 0, 0}, {K::Output, 31, 1}, {K::Write, 31, 1}, {K::Write, 37, 0}}));
  EXPECT_EQ(pins.level(31), 1);
  EXPECT_EQ(pins.level(37), 0);
  EXPECT_FALSE(pins.level(36).has_value());
  EXPECT_TRUE(pins.is_output(31));
  EXPECT_FALSE(pins.is_output(37));
}

TEST(Gpio, LineMapParsing) {
  auto m = parse_line_map("31:12,37:13,36:14");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at(31), 12u);
  EXPECT_EQ(m->at(36), 14u);
  for (const char* bad : {"", "31", "31:", ":4", "31:x", "31:4,", "-1:3", "31:4;37:5"})
    EXPECT_FALSE(parse_line_map(bad)) << bad;
}

TEST(Gpio, FactoryFallsBackToNoop) {
  // Without a chip there is nothing to drive; a chip that does not exist fails its set-up
  // and every later call is harmless.
  auto none = make_pins("", {{31, 1}});
  EXPECT_EQ(none->setup(), 0);
  auto missing = make_pins("/nonexistent/gpiochip-test", {{31, 1}});
  // With libgpiod the lookup of this chip fails at setup; without it the factory returns the no-op
  // backend, whose setup succeeds.
  EXPECT_EQ(missing->setup(), have_gpiod() ? -1 : 0);
  missing->pin_mode_output(31);
  missing->digital_write(31, 1);
}
