/*
 * Checks through a capturing logger that construction and an explicit reset each log the same line
 * at info level.
 */
#include "vision/tracker.hpp"

#include "testkit/capture_sink.hpp"

#include <gtest/gtest.h>

using namespace vision;

TEST(Tracker, ResetsOnConstructionAndOnRequest) {
  auto [logger, sink] = testkit::capture_logger();
  Tracker tracker(Conf::from_json(json::object()), logger);
  tracker.reset();
  const std::string line = "--------------- Tracker:reset ---------------";
  // The first line comes from the constructor.
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{line, line}));
  for (const auto& l : sink->lines()) EXPECT_EQ(l.level, spdlog::level::info);
}
