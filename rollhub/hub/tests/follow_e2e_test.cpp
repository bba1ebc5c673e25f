// Person following end to end: the rollhub program with the simulated Carrum on a
// pseudo-terminal. Person messages go into rollhub's person FIFO; the wheel targets come
// back in the heartbeat frames the box receives.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "carrum/protocol.hpp"
#include "carrum_sim/client.hpp"
#include "rollhub/state.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tiny_disk.hpp"
#include "testkit/wait.hpp"
#include "world/pose_io.hpp"
#include "program.hpp"

extern char** environ;

namespace rollhub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::Program;
const std::string& kRollhub = test::kRollhubProgram;
const std::string& kSim = test::kCarrumSimProgram;

// The person-following settings a test may change: the farthest distance taken, the one
// speed of the distance table and further "VTK" keys (each followed by a comma).
struct Vtk {
  int validValue = 10000;
  int speed = 1200;
  std::string more;
};

struct FollowFixture : test::ProgramFolder {
  std::unique_ptr<carrumsim::SimProcess> sim;

  void writeConfig(const std::string& device, const Vtk& vtk = {}) {
    std::string table;
    for (int i = 0; i < 60; ++i) table += (i ? "," : "") + std::to_string(vtk.speed);
    testkit::write_file(dir / "init" / "config.json",
                        "{" + pathSection({{"visionVersion", "VERSION.md"},
                                           {"imuBiasJson", "imuBias.json"},
                                           {"updateCarrumVersion", "update/updateConfig.json"},
                                           {"updateCarrumHUBFW", "update/hubfw.bin"}}) +
                            "," + heartBeatSection() + R"(,
      "imu": {"enable": false},
      "Carrum": {"device": ")" + device + R"("},
      "VTK": {"visionLostValue": 65535, "visionFaultValue": 65534, "visionValidValue": )" +
                            std::to_string(vtk.validValue) + ", " + vtk.more + R"(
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

// The soft start's wheel targets from `from` towards `to`, one a cycle, both ends included:
// 50 a cycle up to 1000, then 30 (a level cart); and down to 0 when `to` is 0: times 0.6 above
// 50, 0.8 above 10, then 0.
std::set<int> softStart(int from, int to) {
  std::set<int> out{from};
  for (int v = from; v != to;) {
    if (to > v)
      v = std::min(v + (v > 999 ? 30 : 50), to);
    else
      v = v > 50 ? static_cast<int>(v * 0.6) : v > 10 ? static_cast<int>(v * 0.8) : 0;
    out.insert(v);
  }
  return out;
}

TEST_F(FollowFixture, PersonMessagesRampTheHeartbeatWheelTargets) {
  sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box");
  // The targets must change only by the soft start, however the person messages are paced on
  // a loaded machine: a person far ahead (30 m) stays beyond the stop distance while the cart
  // drives for seconds between two messages, and counts as lost only after a minute without
  // one. A table speed of 2000 makes the ramp 54 cycles long, so the heartbeats (every 100 ms)
  // catch many of its steps.
  writeConfig(sim->device(), {.validValue = 30000,
                              .speed = 2000,
                              .more = R"("no_info_into_lost_timeout": 60000, "lost_into_sb_timeout": 65000,)"});
  Program hub({kRollhub, "--dir", d}, d + "/stdout.txt");
  ASSERT_GT(hub.pid(), 0);
  ASSERT_TRUE(logHas("enter Driving_Thread run"));

  ASSERT_TRUE(enterFollowing());
  ASSERT_TRUE(logHas("VTKControl run"));
  const std::size_t since = sim->frames().size();

  // Straight ahead: the table gives 2000, and the soft start climbs to it.
  const std::set<int> rampUp = softStart(0, 2000);
  ASSERT_TRUE(feedPersonUntil("0,30000,30000,30,1,0,1,0", since, 2000));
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
  // 54 cycles of 50 ms to reach 2000, seen by heartbeats about every 100 ms: a ramp shows
  // steps on the way up, a jump would not. How many steps the heartbeats catch depends on the
  // machine's load, so a few are enough.
  std::size_t steps = 0;
  for (int v : seen) steps += v > 0 && v < 2000;
  EXPECT_GE(steps, 3u);

  // The person comes within stopDist: the cart slows down to a stop.
  const std::size_t before = sim->frames().size();
  const std::set<int> rampDown = softStart(2000, 0);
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

// Drives the cart in person following: a person 1500 mm ahead until the box's heartbeats
// carry wheel targets of at least `left`.
bool driveTo(FollowFixture& f, int left) {
  const std::size_t since = f.sim->frames().size();
  return testkit::wait_until(
      [&] {
        f.put("person", "0,1500,1500,30,1,0,1,0\n");
        const auto hb = f.heartbeats(since);
        return !hb.empty() && hb.back().first >= left;
      },
      60s, 50ms);
}

// rollhub against a fresh box, in person following, the cart driving (wheel targets of at
// least 300).
bool startDriving(FollowFixture& f, std::optional<Program>& hub) {
  f.sim = std::make_unique<carrumsim::SimProcess>(kSim, f.dir / "box");
  f.writeConfig(f.sim->device());
  hub.emplace(std::vector<std::string>{kRollhub, "--dir", f.d}, f.d + "/stdout.txt");
  return f.logHas("enter Driving_Thread run") && f.enterFollowing() && driveTo(f, 300);
}

// The frames the box received from index `since` on, with the person fed every 50 ms, until
// it has heard `count` heartbeats (or a minute passed).
std::vector<carrumsim::Received> framesWhileFollowing(FollowFixture& f, std::size_t since, std::size_t count) {
  std::vector<carrumsim::Received> frames;
  testkit::wait_until(
      [&] {
        f.put("person", "0,1500,1500,30,1,0,1,0\n");
        frames = f.sim->frames(since);
        return static_cast<std::size_t>(std::count_if(frames.begin(), frames.end(), [](const auto& r) {
                 return r.cmd() == carrum::kCarrumCmdHeartBeat;
               })) >= count;
      },
      60s, 50ms);
  return frames;
}

// A burst of beeps in one write to the command FIFO while the cart follows a person: the box
// still hears a heartbeat at least every 0.5 s (it stands the wheels after a second without
// one), every heartbeat still drives, and the burst comes out as a beep a poll. Before, each
// beep took a heartbeat's place: 40 silenced the box for 4 s.
class BeepBurst : public FollowFixture, public ::testing::WithParamInterface<int> {};

TEST_P(BeepBurst, NeverSilencesTheHeartbeatAndFollowingGoesOn) {
  std::optional<Program> hub;
  ASSERT_TRUE(startDriving(*this, hub));
  const std::size_t since = sim->frames().size();
  ASSERT_GE(framesWhileFollowing(*this, since, 2).size(), 2u);  // heartbeats before the burst
  std::string burst;
  for (int i = 0; i < GetParam(); ++i) burst += "Beep:1,1";
  put("in", burst);
  const auto frames = framesWhileFollowing(*this, since, 30);

  std::optional<double> last;
  std::size_t beeps = 0, inARow = 0, mostInARow = 0, heartbeatsSeen = 0, notDriving = 0;
  double widest = 0;
  for (const auto& r : frames) {
    ASSERT_TRUE(r.ok);
    if (r.cmd() != carrum::kCarrumCmdHeartBeat) {
      beeps += r.cmd() == carrum::kCarrumCmdBeep;
      mostInARow = std::max(mostInARow, ++inARow);
      continue;
    }
    inARow = 0;
    ++heartbeatsSeen;
    const auto hb = carrum::decodeHeartBeat(r.bytes.data(), r.bytes.size());
    ASSERT_TRUE(hb);
    notDriving += hb->mode != static_cast<uint8_t>(CartState::VTK) || hb->wheelLeft <= 0;
    if (last) widest = std::max(widest, r.t - *last);
    last = r.t;
  }
  ASSERT_GE(heartbeatsSeen, 30u);
  EXPECT_LE(widest, 0.5) << "widest gap between two heartbeats at the box, s";
  EXPECT_LE(mostInARow, 2u) << "frames in a row without a heartbeat";
  EXPECT_EQ(notDriving, 0u) << "heartbeats that no longer followed the person";
  // One beep a poll: the write is one poll, or two when a poll fell inside it.
  EXPECT_GE(beeps, 1u);
  EXPECT_LE(beeps, 2u);
  EXPECT_TRUE(logHas("input pipe: commands repeated in one poll are carried out once"));
}

INSTANTIATE_TEST_SUITE_P(Beeps, BeepBurst, ::testing::Values(40, 1024),
                         [](const auto& info) { return std::to_string(info.param) + "InOneWrite"; });

// Junk glued to "update:Carrum" is no firmware update: before, a poll of more than 128 bytes
// found the word at the end of the junk and started a burn, whose loader takes nothing but
// burn frames, so the heartbeats stopped. The beep written after it shows the junk was read.
TEST_F(FollowFixture, JunkGluedToAFirmwareUpdateStartsNoBurn) {
  std::optional<Program> hub;
  ASSERT_TRUE(startDriving(*this, hub));
  const std::size_t since = sim->frames().size();
  put("in", std::string(200, 'q') + "update:Carrum");
  ASSERT_TRUE(logHas("fifo " + d + "/in backlog: 213 bytes dropped"));
  put("in", "Beep:2,2");
  const auto frames = framesWhileFollowing(*this, since, 20);
  const auto beep = carrum::buildBeepFrame(2, 2);
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const auto& r) {
    return r.bytes == std::vector<uint8_t>(beep.buf.begin(), beep.buf.begin() + beep.len);
  }));
  std::size_t burnFrames = 0, notFollowing = 0;
  for (const auto& r : frames) {
    ASSERT_FALSE(r.bytes.empty());
    burnFrames += r.bytes[0] == carrum::kBurnStart;
    if (r.cmd() != carrum::kCarrumCmdHeartBeat) continue;
    const auto hb = carrum::decodeHeartBeat(r.bytes.data(), r.bytes.size());
    ASSERT_TRUE(hb);
    notFollowing += hb->mode != static_cast<uint8_t>(CartState::VTK);
  }
  EXPECT_EQ(burnFrames, 0u);
  EXPECT_EQ(notFollowing, 0u);
  EXPECT_GE(std::count_if(frames.begin(), frames.end(), [](const auto& r) { return r.cmd() == carrum::kCarrumCmdHeartBeat; }),
            20);
  EXPECT_EQ(runLog().find("update Carrum"), std::string::npos);
}

std::optional<carrum::HeartBeat> heartBeatOf(const carrumsim::Received& r) {
  if (!r.ok || r.cmd() != carrum::kCarrumCmdHeartBeat) return std::nullopt;
  return carrum::decodeHeartBeat(r.bytes.data(), r.bytes.size());
}
bool isBurnFrame(const carrumsim::Received& r) { return !r.bytes.empty() && r.bytes[0] == carrum::kBurnStart; }
std::vector<uint8_t> beepBytes(uint8_t a, uint8_t b) {
  const auto f = carrum::buildBeepFrame(a, b);
  return {f.buf.begin(), f.buf.begin() + f.len};
}

// A firmware request that cannot be burned (no description, or a wanted image missing or
// empty) is refused before the link enters burning mode: one warning line names the file and
// why, the lamp shows the failure, and the box goes on hearing heartbeats and commands, a
// mode change included. Before, the link went into burning mode with nothing to send, and the
// box heard nothing more for the rest of the run.
struct RefusedUpdate {
  const char* name;
  const char* description;  // nullptr: none
  const char* image;        // nullptr: none
  const char* why;          // of the file named, after its path
  const char* file;
};
void PrintTo(const RefusedUpdate& c, std::ostream* os) { *os << c.name; }
class ARefusedUpdate : public FollowFixture, public ::testing::WithParamInterface<RefusedUpdate> {};

TEST_P(ARefusedUpdate, LeavesTheLinkTalkingToTheBox) {
  const auto& c = GetParam();
  sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box");
  writeConfig(sim->device());
  fs::create_directories(dir / "update");
  if (c.description) testkit::write_file(dir / "update" / "updateConfig.json", c.description);
  if (c.image) testkit::write_file(dir / "update" / "hubfw.bin", c.image);
  Program hub({kRollhub, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("enter readInputPipeSlot"));
  ASSERT_TRUE(testkit::wait_until([&] { return !heartbeats(0).empty(); }));  // standby heartbeats flow
  const std::size_t since = sim->frames().size();
  put("in", "update:Carrum");
  ASSERT_TRUE(logHas("InPipe update Carrum"));
  put("in", "Beep:2,2");
  auto framesSince = [&] { return sim->frames(since); };
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto frames = framesSince();
    return std::any_of(frames.begin(), frames.end(), [](const auto& r) { return r.bytes == beepBytes(2, 2); });
  })) << "the beep after the request";
  ASSERT_TRUE(logHas("Carrum burn fail")) << "the lamp's fail result";
  put("in", "ModeChange:MR");
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto frames = framesSince();
    return std::count_if(frames.begin(), frames.end(), [](const auto& r) {
             const auto hb = heartBeatOf(r);
             return hb && hb->mode == static_cast<uint8_t>(CartState::MR);
           }) >= 3;
  })) << "heartbeats in motor release after the request";
  EXPECT_TRUE(logHas("update Carrum refused: " + d + "/update/" + c.file + " " + c.why, 0ms)) << runLog();
  EXPECT_EQ(hub.stop(), 0);
  const auto frames = framesSince();
  EXPECT_TRUE(std::none_of(frames.begin(), frames.end(), isBurnFrame));
  // Between the request and the mode change the box heard the update mode with zero targets.
  for (const auto& r : frames)
    if (const auto hb = heartBeatOf(r); hb && hb->mode == static_cast<uint8_t>(CartState::Update)) {
      EXPECT_EQ(hb->wheelLeft, 0);
      EXPECT_EQ(hb->wheelRight, 0);
    }
  const std::string log = runLog();
  std::size_t refusals = 0;
  for (auto at = log.find("update Carrum refused"); at != std::string::npos; at = log.find("update Carrum refused", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, 1u);
  EXPECT_NE(log.find("stop: standby heartbeat with zero wheel targets sent to the Carrum"), std::string::npos);
  EXPECT_EQ(log.find("a firmware burn runs"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ARefusedUpdate,
    ::testing::Values(RefusedUpdate{"NoDescription", nullptr, "fw", "is missing", "updateConfig.json"},
                      RefusedUpdate{"AWantedImageMissing", R"({"hubfw": true})", nullptr, "is missing", "hubfw.bin"},
                      RefusedUpdate{"AWantedImageEmpty", R"({"hubfw": true})", "", "is empty", "hubfw.bin"}),
    [](const auto& info) { return std::string(info.param.name); });

// A burn asked for while the cart follows a person: the box keeps the last heartbeat's
// targets until its own time-out and hears no heartbeat during the burn, so the first frame
// after the driving heartbeats stands it (zero targets); then only burn frames, and the image
// arrives whole. A stop during the burn sends no heartbeat, which the box's loader would not
// take. Before, the box's last heartbeat before the burn was a driving one.
TEST_F(FollowFixture, ABurnDuringFollowingStandsTheBoxFirst) {
  std::optional<Program> hub;
  ASSERT_TRUE(startDriving(*this, hub));
  std::string image(1500, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + 5);
  fs::create_directories(dir / "update");
  testkit::write_file(dir / "update" / "updateConfig.json", R"({"hubfw": true})");
  testkit::write_file(dir / "update" / "hubfw.bin", image);
  const std::size_t since = sim->frames().size();
  put("in", "update:Carrum");
  ASSERT_TRUE(testkit::wait_until([&] { return !sim->burnState()["done"].empty(); }, 60s)) << runLog();
  const auto frames = sim->frames(since);
  const auto firstBurn = std::find_if(frames.begin(), frames.end(), isBurnFrame);
  ASSERT_NE(firstBurn, frames.end());
  // The driving heartbeats sent before the request was read, then the box stood.
  auto at = frames.begin();
  while (at != firstBurn && heartBeatOf(*at) && heartBeatOf(*at)->mode == static_cast<uint8_t>(CartState::VTK) &&
         heartBeatOf(*at)->wheelLeft > 0)
    ++at;
  ASSERT_NE(at, firstBurn) << "no frame stood the box before the burn";
  const auto stand = heartBeatOf(*at);
  ASSERT_TRUE(stand) << "the first frame after the driving ones is no heartbeat";
  EXPECT_EQ(stand->wheelLeft, 0);
  EXPECT_EQ(stand->wheelRight, 0);
  EXPECT_TRUE(stand->mode == static_cast<uint8_t>(CartState::SB) || stand->mode == static_cast<uint8_t>(CartState::Update))
      << int(stand->mode);
  for (auto it = at; it != firstBurn; ++it) {
    const auto hb = heartBeatOf(*it);
    ASSERT_TRUE(hb);
    EXPECT_EQ(hb->wheelLeft, 0);
    EXPECT_EQ(hb->wheelRight, 0);
  }
  EXPECT_TRUE(std::all_of(firstBurn, frames.end(), isBurnFrame));
  const std::string box = testkit::read_file(dir / "box" / "burn_2.bin");
  ASSERT_EQ(box.size(), 2048u);
  EXPECT_EQ(box.substr(0, image.size()), image);
  EXPECT_EQ(hub->stop(), 0);
  EXPECT_TRUE(isBurnFrame(sim->frames().back()));
  EXPECT_NE(runLog().find("stop: a firmware burn runs: no standby heartbeat sent to the Carrum"), std::string::npos);
  EXPECT_EQ(runLog().find("stop: standby heartbeat with zero wheel targets sent"), std::string::npos);
}

// The simulated cart turns, and rollhub's simulated inertial sensor turns with it
// ("sim:pose=PATH": its gyroscope reads the turn of the pose record the box publishes). One
// person message holds the person 20 degrees to the right: the cart turns right towards it,
// `yawSum` follows the cart's true heading change, and the estimated bearing (the held one
// corrected by `yawSum`) falls until the cart stops turning, facing the person. With a sensor
// that stands still the bearing stays 20 degrees and the cart turns on.
TEST_F(FollowFixture, TheInertialSensorTurnsWithTheCartAndCorrectsTheHeldBearing) {
  const std::string pose = d + "/pose";
  sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box", std::vector<std::string>{"--pose", pose});
  std::string table;
  for (int i = 0; i < 40; ++i) table += (i ? "," : "") + std::string("150");
  // The person counts as lost only after a minute without a message, so one message holds it.
  // A slow drive and the sample's bearing table. A late window of the sensor's (a loaded
  // machine) still counts its turn: imuFilterDt 1 s.
  testkit::write_file(dir / "init" / "config.json",
                      "{" + pathSection({{"visionVersion", "VERSION.md"}, {"imuBiasJson", "imuBias.json"}}) + "," +
                          heartBeatSection() + R"(,
      "imu": {"enable": true, "i2cBus": "sim:pose=)" + pose + R"(", "imuFilterDt": 1000},
      "Carrum": {"device": ")" + sim->device() + R"("},
      "VTK": {"visionLostValue": 65535, "visionFaultValue": 65534, "visionValidValue": 10000,
              "no_info_into_lost_timeout": 60000, "lost_into_sb_timeout": 65000,
              "distTable": [)" + table + R"(],
              "angleTable": [0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40]}
    })");
  testkit::write_file(dir / "init" / "settings.json", R"({"type": "Quarn", "log": {"VTK_log": true}})");
  testkit::write_file(dir / "VERSION.md", "4.0\n");
  // A bias file at hand (numbers with a fraction), so no calibration runs at start: one
  // while the cart turns would take the turn for the gyroscope's offset.
  testkit::write_file(
      dir / "imuBias.json",
      R"({"pitch": 0.0, "roll": 0.0, "accX": 0.0, "accY": 0.0, "accZ": -1.0, "gyroX": 0.0, "gyroY": 0.0, "gyroZ": 0.0})");
  Program hub({kRollhub, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("imu bias gyroZ :0"));
  ASSERT_TRUE(enterFollowing());
  ASSERT_TRUE(logHas("VTKControl run"));
  auto record = StateSegment::attach(key());
  ASSERT_TRUE(record);
  const auto& yawSum = record->info()->inertial.yawSum;

  world::PoseReader poses(pose);
  world::PoseSample now;
  auto newest = [&] {
    if (auto p = poses.read()) now = *p;
    return now;
  };
  ASSERT_TRUE(testkit::wait_until([&] { return poses.read().has_value(); }));
  const double start = newest().heading;
  // The heading change since the message, degrees counter-clockwise (as `yawSum` counts).
  auto turned = [&] { return std::remainder(newest().heading - start, 2 * M_PI) * 180 / M_PI; };
  put("person", "20,3000,3000,30,1,0,1,0\n");
  // Until the cart has turned right and stopped turning (both wheels at one speed), or has
  // turned far past the person.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        const double t = turned();
        return t < -45 || (t < -10 && now.v_left == now.v_right);
      },
      60s))
      << "turned " << turned() << " deg, yawSum " << yawSum.load();
  // The wheels may settle a moment before the sensor's last window is in.
  const double truth = turned();
  EXPECT_TRUE(testkit::wait_until([&] { return std::abs(yawSum.load() - truth) <= 3; }, 5s))
      << "yawSum " << yawSum.load() << " deg, the cart turned " << truth << " deg";
  // It stopped when the estimated bearing, 20 + yawSum, reached the bearing table's dead band
  // (an angular speed of 9 degrees per second or less, below 3 degrees), a little later for
  // the sensor's windows: facing the person.
  EXPECT_GT(truth, -30.0);
  EXPECT_LT(truth, -14.0);
  // The loop's own log: the (filtered) estimated bearing it steered by, and no turn.
  std::string line;
  EXPECT_TRUE(testkit::wait_until([&] {
    const std::string log = runLog();
    const auto at = log.rfind("VTK ctl:");
    if (at == std::string::npos) return false;
    line = log.substr(at, log.find('\n', at) - at);
    unsigned dist = 0;
    double bearing = 0;
    int linear = 0, angular = 0;
    return std::sscanf(line.c_str(), "VTK ctl:%u %lf | %d %d", &dist, &bearing, &linear, &angular) == 4 &&
           angular == 0 && std::abs(bearing - (20 + yawSum.load())) <= 1.5;
  })) << line << "; yawSum " << yawSum.load();
  record.reset();
  EXPECT_EQ(hub.stop(), 0);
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
  // The heartbeat log takes ten records a second; the run log a line for each mode command.
  ASSERT_TRUE(feedPersonUntil("0,1500,1500,30,1,0,1,0", since, 1200));
  // Both logs tell `text` once, while rollhub goes on logging (a mode command) and following.
  auto bothTell = [&](const std::string& text) {
    return testkit::wait_until(
        [&] {
          put("in", "ModeChange:VTK");
          return told(text, "log") == 1 && told(text, "rtlog") == 1;
        },
        30s, 50ms);
  };
  ASSERT_TRUE(bothTell(failed)) << testkit::read_file(outside / "err.txt");
  EXPECT_GE(heartbeats(since).size(), 10u);

  disk.give_back();
  ASSERT_TRUE(bothTell(again)) << testkit::read_file(outside / "err.txt");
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
// standby frame with zero wheel targets; on SIGTERM, SIGINT (Ctrl-C) and SIGHUP (its terminal
// closed) alike.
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

