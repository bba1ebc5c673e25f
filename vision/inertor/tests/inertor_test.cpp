/*
 * Takes one front end through construction, start and stop on a capturing logger, then checks the
 * exact texts, their order and their level.
 */
#include "vision/inertor.hpp"

#include "testkit/capture_sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace vision;

TEST(Inertor, LogsItsLifeCycle) {
  auto [logger, sink] = testkit::capture_logger();
  // Built with make_shared because start() hands out a shared_ptr to the object itself.
  auto inertor = std::make_shared<Inertor>(Conf::from_json(json::object()), logger);
  EXPECT_EQ(inertor->start(), inertor);
  EXPECT_TRUE(inertor->started());
  inertor->stop();
  EXPECT_TRUE(inertor->stopped());

  const std::string tag = "Inertor[" + std::to_string(::getpid()) + "] ";
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{tag + "__init__", tag + "start", tag + "stop", tag + "stop-e"}));
  for (const auto& l : sink->lines()) EXPECT_EQ(l.level, spdlog::level::info);
}
