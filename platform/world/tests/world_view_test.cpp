// world-view on a private X server: its window shows up and q ends it cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "testkit/xvfb.hpp"
#include "world/pose_io.hpp"

namespace {

TEST(WorldViewWindow, ShowsTheWorldFromThePoseRecordUntilQ) {
  testkit::TempDir dir("world-view-x");
  const std::string pose_path = (dir / "pose").string();
  world::PoseWriter pose(pose_path);
  pose.write({1.0, 0.5, 0.2, 0.3, 0, 0, 1});
  testkit::Xvfb x;
  testkit::gui_child_environment();
  const std::string program = std::string(CART_BINARY_DIR) + "/platform/world/world-view";
  const std::string scenario = std::string(CART_SOURCE_DIR) + "/platform/world/scenarios/short.json";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("DISPLAY", x.display().c_str(), 1);
    ::execl(program.c_str(), program.c_str(), scenario.c_str(), "--pose", pose_path.c_str(), nullptr);
    ::_exit(127);
  }
  std::string id;
  const bool shown = testkit::wait_until([&] {
    id = testkit::run_x_tool(x.display(), {"xdotool", "search", "--name", "^world$"});
    return !id.empty() || testkit::gone_or_zombie(child);
  });
  EXPECT_TRUE(shown && !id.empty()) << "no window named world";
  if (!id.empty()) {
    id = id.substr(0, id.find('\n'));
    pose.write({2.0, 1.0, 0.2, -0.3, 0, 0, 2});  // it keeps drawing while the cart moves
    testkit::run_x_tool(x.display(), {"xdotool", "key", "--window", id, "q"});
  }
  if (!testkit::wait_until([&] { return testkit::gone_or_zombie(child); })) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
