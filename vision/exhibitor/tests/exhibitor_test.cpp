/*
 * Runs one front end through its whole life and compares the captured log, the recorded windows
 * and the callbacks with what was passed in.
 */
#include "vision/exhibitor.hpp"

#include "testkit/capture_sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace vision;

TEST(Exhibitor, LogsItsLifeCycleAndRecordsWindowsAndMouseCallbacks) {
  auto [logger, sink] = testkit::capture_logger();
  auto exhibitor = std::make_shared<Exhibitor>(logger, Conf::from_json(json::object()));
  EXPECT_EQ(exhibitor->start(), exhibitor);
  exhibitor->name_slide("outline", 17);
  exhibitor->name_slide("main");
  exhibitor->setmousecallback_slide("outline", [](int, int, int) {});
  // Stores an entry with nothing to call, which has_mousecallback must tell from a real one.
  exhibitor->setmousecallback_slide("cartposes", nullptr);
  exhibitor->stop();

  // Log lines carry the process id, so the expected prefix is built at run time.
  const std::string tag = "Exhibitor[" + std::to_string(::getpid()) + "] ";
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{tag + "__init__", tag + "start", tag + "stop", tag + "stop-e"}));
  for (const auto& l : sink->lines()) EXPECT_EQ(l.level, spdlog::level::info);

  using Windows = std::vector<std::pair<std::string, std::optional<int>>>;
  EXPECT_EQ(exhibitor->named_windows(), (Windows{{"outline", 17}, {"main", std::nullopt}}));
  EXPECT_TRUE(exhibitor->has_mousecallback("outline"));
  EXPECT_FALSE(exhibitor->has_mousecallback("main"));
  EXPECT_FALSE(exhibitor->has_mousecallback("cartposes"));  // an empty callback is not one
}