INSTANTIATE_TEST_SUITE_P(Signals, StopWhileDriving, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string("SIG") + sigabbrev_np(info.param); });

// The standby frame is the stop's first act, before any other part of rollhub stops: with the
// configuration watch held up in the middle of a read (a FIFO at config.json, which it waits
// on until a writer comes), the box stands at once all the same, and hears nothing after it.
// A stop that stood the cart only after the other parts would leave it driving until the
// slowest of them ends.
TEST_F(FollowFixture, TheStandbyFrameComesBeforeAnyOtherPartStops) {
  std::optional<Program> hub;
  ASSERT_TRUE(startDriving(*this, hub));
  ASSERT_EQ(::mkfifo((dir / "config.fifo").c_str(), 0600), 0);
  fs::rename(dir / "config.fifo", dir / "config.json");
  ASSERT_TRUE(logHas("modify config json"));
  // Whatever happens below, the watch gets its file (once it waits for a writer) and rollhub
  // can end.
  struct Writer {
    fs::path path;
    bool done = false;
    void release() {
      if (std::exchange(done, true)) return;
      testkit::wait_until([&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return false;
        (void)!::write(fd, "{}", 2);
        ::close(fd);
        return true;
      });
    }
    ~Writer() { release(); }
  } config{dir / "config.json"};
  auto last = [&] {
    const auto frames = sim->frames();
    return frames.empty() ? std::optional<carrum::HeartBeat>{} : heartBeatOf(frames.back());
  };
  ASSERT_EQ(::kill(hub->pid(), SIGTERM), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return last() && last()->mode == static_cast<uint8_t>(CartState::SB); }, 20s))
      << "the box's last frame while the watch still reads: mode " << (last() ? last()->mode : -1);
  EXPECT_EQ(last()->wheelLeft, 0);
  EXPECT_EQ(last()->wheelRight, 0);
  EXPECT_FALSE(hub->ended());
  const std::size_t stood = sim->frames().size();
  config.release();
  EXPECT_EQ(hub->wait(), 0);
  EXPECT_EQ(sim->frames().size(), stood);
}

