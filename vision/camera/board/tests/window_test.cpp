/*
 * Checks where the sliding window starts inside a resized frame and how far one step moves it. A
 * small builder makes the configuration, so each case can vary the enable value and the shift
 * table alone. Steps are checked through both the returned corner and the captured log, because
 * the log shows which table entry was used.
 */
#include "vision/boardcam_window.hpp"

#include "testkit/capture_sink.hpp"

#include <gtest/gtest.h>

using namespace vision;
using namespace vision::boardcam;

namespace {
json conf_with(json enable, json table = json::array({2, 4, 8, 16})) {
  return json{{"sliding_window", {{"enable", std::move(enable)},
                                  {"sliding_window_horizontal_moving_shift_scales", std::move(table)}}}};
}
// With this frame and window the corner can range over 0..320 across (960 - 640) and 0..180 down
// (540 - 360); the clamped cases below end on those limits.
const json kResize = {960, 540};
const json kWindow = {640, 360};
}  // namespace

TEST(SlidingWindow, InitialCorner) {
  struct Case {
    json enable, resize, window;
    LeftTop expected;
  };
  // The start is centred across and at the bottom: (640 - 320) / 2 = 160 and 480 - 240 = 240. An
  // odd width rounds down, so 641 also gives 160. Enabling takes a JSON true; 1 and "true" count
  // as off and give (0, 0).
  const Case cases[] = {
      {true, {640, 480}, {320, 240}, {160, 240}},
      {true, {641, 480}, {320, 240}, {160, 240}},
      {true, {640, 480}, {640, 480}, {0, 0}},
      {false, {640, 480}, {320, 240}, {0, 0}},
      {1, {640, 480}, {320, 240}, {0, 0}},
      {"true", {640, 480}, {320, 240}, {0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(initial_lefttop(conf_with(c.enable), c.resize, c.window), c.expected) << c.enable << c.resize;
  EXPECT_THROW(initial_lefttop(json{{"sliding_window", json::object()}}, kResize, kWindow), std::exception);
  EXPECT_THROW(initial_lefttop(conf_with(true), json{640}, kWindow), std::exception);
}

TEST(SlidingWindow, StepTable) {
  struct Case {
    LeftTop from;
    json x_delta;
    int y_delta;
    LeftTop to;
    std::string table_line;
  };
  // Band width 80 for a 640-wide window and four steps.
  const Case cases[] = {
      {{160, 90}, 0, 0, {160, 90}, "[2, 4, 8, 16]: 0/0/2"},
      {{160, 90}, 79.9, 0, {162, 90}, "[2, 4, 8, 16]: 79.9/0/2"},
      {{160, 90}, 80, 0, {164, 90}, "[2, 4, 8, 16]: 80/1/4"},
      {{160, 90}, -170, 0, {152, 90}, "[2, 4, 8, 16]: -170/2/8"},
      {{160, 90}, 400, 0, {176, 90}, "[2, 4, 8, 16]: 400/3/16"},
      {{310, 180}, 400, 0, {320, 180}, "[2, 4, 8, 16]: 400/3/16"},
      {{5, 0}, -170, -7, {0, 0}, "[2, 4, 8, 16]: -170/2/8"},
      {{100, 170}, 1, 20, {102, 180}, "[2, 4, 8, 16]: 1/0/2"},
  };
  for (const auto& c : cases) {
    auto [logger, sink] = testkit::capture_logger();
    // The size of x_delta picks the table entry and its sign the direction: -170 / 80 gives entry
    // 2, so x goes 160 - 8 = 152. An offset of 400 would be entry 5 and is held at the last, 3.
    // y_delta is added as it is, so 170 + 20 = 190 is clamped to 180.
    EXPECT_EQ(slide(c.from, c.x_delta, c.y_delta, conf_with(true), kResize, kWindow, *logger), c.to);
    const auto lines = sink->texts();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], fmt::format("->({}, {})", repr(c.x_delta), c.y_delta));
    EXPECT_EQ(lines[1], c.table_line);
    EXPECT_EQ(lines[3], fmt::format("<-({}, {})", c.to.first, c.to.second));
    for (const auto& l : sink->lines()) EXPECT_EQ(l.level, spdlog::level::debug);
  }
  // A 641-wide window has the same band width as a 640-wide one.
  auto [logger, sink] = testkit::capture_logger();
  // An offset of exactly 80 shows the rounding: a band of 80.125 would leave it in entry 0 with a
  // shift of 2, not 4.
  EXPECT_EQ(slide({0, 0}, 80, 0, conf_with(true), json{961, 540}, json{641, 360}, *logger), LeftTop(4, 0));
  EXPECT_EQ(sink->texts()[2], "->(4, 0)");
}

TEST(SlidingWindow, OffOrBrokenLeavesTheCorner) {
  for (json enable : {json(false), json(1)}) {
    auto [logger, sink] = testkit::capture_logger();
    // The null table shows that it is not consulted while the window is off, and the log then has
    // just the entry and exit lines.
    EXPECT_EQ(slide({160, 90}, 400, 5, conf_with(enable, nullptr), kResize, kWindow, *logger), LeftTop(160, 90));
    EXPECT_EQ(sink->texts(), (std::vector<std::string>{"->(400, 5)", "<-(160, 90)"}));
  }
  auto [logger, sink] = testkit::capture_logger();
  EXPECT_THROW(slide({1, 1}, 10, 0, conf_with(true, json::array()), kResize, kWindow, *logger), ZeroDivisionError);
  // A 6-wide window split over four steps has a whole-number band width of 0, so it fails with the
  // same error as the empty table.
  EXPECT_THROW(slide({1, 1}, 10, 0, conf_with(true), kResize, json{6, 4}, *logger), ZeroDivisionError);
  EXPECT_THROW(slide({1, 1}, 10, 0, json::object(), kResize, kWindow, *logger), std::exception);
}
