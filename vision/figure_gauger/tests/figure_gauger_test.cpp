/*
 * Checks the stored inputs and the log line written by construction and by an explicit reset.
 */
#include "vision/figure_gauger.hpp"

#include "testkit/capture_sink.hpp"

#include <gtest/gtest.h>

using namespace vision;

TEST(PersonCalibrationer, KeepsItsInputsAndResetsOnConstructionAndOnRequest) {
  auto [logger, sink] = testkit::capture_logger();
  PersonCalibrationer caler(Conf::from_json(json::object()), logger, "conf.d/calib.json", {640, 480});
  caler.reset();
  const std::string line = "--------------- PersonCalibrationer:reset ---------------";
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{line, line}));
  for (const auto& l : sink->lines()) EXPECT_EQ(l.level, spdlog::level::info);

  EXPECT_EQ(caler.conf_d_file, "conf.d/calib.json");
  EXPECT_EQ(caler.resolution, std::make_pair(640, 480));
  // Constructing this temporary logs a further reset line, so it must come after the comparison of
  // the captured texts.
  EXPECT_EQ(PersonCalibrationer(caler.conf, logger, "x").resolution, std::make_pair(400, 300));
}
