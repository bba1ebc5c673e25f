// The tape-grid scene as scripts/run sets it up: scripts/lib/cart.sh writes the vision's
// configuration and its calibration overlay, and the real vision host runs on them. A floor
// grid save, the reset word, and the horizontal mode is still the floor grid's step. (The
// grid's switch and axis pixels used to be in the overlay only, which a grid save rewrites
// whole: after one save and a reset the mode ran the horizontal lengths instead.)

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testkit/child.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kHost = CART_BINARY_DIR "/vision/loop/host/vision-host";

std::size_t occurrences(const std::string& in, const std::string& text) {
  std::size_t n = 0;
  for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

// One write of `text` into the FIFO at `path`, once something reads it.
bool write_fifo(const fs::path& path, const std::string& text) {
  return testkit::wait_until(
      [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        const bool sent = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return sent;
      },
      30s);
}

}  // namespace

TEST(TapeGridScene, AFloorGridSaveAndAResetKeepTheGrid) {
  testkit::TempDir dir("tape-grid");
  // The run's vision files as cart_start_vision writes them; the host it starts is a stand-in
  // that ends at once, and the real one is started below in the same folder, the same way.
  const fs::path stand_in = dir / "build" / "vision" / "loop" / "host" / "vision-host";
  fs::create_directories(stand_in.parent_path());
  testkit::write_file(stand_in, "#!/bin/sh\nexit 0\n");
  ::chmod(stand_in.c_str(), 0755);
  testkit::Child setup({"/bin/bash", "-c",
                        "set -euo pipefail; . scripts/lib/cart.sh; dir=$1; cart_build=$2; scene=tape-grid; route=false; "
                        "show_display=false; vision_imu_bus='\"sim\"'; cart_start_vision; wait",
                        "cart", dir.str(), (dir / "build").string()},
                       {.cwd = CART_SOURCE_DIR});
  ASSERT_EQ(setup.wait(60s), 0);
  ASSERT_TRUE(fs::exists(dir / "vision" / "vision.json"));

  testkit::Child host({kHost, "--conf", "vision.json", "--overlay", "vision.d.json"},
                      {.cwd = dir / "vision", .out = dir / "vision" / "host.out", .err = dir / "vision" / "host.out"});
  ASSERT_GE(host.pid(), 0);
  auto log = [&] { return testkit::files_text(dir / "vision" / "tmp", ".log", 1); };
  auto logged = [&](const std::string& line, std::size_t times = 1) {
    return testkit::wait_until([&] { return occurrences(log(), line) >= times; }, 60s);
  };
  const std::string built = "creating patrolmans objects";
  const std::string horizontal = "INFO update current_cart_mode to 6";
  ASSERT_TRUE(logged(built)) << testkit::read_file(dir / "vision" / "host.out");

  ASSERT_TRUE(write_fifo(dir / "vision_pipe_input", "6"));
  ASSERT_TRUE(logged(horizontal)) << log();
  ASSERT_TRUE(write_fifo(dir / "tape_calibration_pipe_input", "4:10,2200"));
  ASSERT_TRUE(logged("oculo3.tape_caler INFO SAVE: 4:[10, 2200]")) << log();

  // Back to standby, the reset word: the configuration is read again with the saved overlay.
  ASSERT_TRUE(write_fifo(dir / "vision_pipe_input", "0"));
  ASSERT_TRUE(logged("INFO update current_cart_mode to 0")) << log();
  ASSERT_TRUE(write_fifo(dir / "vision_pipe_input", "y"));
  ASSERT_TRUE(logged(built, 2)) << log();

  ASSERT_TRUE(write_fifo(dir / "vision_pipe_input", "6"));
  ASSERT_TRUE(logged(horizontal, 2)) << log();
  ASSERT_TRUE(write_fifo(dir / "tape_calibration_pipe_input", "5:20,1400"));
  EXPECT_TRUE(logged("oculo3.tape_caler INFO SAVE: 5:[20, 1400]")) << log().substr(log().size() > 6000 ? log().size() - 6000 : 0);
  // Both saves are in the overlay's table, and the keys the save leaves out are in vision.json.
  const std::string overlay = testkit::read_file(dir / "vision" / "vision.d.json");
  EXPECT_NE(overlay.find("10,\n"), std::string::npos) << overlay;
  EXPECT_EQ(overlay.find("horizontal_axis_pixels"), std::string::npos) << overlay;

  EXPECT_EQ(host.stop(SIGTERM, 60s), 0) << testkit::read_file(dir / "vision" / "host.out");
}
