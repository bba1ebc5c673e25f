// Only the cart's own user commands it: the rollhub program with the simulated Carrum, its
// command FIFO in a folder every user can write (as /tmp), and another local user (a second
// uid) who puts a FIFO of its own at that path, before rollhub starts or after a deletion.
// What reaches the box is read from the frames the box received.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "carrum/protocol.hpp"
#include "carrum_sim/client.hpp"
#include "testkit/fifo.hpp"
#include "testkit/other_user.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "program.hpp"

namespace rollhub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Program;
const std::string& kRollhub = test::kRollhubProgram;
const std::string& kSim = test::kCarrumSimProgram;

struct FifoOwnerFixture : test::ProgramFolder {
  std::unique_ptr<carrumsim::SimProcess> sim;
  fs::path shared;
  fs::path command;  // rollhub's command FIFO, in the shared folder

  void SetUp() override {
    TESTKIT_SKIP_UNLESS_ROOT();
    shared = testkit::shared_folder(dir.path());
    command = shared / "in";
    sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box");
    std::string paths = pathSection();
    const std::string own = "\"" + d + "/in\"";
    paths.replace(paths.find(own), own.size(), "\"" + command.string() + "\"");
    testkit::write_file(dir / "init" / "config.json", "{" + paths + "," + heartBeatSection() + R"(,
      "imu": {"enable": false},
      "Carrum": {"device": ")" + sim->device() + R"("}
    })");
    testkit::write_file(dir / "init" / "settings.json", R"({"type": "Quarn"})");
  }

  // The beep frames (a, b) the box received.
  std::size_t beeps(uint8_t a, uint8_t b) const {
    std::size_t n = 0;
    for (const auto& f : sim->frames())
      n += f.ok && f.cmd() == carrum::kCarrumCmdBeep && f.bytes.size() > 4 && f.bytes[3] == a && f.bytes[4] == b;
    return n;
  }
  std::size_t heartbeats() const {
    std::size_t n = 0;
    for (const auto& f : sim->frames()) n += f.ok && f.cmd() == carrum::kCarrumCmdHeartBeat;
    return n;
  }
  // Waits until the box has had `n` more heartbeats: rollhub has run on that long.
  bool moreHeartbeats(std::size_t n) const {
    const std::size_t from = heartbeats();
    return testkit::wait_until([&] { return heartbeats() >= from + n; }, 60s);
  }
  // The other user's FIFO at `path`, open to every user (mode 0666), held open with
  // a beep written into it.
  static std::function<bool()> theirBeep(const fs::path& path) {
    return [path] {
      ::umask(0);
      if (::mkfifo(path.c_str(), 0666) != 0) return false;
      const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
      return fd >= 0 && ::write(fd, "Beep:3,3", 8) == 8;
    };
  }
  // Writes "Beep:n,n" into the FIFO at `fifo` until the box has that beep (a beep waits for
  // the box's link to be ready).
  bool beepThrough(const fs::path& fifo, uint8_t n) const {
    return testkit::write_until(fifo, fmt::format("Beep:{},{}", n, n), [&] { return beeps(n, n) > 0; }, 60s, 2s);
  }
  std::string refusal() const {
    return "FIFO " + command.string() + " refused: owner nobody (uid 65534), mode 0666";
  }
};

// The other user's FIFO is at the path before rollhub starts: rollhub refuses that channel
// with one line and runs on without it (its own FIFOs serve: the fault FIFO's first report
// after the box is ready beeps), and the beep written into it never reaches the box.
TEST_F(FifoOwnerFixture, AnotherUsersFifoAtTheCommandPathIsRefusedAndItsBeepNeverReachesTheBox) {
  testkit::UserProcess other(theirBeep(command));
  ASSERT_TRUE(other.ready());
  Program hub({kRollhub, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("enter readVisionErrorStatePipeThread"));
  // rollhub's own FIFOs carry on: the first fault report without the init fault beeps 1, 2.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        put("fault", "0000000000");
        return beeps(1, 2) > 0;
      },
      60s));
  ASSERT_TRUE(moreHeartbeats(20));
  EXPECT_EQ(beeps(3, 3), 0u);
  EXPECT_EQ(testkit::bytes_waiting(command), 8);  // nobody read it
  const std::string log = runLog();
  EXPECT_NE(log.find(refusal()), std::string::npos) << log;
  EXPECT_EQ(log.find(refusal()), log.rfind(refusal())) << log;  // one line
  EXPECT_EQ(log.find("enter readInputPipeSlot"), std::string::npos);
  EXPECT_EQ(hub.stop(), 0);
}

// rollhub's command FIFO deleted and the other user's FIFO moved to the path at once (no look
// of rollhub's can come between): rollhub's next look refuses it, once, and reads nothing
// from it. Once it is removed, rollhub makes its own FIFO again and its commands reach the
// box, as before.
TEST_F(FifoOwnerFixture, AnotherUsersFifoSwappedInAfterADeletionIsRefused) {
  Program hub({kRollhub, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("enter readInputPipeSlot"));
  ASSERT_TRUE(beepThrough(command, 2));

  testkit::UserProcess other(theirBeep(shared / "theirs"));
  ASSERT_TRUE(other.ready());
  ASSERT_EQ(::rename((shared / "theirs").c_str(), command.c_str()), 0);
  // rollhub's next look at the path, which tells what it found.
  ASSERT_TRUE(testkit::wait_until([&] {
    const std::string log = runLog();
    return log.find(refusal()) != std::string::npos || log.find("was replaced") != std::string::npos;
  })) << runLog();
  ASSERT_TRUE(moreHeartbeats(20));
  EXPECT_EQ(beeps(3, 3), 0u);
  EXPECT_EQ(testkit::bytes_waiting(command), 8);
  std::string log = runLog();
  EXPECT_NE(log.find(refusal()), std::string::npos) << log;
  EXPECT_EQ(log.find(refusal()), log.rfind(refusal())) << log;
  EXPECT_EQ(log.find("was replaced"), std::string::npos) << log;

  ASSERT_TRUE(fs::remove(command));
  ASSERT_TRUE(logHas("FIFO " + command.string() + " was gone: made again and reopened"));
  struct stat st {};
  ASSERT_EQ(::lstat(command.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(beepThrough(command, 4));
  EXPECT_EQ(beeps(3, 3), 0u);
  EXPECT_EQ(hub.stop(), 0);
}

}  // namespace
}  // namespace rollhub
