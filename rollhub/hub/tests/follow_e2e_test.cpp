// Person following end to end: the rollhub program with the simulated Carrum on a
// pseudo-terminal. Person messages go into rollhub's person FIFO; the wheel targets come
// back in the heartbeat frames the box receives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "carrum/protocol.hpp"
#include "carrum_sim/client.hpp"
#include "rollhub/state.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tiny_disk.hpp"
#include "testkit/wait.hpp"
#include "program.hpp"

extern char** environ;

namespace rollhub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Program;
const std::string& kRollhub = test::kRollhubProgram;
const std::string kSim = CART_BINARY_DIR "/sim/carrum-sim/carrum-sim";

struct FollowFixture : test::ProgramFolder {
  std::unique_ptr<carrumsim::SimProcess> sim;

  void writeConfig(const std::string& device) {
    std::string table;
    for (int i = 0; i < 60; ++i) table += (i ? "," : "") + std::string("1200");
    testkit::write_file(dir / "init" / "config.json",
                        "{" + pathSection({{"visionVersion", "VERSION.md"}, {"imuBiasJson", "imuBias.json"}}) + "," +
                            heartBeatSection() + R"(,
      "imu": {"enable": false},
      "Carrum": {"device": ")" + device + R"("},
      "VTK": {"visionLostValue": 65535, "visionFaultValue": 65534, "visionValidValue": 10000,
              "distTable": [)" + table + R"(], "angleTable": [0, 10, 20, 30]}
    })");
    testkit::write_file(dir / "init" / "settings.json", R"({"type": "Quarn"})");
    testkit::write_file(dir / "VERSION.md", "4.0\n");
  }
  // Asks for person following until rollhub enters it (once the box reports the cart idle).
  bool enterFollowing() {
    return testkit::wait_until(
        [&] {
          put("in", "ModeChange:VTK");
          return logHas("enter VTK", 300ms);
        },
        30s);
  }
  // Wheel targets of the heartbeat frames the box received since frame index `since`.
  std::vector<std::pair<int, int>> heartbeats(std::size_t since) {
    std::vector<std::pair<int, int>> out;
    for (auto& f : sim->frames(since)) {
      if (!f.ok || f.cmd() != carrum::kCarrumCmdHeartBeat) continue;
      if (auto hb = carrum::decodeHeartBeat(f.bytes.data(), f.bytes.size()))
        out.emplace_back(hb->wheelLeft, hb->wheelRight);
    }
    return out;
  }
  // Feeds the same person message every 50 ms until the heartbeats since frame `since` end
  // on `left` (true), or the time-out passes (false). A fixed feeding time would stop the
  // person (and so the ramp) early on a loaded machine.
  bool feedPersonUntil(const std::string& message, std::size_t since, int left, std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      put("person", message + "\n");
      const auto hb = heartbeats(since);
      if (!hb.empty() && hb.back().first == left) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_F(FollowFixture, PersonMessagesRampTheHeartbeatWheelTargets) {
  sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box");
  writeConfig(sim->device());
  Program hub({kRollhub, "--dir", d}, d + "/stdout.txt");
  ASSERT_GT(hub.pid(), 0);
  ASSERT_TRUE(logHas("enter Driving_Thread run"));

  ASSERT_TRUE(enterFollowing());
  ASSERT_TRUE(logHas("VTKControl run"));
  const std::size_t since = sim->frames().size();

  // A person standing 1500 mm straight ahead: the table gives 1200 for that distance, and the
  // soft start climbs 50 per cycle up to 1000, then 30 per cycle (level cart).
  std::set<int> rampUp;
  for (int v = 0; v <= 1000; v += 50) rampUp.insert(v);
  for (int v = 1030; v <= 1180; v += 30) rampUp.insert(v);
  rampUp.insert(1200);
  ASSERT_TRUE(feedPersonUntil("0,1500,1500,30,1,0,1,0", since, 1200));
  const auto up = heartbeats(since);
  std::set<int> seen;
  for (size_t i = 0; i < up.size(); ++i) {
    EXPECT_EQ(up[i].first, up[i].second) << i;  // straight ahead: both wheels alike
    EXPECT_TRUE(rampUp.count(up[i].first)) << up[i].first;
    if (i) {
      EXPECT_GE(up[i].first, up[i - 1].first) << i;
    }
    seen.insert(up[i].first);
  }
  // About 26 cycles of 50 ms to reach 1200, seen by heartbeats about every 100 ms: a ramp
  // shows steps on the way up, a jump would not. How many steps the heartbeats catch depends
  // on the machine's load, so a few are enough.
  std::size_t steps = 0;
  for (int v : seen) steps += v > 0 && v < 1200;
  EXPECT_GE(steps, 3u);

  // The person comes within stopDist: the cart slows down to a stop.
  const std::size_t before = sim->frames().size();
  const std::set<int> rampDown{1200, 720, 432, 259, 155, 93, 55, 33, 26, 20, 16, 12, 9, 0};
  ASSERT_TRUE(feedPersonUntil("0,800,800,30,1,0,1,0", before, 0));
  const auto down = heartbeats(before);
  ASSERT_FALSE(down.empty());
  for (size_t i = 0; i < down.size(); ++i) {
    EXPECT_TRUE(rampDown.count(down[i].first)) << down[i].first;
    if (i) {
      EXPECT_LE(down[i].first, down[i - 1].first) << i;
    }
  }
  EXPECT_EQ(down.back(), std::make_pair(0, 0));

  // With the link live, SIGTERM still ends it cleanly (a signal would read 128 + n) and the
  // state record goes with it.
  auto record = StateSegment::attach(key());
  ASSERT_TRUE(record);
  const int shmid = record->shmid();
  record.reset();
  EXPECT_EQ(hub.stop(), 0);
  struct shmid_ds ds {};
  EXPECT_EQ(::shmctl(shmid, IPC_STAT, &ds), -1);
}

// A full log disk while the cart follows: the run log and the heartbeat log lie on a tiny disk
// that is filled. rollhub tells each file's failure once and, when the disk has room again,
// its recovery once; the cart drives on (the heartbeats climb to the wheel target the person
// asks for), and no line of either file comes out torn.
TEST_F(FollowFixture, AFullLogDiskIsToldOnceEachWayAndTheCartDrivesOn) {
  testkit::TinyDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  for (const char* folder : {"rtlog", "log"}) {
    fs::create_directory(dir / "disk" / folder);
    fs::create_directory_symlink(dir / "disk" / folder, dir / folder);
  }
  testkit::TempDir outside;  // the box's folder and rollhub's output, off the tiny disk
  sim = std::make_unique<carrumsim::SimProcess>(kSim, outside / "box");
  writeConfig(sim->device());
  Program hub({kRollhub, "--dir", d}, (outside / "out.txt").string(), (outside / "err.txt").string());
  ASSERT_GT(hub.pid(), 0);
  ASSERT_TRUE(logHas("enter Driving_Thread run"));
  ASSERT_TRUE(enterFollowing());
  const std::size_t since = sim->frames().size();

  auto told = [&](const std::string& text, const char* folder) {
    std::size_t n = 0;
    const std::string err = testkit::read_file(outside / "err.txt");
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
      n += line.find(text) != std::string::npos && line.find(d + "/" + folder + "/") != std::string::npos;
    return n;
  };
  const std::string failed = "rollhub: cannot write log file ";
  const std::string again = "rollhub: log file ";
  disk.fill();
  // The heartbeat log takes ten records a second; the run log a line for each command text.
  ASSERT_TRUE(feedPersonUntil("0,1500,1500,30,1,0,1,0", since, 1200));
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        put("in", "NoSuchCommand");
        return told(failed, "log") == 1 && told(failed, "rtlog") == 1;
      },
      30s, 50ms))
      << testkit::read_file(outside / "err.txt");
  EXPECT_GE(heartbeats(since).size(), 10u);

  disk.give_back();
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        put("in", "NoSuchCommand");
        return told(again, "log") == 1 && told(again, "rtlog") == 1;
      },
      30s, 50ms))
      << testkit::read_file(outside / "err.txt");
  EXPECT_EQ(hub.stop(), 0);

  const std::string err = testkit::read_file(outside / "err.txt");
  EXPECT_EQ(told(failed, "log") + told(failed, "rtlog"), 2u) << err;
  EXPECT_EQ(err.find("LOG ERROR"), std::string::npos) << err;
  // Every line of both files whole: its stamp first, its line end last.
  for (const char* folder : {"rtlog", "log"})
    for (const auto& entry : fs::directory_iterator(dir / "disk" / folder)) {
      const std::string text = testkit::read_file(entry.path());
      ASSERT_FALSE(text.empty()) << entry.path();
      EXPECT_EQ(text.back(), '\n') << entry.path();
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("[20", 0), 0u) << entry.path() << ": " << line.substr(0, 120);
    }
}