// In motor release the cart is pushed by hand: the stop's standby frame keeps the motors
// released rather than braking the cart under the hands pushing it.
TEST_F(FollowFixture, AStopInMotorReleaseKeepsTheMotorsReleased) {
  sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box");
  writeConfig(sim->device());
  Program hub({kRollhub, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("enter Driving_Thread run"));
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        put("in", "ModeChange:MR");
        return logHas("enter MR", 300ms);
      },
      30s));
  auto lastBeat = [&] {
    const auto frames = sim->frames();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it)
      if (auto hb = carrum::decodeHeartBeat(it->bytes.data(), it->bytes.size())) return std::optional(*hb);
    return std::optional<carrum::HeartBeat>{};
  };
  ASSERT_TRUE(testkit::wait_until([&] { return lastBeat() && lastBeat()->mode == static_cast<uint8_t>(CartState::MR); }));
  EXPECT_EQ(hub.stop(SIGTERM), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return lastBeat() && lastBeat()->mode == static_cast<uint8_t>(CartState::SB); }, 10s));
  EXPECT_EQ(lastBeat()->wheelLeft, 0);
  EXPECT_EQ(lastBeat()->wheelRight, 0);
  EXPECT_NE(lastBeat()->driveFlags & static_cast<uint16_t>(DriveBit::MotorRelease), 0);
}

// With the box gone the standby frame cannot be written: the log says so, never that it was sent.
TEST_F(FollowFixture, AStopWithTheBoxGoneSaysNoStandbyFrameWasSent) {
  sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box");
  writeConfig(sim->device());
  Program hub({kRollhub, "--dir", d}, d + "/stdout.txt");
  ASSERT_TRUE(logHas("enter Driving_Thread run"));
  ASSERT_TRUE(enterFollowing());
  sim.reset();
  EXPECT_EQ(hub.stop(SIGTERM), 0);
  EXPECT_NE(runLog().find("stop: no standby heartbeat sent to the Carrum: "), std::string::npos) << runLog();
  EXPECT_EQ(runLog().find("stop: standby heartbeat with zero wheel targets sent"), std::string::npos) << runLog();
}

}  // namespace
}  // namespace rollhub
