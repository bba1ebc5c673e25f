/*
 * Checks what construction stores, the default resolution and the reset log line, read back
 * through a capturing logger.
 */
#include "vision/strip_gauger.hpp"

#include "testkit/capture_sink.hpp"

#include <gtest/gtest.h>

using namespace vision;

TEST(TapeCalibrationer, KeepsItsInputsAndResetsOnConstructionAndOnRequest) {
  auto [logger, sink] = testkit::capture_logger();
  TapeCalibrationer caler(Conf::from_json(json::object()), logger, "conf.d/calib.json", {800, 600});
  caler.reset();
  const std::string line = "--------------- TapeCalibrationer:reset ---------------";
  // One line comes from the constructor, the other from the explicit call.
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{line, line}));
  for (const auto& l : sink->lines()) EXPECT_EQ(l.level, spdlog::level::info);

  EXPECT_EQ(caler.conf_d_file, "conf.d/calib.json");
  EXPECT_EQ(caler.resolution, std::make_pair(800, 600));
  // Built after the log check, so its own reset line is not counted.
  EXPECT_EQ(TapeCalibrationer(caler.conf, logger, "x").resolution, std::make_pair(400, 300));
}