// A clean stop while the cart drives: the box keeps the last targets it got until its own
// heartbeat time-out, so rollhub's last frame before it closes the port must stop the cart, a
// standby frame with zero wheel targets; on SIGTERM and on SIGINT (Ctrl-C) alike.
class StopWhileDriving : public FollowFixture, public ::testing::WithParamInterface<int> {};

TEST_P(StopWhileDriving, TheLastFrameToTheBoxIsAStandbyFrameWithZeroTargets) {
  sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box");
  writeConfig(sim->device());
  Program hub({kRollhub, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("enter Driving_Thread run"));
  ASSERT_TRUE(enterFollowing());
  const std::size_t since = sim->frames().size();
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        put("person", "0,1500,1500,30,1,0,1,0\n");
        const auto hb = heartbeats(since);
        return !hb.empty() && hb.back().first >= 300;
      },
      60s, 50ms));

  EXPECT_EQ(hub.stop(GetParam()), 0);
  auto last = [&] {
    const auto frames = sim->frames();
    return frames.empty() ? std::optional<carrum::HeartBeat>{}
                          : carrum::decodeHeartBeat(frames.back().bytes.data(), frames.back().bytes.size());
  };
  // The frame written just before the port closed reaches the box's record a moment later.
  ASSERT_TRUE(testkit::wait_until([&] { return last() && last()->mode == static_cast<uint8_t>(CartState::SB); }, 10s))
      << "last frame: mode " << (last() ? last()->mode : -1) << ", targets " << (last() ? last()->wheelLeft : -1);
  EXPECT_EQ(last()->wheelLeft, 0);
  EXPECT_EQ(last()->wheelRight, 0);
  EXPECT_EQ(last()->driveFlags & static_cast<uint16_t>(DriveBit::MotorRelease), 0);
  // Before it, the box was driving in person following.
  const auto frames = sim->frames();
  ASSERT_GE(frames.size(), 2u);
  const auto before = carrum::decodeHeartBeat(frames[frames.size() - 2].bytes.data(), frames[frames.size() - 2].bytes.size());
  ASSERT_TRUE(before);
  EXPECT_EQ(before->mode, static_cast<uint8_t>(CartState::VTK));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileDriving, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

}  // namespace
}  // namespace rollhub
