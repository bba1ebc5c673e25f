#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "testkit/xvfb.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include <atomic>
#include <thread>

TEST(CaptureSink, KeepsExactTextsLevelsAndLoggerNames) {
  auto [logger, sink] = testkit::capture_logger("conf");
  logger->info("read {} ok", "config.json");
  logger->error("bad value {}", 3);
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "read config.json ok");
  EXPECT_EQ(lines[0].logger, "conf");
  EXPECT_TRUE(sink->contains(spdlog::level::err, "bad value 3"));
  EXPECT_FALSE(sink->contains(spdlog::level::info, "bad value 3"));
  EXPECT_EQ(sink->matching("value").size(), 1u);
}

TEST(TempDir, IsRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    testkit::TempDir dir;
    kept = dir.path();
    testkit::write_file(dir / "a/b.txt", "hello");
    EXPECT_EQ(testkit::read_file(dir / "a/b.txt"), "hello");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(WaitUntil, SeesAnotherThreadsChange) {
  std::atomic<bool> flag{false};
  std::jthread t([&] { flag = true; });
  EXPECT_TRUE(testkit::wait_until([&] { return flag.load(); }));
}

TEST(Xvfb, ServesItsOwnDisplayUntilItGoes) {
  pid_t server = -1;
  {
    testkit::Xvfb x;
    server = x.pid();
    ASSERT_EQ(x.display().rfind(':', 0), 0u);
    int status = -2;
    testkit::run_x_tool(x.display(), {"xset", "q"}, &status);
    EXPECT_EQ(status, 0);
  }
  // Its server is stopped and reaped. (Not judged by its display: another suite's server may
  // take the freed display number at once.)
  EXPECT_NE(::kill(server, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}
