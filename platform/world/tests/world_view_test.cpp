// world-view on a private X server: its window shows up and q ends it cleanly.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <string>

#include "testkit/child.hpp"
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
  testkit::Child child({program, scenario, "--pose", pose_path}, {.env = {{"DISPLAY", x.display()}}});
  ASSERT_GT(child.pid(), 0);
  std::string id;
  const bool shown = testkit::wait_until([&] {
    id = testkit::run_x_tool(x.display(), {"xdotool", "search", "--name", "^world$"});
    return !id.empty() || child.ended();
  });
  EXPECT_TRUE(shown && !id.empty()) << "no window named world";
  if (!id.empty()) {
    id = id.substr(0, id.find('\n'));
    pose.write({2.0, 1.0, 0.2, -0.3, 0, 0, 2});  // it keeps drawing while the cart moves
  }
  // A key sent before the window takes input is lost, so it is sent until the program ends.
  const bool ended = testkit::wait_until([&] {
    if (!id.empty()) testkit::run_x_tool(x.display(), {"xdotool", "key", "--window", id, "q"});
    return child.ended();
  });
  if (!ended) child.stop(SIGKILL);
  EXPECT_TRUE(WIFEXITED(child.status()) && WEXITSTATUS(child.status()) == 0) << "status " << child.status();
}

}  // namespace
