// The Carrum link, heartbeat record and firmware update: passes driven by the test for the
// rules, and the running link against the simulated box on a real pseudo-terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/shm.h>
#include <unistd.h>

#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "carrum_sim/client.hpp"
#include "rollhub/carrum.hpp"
#include "support.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/deep_json.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace rollhub {
namespace {

using namespace carrum;
using namespace std::chrono_literals;
const char* kSim = CART_BINARY_DIR "/sim/carrum-sim/carrum-sim";

std::vector<uint8_t> bytesOf(const Frame& f) { return {f.data(), f.data() + f.len}; }

struct LinkFixture : test::RecordFixture {
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::unique_ptr<carrumsim::SimProcess> sim;
  std::unique_ptr<baseInfo_Thread> link;

  LinkFixture() : RecordFixture("carrum-link") {
    cfg->heartBeatInfo.heartBeatPath = dir.str();
    cfg->path.versionJson = (dir / "VERSION.json").string();
    cfg->path.updateCarrumVersion = (dir / "update/updateConfig.json").string();
    cfg->path.updateCarrumHUBFW = (dir / "update/hubfw.bin").string();
    cfg->path.updateCarrumHubfw2530 = (dir / "update/hubfw2530.bin").string();
    cfg->path.updateCarrumHandset = (dir / "update/handset.bin").string();
    cfg->Carrum.device = (dir / "no-such-tty").string();
    cfg->log.RC_enable = true;
    st().box.batVoltageLow = 30.0f;  // the main class's start value
  }
  ~LinkFixture() override {
    link.reset();  // the link first: its port is the box's terminal
    sim.reset();
  }
  CommonInfo& st() { return record.info(); }
  void startSim() {
    sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box");
    cfg->Carrum.device = sim->device();
  }
  // With `clock`, the link reads the time from it (a test's manual clock) instead of the
  // system's.
  void makeLink(bool threads, platform::Clock* clock = nullptr) {
    link.reset();
    HubContext context = record.context(cfg, log.first);
    if (clock) context.clock = clock;
    link = std::make_unique<baseInfo_Thread>(context, dir.str(), "20260101_000000", 7, threads);
  }
  void feed(const Frame& f) { link->handleRead(f.data(), f.len); }
  void feed(const std::vector<uint8_t>& b) { link->handleRead(b.data(), b.size()); }
  std::vector<carrumsim::Received> framesOf(uint8_t cmd) {
    std::vector<carrumsim::Received> out;
    for (auto& f : sim->frames())
      if (f.cmd() == cmd) out.push_back(f);
    return out;
  }
};

// ------------------------------------------------------------------ the running link

TEST_F(LinkFixture, HandshakeFirstThenHeartbeatsOnlyOnceReadyAndInAMode) {
  startSim();
  sim->configure({{"answer_version", false}});
  makeLink(true);
  EXPECT_TRUE(log.second->contains(spdlog::level::debug, "open Carrum serial successed"));
  // Unanswered, the request repeats and nothing else goes out.
  ASSERT_TRUE(testkit::wait_until([&] { return framesOf(kCarrumCmdVersionRequest).size() >= 3; }));
  auto frames = sim->frames();
  for (auto& f : frames) EXPECT_EQ(f.cmd(), kCarrumCmdVersionRequest);
  EXPECT_TRUE(frames[0].ok);
  const VersionRequestParams want{255.0f, 255.0f, 3520, 15, 24.2f, 600};
  for (auto& f : frames) EXPECT_EQ(f.bytes, bytesOf(buildVersionRequestFrame(want)));

  sim->configure({{"answer_version", true}});
  ASSERT_TRUE(testkit::wait_until([&] { return has_bits(st().mode.stateFlags, StateBit::CarrumReady); }));
  EXPECT_FALSE(has_bits(st().mode.stateFlags, StateBit::GetVersion));
  EXPECT_EQ(link->versions().iapVersion, "[1.0.3.12]");
  EXPECT_EQ(testkit::read_file(dir / "VERSION.json"),
            R"({"IAPVersion":"[1.0.3.12]","CarrumVersion":"[2.1.0.7]","CC2530Version":"[1.2.0.0]","HandsetVersion":"[3.0.1.4]"})");
  // The box at rest proposes standby; until the mode loop applies it cartState stays 0 and
  // no heartbeat goes out.
  ASSERT_TRUE(testkit::wait_until([&] { return st().mode.nextCartState.load() == CartState::SB; }));
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(framesOf(kCarrumCmdHeartBeat).empty());

  st().wheels.wheelTargetLeft = 100;
  st().wheels.wheelTargetRight = -100;
  st().mode.cartState = CartState::VTK;
  ASSERT_TRUE(testkit::wait_until([&] { return framesOf(kCarrumCmdHeartBeat).size() >= 5; }));
  for (auto& f : framesOf(kCarrumCmdHeartBeat)) EXPECT_EQ(f.bytes, bytesOf(buildHeartBeatFrame(4, 100, -100, 0)));
}

// The box goes away (its terminal hangs up, as an unplugged adapter does) and a new one
// appears behind the same configured path: the link closes the port, keeps no stale status,
// reopens the path and repeats the handshake. Silence and return are logged once each.
TEST_F(LinkFixture, ALostBoxIsReopenedBehindTheSamePathAndTheHandshakeRepeats) {
  const auto path = dir / "carrum-tty";
  auto point = [&](const std::string& target) {  // re-pointed in one step, as udev would
    std::filesystem::remove(dir / "carrum-tty.new");
    std::filesystem::create_symlink(target, dir / "carrum-tty.new");
    std::filesystem::rename(dir / "carrum-tty.new", path);
  };
  startSim();
  point(sim->device());
  cfg->Carrum.device = path.string();
  makeLink(true);
  ASSERT_TRUE(testkit::wait_until([&] {
    return has_bits(st().mode.stateFlags, StateBit::CarrumReady) && st().box.batVoltage.load() == 26.5f;
  }));

  // Unplugged: the path leads nowhere (as udev removes the link), so the reopen cannot land
  // on a terminal number that another box has taken meanwhile.
  point((dir / "unplugged").string());
  sim.reset();
  ASSERT_TRUE(testkit::wait_until([&] { return log.second->matching("Carrum serial lost").size() == 1; }));
  const auto lost = log.second->matching("Carrum serial lost");
  EXPECT_EQ(lost[0].level, spdlog::level::err);
  EXPECT_EQ(lost[0].text, "Carrum serial lost (hang-up), reopening " + path.string() + " every 1000 ms");
  ASSERT_TRUE(testkit::wait_until([&] { return has_bits(st().mode.stateFlags, StateBit::GetVersion); }));
  EXPECT_FALSE(has_bits(st().mode.stateFlags, StateBit::CarrumReady));
  EXPECT_EQ(st().box.batVoltage.load(), 0.0f);
  EXPECT_EQ(st().box.carrumStatus.load(), 0u);
  EXPECT_EQ(link->serialFd(), -1);
  ASSERT_TRUE(testkit::wait_until([&] { return !log.second->matching("Carrum silent for ").empty(); }));

  sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box2",
                                                std::vector<std::string>{"--status", R"({"batVoltage": 25.5})"});
  point(sim->device());
  ASSERT_TRUE(testkit::wait_until([&] {
    return log.second->contains(spdlog::level::info, "Carrum serial reopened:" + path.string());
  }));
  ASSERT_TRUE(testkit::wait_until([&] {
    return has_bits(st().mode.stateFlags, StateBit::CarrumReady) && st().box.batVoltage.load() == 25.5f;
  }));
  EXPECT_FALSE(framesOf(kCarrumCmdVersionRequest).empty());
  ASSERT_TRUE(testkit::wait_until([&] { return !log.second->matching("Carrum back after ").empty(); }));
  EXPECT_EQ(log.second->matching("Carrum serial lost").size(), 1u);
  EXPECT_EQ(log.second->matching("Carrum silent for ").size(), 1u);
}

TEST_F(LinkFixture, ASilentBoxOnAnOpenPortIsLoggedOnceAndItsReturnToo) {
  cfg->Carrum.silentTimeout = 300;
  startSim();
  makeLink(true);
  ASSERT_TRUE(testkit::wait_until([&] { return has_bits(st().mode.stateFlags, StateBit::CarrumReady); }));
  sim->configure({{"status_enabled", false}});
  ASSERT_TRUE(testkit::wait_until([&] { return !log.second->matching("Carrum silent for ").empty(); }));
  EXPECT_EQ(log.second->matching("Carrum silent for ")[0].level, spdlog::level::warn);
  sim->configure({{"status_enabled", true}});
  ASSERT_TRUE(testkit::wait_until([&] { return !log.second->matching("Carrum back after ").empty(); }));
  EXPECT_EQ(log.second->matching("Carrum silent for ").size(), 1u);
  EXPECT_TRUE(log.second->matching("Carrum serial lost").empty());  // the port stayed open
}

// The running link: queued commands go out oldest first, ahead of the heartbeat, but never
// more than two in a row while heartbeats flow.
TEST_F(LinkFixture, QueuedCommandsGoOutOldestFirstBetweenHeartbeats) {
  startSim();
  makeLink(true);
  st().mode.cartState = CartState::SB;
  ASSERT_TRUE(testkit::wait_until([&] { return framesOf(kCarrumCmdHeartBeat).size() >= 2; }));
  const std::size_t since = sim->frames().size();
  link->sendBeepSoundCmd(1, 2);
  link->sendBeepSoundCmd(3, 4);
  link->sendNoParmCmd(6);
  ASSERT_TRUE(testkit::wait_until([&] { return link->queuedCommands() == 0 && framesOf(kCarrumCmdNoParm6).size() == 1; }));
  ASSERT_TRUE(testkit::wait_until([&] { return !sim->frames().empty() && sim->frames().back().cmd() == kCarrumCmdHeartBeat; }));
  std::vector<std::vector<uint8_t>> commands;
  std::size_t inARow = 0;
  for (const auto& f : sim->frames(since)) {
    if (f.cmd() == kCarrumCmdHeartBeat) {
      inARow = 0;
      continue;
    }
    commands.push_back(f.bytes);
    EXPECT_LE(++inARow, 2u);
  }
  const auto beep34 = buildBeepFrame(3, 4);
  EXPECT_EQ(commands, (std::vector<std::vector<uint8_t>>{
                          {0x55, 0x07, 0x07, 0x01, 0x02, 0xF1, 0xAB},
                          std::vector<uint8_t>(beep34.buf.begin(), beep34.buf.begin() + beep34.len),
                          {0x55, 0x06, 0x05, 0x4F, 0x3D}}));
}

// However many commands come, the queue holds eight frames: the rest is dropped, with one
// warning when dropping starts and the count once the queue takes a frame again.
TEST_F(LinkFixture, TheCommandQueueIsBounded) {
  makeLink(false);
  for (int i = 0; i < 1000; ++i) link->sendBeepSoundCmd(1, 1);
  EXPECT_EQ(link->queuedCommands(), baseInfo_Thread::kMaxQueuedCommands);
  const auto full = log.second->matching("Carrum command queue full");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].level, spdlog::level::warn);
  EXPECT_EQ(full[0].text, "Carrum command queue full (8 frames): further commands dropped");
  link->sendNoParmCmd(5);
  EXPECT_EQ(log.second->matching("Carrum command queue full").size(), 1u);
  EXPECT_FALSE(log.second->contains("dropped while it was full"));
  link->sendStep();  // no port, no mode: the oldest frame goes (nowhere)
  EXPECT_EQ(link->queuedCommands(), 7u);
  link->sendBeepSoundCmd(2, 2);
  EXPECT_EQ(link->queuedCommands(), 8u);
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "Carrum command queue: 993 commands dropped while it was full"));

  // A second overflow is told anew, with its own count, and the first count only once.
  for (int i = 0; i < 4; ++i) link->sendBeepSoundCmd(3, 3);
  link->sendStep();
  link->sendBeepSoundCmd(4, 4);
  EXPECT_EQ(log.second->matching("Carrum command queue full (8 frames): further commands dropped").size(), 2u);
  const auto counts = log.second->matching("commands dropped while it was full");
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(counts[1].text, "Carrum command queue: 4 commands dropped while it was full");
  link->sendStep();
  link->sendBeepSoundCmd(5, 5);
  EXPECT_EQ(log.second->matching("commands dropped while it was full").size(), 2u);
}

// The send loop a step at a time against the box on its terminal. Each step puts at most
// one frame on the line and returns the pause before the next: the 100 ms cycle, 600 ms
// after a version request, 500 ms between burn frames, and fifty silent cycles after a
// channel change. This holds however loaded the machine is; what the pauses come to on a
// running link is measured by rollhub_carrum_bench.
TEST_F(LinkFixture, EachSendStepPutsAtMostOneFrameOnTheLineAndReturnsItsPause) {
  startSim();
  sim->configure({{"status_enabled", false}});
  testkit::write_file(dir / "update/updateConfig.json", R"({"handset": true})");
  testkit::write_file(dir / "update/handset.bin", std::string(700, 'h'));
  // The send loop's time, moved on by each step's pause as the loop's own sleep would.
  platform::ManualClock clock;
  makeLink(false, &clock);
  ASSERT_GE(link->serialFd(), 0);
  // A second writer on the link's side of the terminal: a marker written after a step
  // reaches the box behind everything the step wrote, so once the box has recorded the
  // marker its record of the step is complete.
  const int tap = ::open(sim->device().c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(tap, 0);
  const auto marker = bytesOf(buildFlagFrame());  // a frame the link itself never sends

  const auto request = bytesOf(buildVersionRequestFrame({255.0f, 255.0f, 3520, 15, 24.2f, 600}));
  const auto heartbeat = bytesOf(buildHeartBeatFrame(static_cast<int>(CartState::VTK), 100, -100, 0));
  auto beep = [](uint8_t a, uint8_t b) {
    const auto f = buildBeepFrame(a, b);
    return std::vector<uint8_t>(f.buf.begin(), f.buf.begin() + f.len);
  };
  const auto burnStart = buildBurnStartFrame(BURN_HANDSET, 1);
  auto answer = [&] { feed(buildVersionReplyFrame({{{1, 0, 3, 12}, {2, 1, 0, 7}, {1, 2, 0, 0}, {3, 0, 1, 4}}})); };
  struct Step {
    const char* what;
    std::function<void()> before;  // run once, ahead of the first of `times` steps
    std::chrono::milliseconds pause;
    std::vector<uint8_t> frame;  // empty: nothing goes out
    int times = 1;
  };
  const std::vector<Step> steps = {
      {"unanswered handshake", nullptr, 600ms, request, 2},
      {"ready, no mode yet: silent cycles", answer, 100ms, {}, 2},
      {"in a mode: one heartbeat a cycle",
       [&] {
         st().wheels.wheelTargetLeft = 100;
         st().wheels.wheelTargetRight = -100;
         st().mode.cartState = CartState::VTK;
       },
       100ms, heartbeat, 3},
      {"queued commands one a cycle, oldest first, ahead of the heartbeat",
       [&] {
         link->sendBeepSoundCmd(1, 2);
         link->sendBeepSoundCmd(3, 4);
       },
       100ms, beep(1, 2)},
      {"the second command", nullptr, 100ms, beep(3, 4)},
      {"the queue empty: the heartbeat again", nullptr, 100ms, heartbeat},
      {"three queued: two in a row, then the heartbeat is due",
       [&] {
         for (uint8_t b : {1, 2, 3}) link->sendBeepSoundCmd(7, b);
       },
       100ms, beep(7, 1)},
      {"the second", nullptr, 100ms, beep(7, 2)},
      {"250 ms since the heartbeat: the heartbeat", nullptr, 100ms, heartbeat},
      {"then the third", nullptr, 100ms, beep(7, 3)},
      {"and the heartbeat", nullptr, 100ms, heartbeat},
      {"after a cycle that ran long the heartbeat goes first",
       [&] {
         link->sendBeepSoundCmd(8, 1);
         clock.advance(200ms);
       },
       100ms, heartbeat},
      {"the command after it", nullptr, 100ms, beep(8, 1)},
      {"and the heartbeat again", nullptr, 100ms, heartbeat},
      {"channel change: the mode dropped, nothing out, queued commands wait",
       [&] {
         link->sendBeepSoundCmd(5, 6);
         set_bits(st().box.carrumStatus, CarrumBit::ChangeRfChannel);
       },
       100ms, {}},
      {"the rest of the fifty silent cycles", nullptr, 100ms, {}, 49},
      {"then the handshake again", nullptr, 600ms, request},
      {"answered: the waiting command", answer, 100ms, beep(5, 6)},
      {"no mode after the change: silent", nullptr, 100ms, {}},
      {"burning, the box's last heartbeat drove: a standby frame with zero targets first",
       [&] {
         EXPECT_TRUE(link->readyToBurnCarrum());
         set_bits(st().mode.stateFlags, StateBit::Burning);
       },
       100ms, bytesOf(buildHeartBeatFrame(static_cast<int>(CartState::SB), 0, 0, 0))},
      {"then the frame in flight, every 500 ms", nullptr, 500ms, std::vector<uint8_t>(burnStart.begin(), burnStart.end()), 2},
  };
  link->sendLoopStart();
  std::size_t seen = 0;
  for (const auto& s : steps) {
    if (s.before) s.before();
    for (int n = 0; n < s.times; ++n) {
      const auto pause = link->sendStep();
      EXPECT_EQ(pause, s.pause) << s.what;
      clock.advance(pause);
      ASSERT_EQ(::write(tap, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
      std::vector<carrumsim::Received> got;
      ASSERT_TRUE(testkit::wait_until([&] {
        got = sim->frames(seen);
        return !got.empty() && got.back().bytes == marker;
      })) << s.what;
      seen += got.size();
      got.pop_back();
      std::vector<std::vector<uint8_t>> out;
      for (auto& f : got) out.push_back(f.bytes);
      EXPECT_EQ(out, s.frame.empty() ? decltype(out){} : decltype(out){s.frame}) << s.what << " #" << n;
    }
  }
  EXPECT_EQ(st().mode.cartState.load(), CartState::None);
  ::close(tap);
}

TEST_F(LinkFixture, StatusFramesFromTheBoxReachTheRecord) {
  startSim();
  st().settings.Carrum_log = true;
  makeLink(true);
  sim->setStatus({{"modeProposal", 1}, {"modeRequest", 0}, {"speedLeft", 10}, {"speedRight", -10},
                  {"targetLeft", 7}, {"targetRight", 8}, {"temperatureLeft", 41}, {"temperatureRight", 42},
                  {"currentLeft", 12}, {"currentRight", 3}, {"pwmLeft", 500}, {"pwmRight", 600},
                  {"batVoltage", 26.0}, {"status", (1 << 12) | (1 << 16)}, {"odo", 250}});
  ASSERT_TRUE(testkit::wait_until([&] { return st().box.odo.load() == 250u; }));
  EXPECT_EQ(st().box.realSpeedLeft.load(), 10);
  EXPECT_EQ(st().box.realSpeedRight.load(), 10);
  EXPECT_EQ(st().box.realLinearSpeed.load(), 10);
  EXPECT_EQ(st().box.realTurnSpeed.load(), 0);
  EXPECT_EQ(st().box.targetSpeedRight.load(), -8);
  EXPECT_EQ(st().box.temperatureLeft.load(), 41);
  EXPECT_EQ(st().box.temperatureRight.load(), 42);
  EXPECT_FLOAT_EQ(st().box.currentLeft.load(), 1.2f);
  EXPECT_EQ(st().box.pwmRight.load(), 600u);
  EXPECT_FLOAT_EQ(st().box.batVoltage.load(), 26.0f);
  EXPECT_EQ(st().box.carrumStatus.load(), (1u << 12) | (1u << 16));
  EXPECT_EQ(st().mode.nextCartState.load(), CartState::SB);
  EXPECT_DOUBLE_EQ(st().box.odoSum.load(), 250.0);  // the first frame adds the whole reading
  EXPECT_FALSE(log.second->matching("read Carrum buffer[39]:55 01 27 ").empty());
  sim->sendFlag();
  ASSERT_TRUE(testkit::wait_until([&] { return has_bits(st().mode.stateFlags, StateBit::CarrumFlagFrame); }));
  st().settings.Carrum_other_log = true;
  sim->sendText(std::string("box says hi\0tail", 16));
  ASSERT_TRUE(testkit::wait_until([&] { return log.second->contains(spdlog::level::info, "Carrum log:box says hi"); }));
}

TEST_F(LinkFixture, ChannelChangeSilencesTheLinkThenRepeatsTheHandshake) {
  startSim();
  makeLink(true);
  st().mode.cartState = CartState::VTK;
  st().mode.nextCartState = CartState::VTK;
  sim->setStatus({{"modeProposal", 0}, {"modeRequest", 0}});
  ASSERT_TRUE(testkit::wait_until([&] { return framesOf(kCarrumCmdHeartBeat).size() >= 3; }));
  // A slow start may have repeated the first request: count from here.
  const std::size_t requests_before = framesOf(kCarrumCmdVersionRequest).size();
  // The box shows the sign for a few of its frames; the link acts on the first it sees.
  sim->setStatus({{"status", 1 << 13}}, true);
  std::this_thread::sleep_for(300ms);
  sim->setStatus({{"status", 0}});
  ASSERT_TRUE(testkit::wait_until(
      [&] { return framesOf(kCarrumCmdVersionRequest).size() > requests_before; }, 120s));
  EXPECT_EQ(st().mode.cartState.load(), CartState::None);
  auto frames = sim->frames();
  std::size_t k = frames.size() - 1;
  while (frames[k].cmd() != kCarrumCmdVersionRequest) --k;
  ASSERT_GT(k, 0u);
  // The frame before the new request is the last heartbeat: nothing went out in between.
  EXPECT_EQ(frames[k - 1].cmd(), kCarrumCmdHeartBeat);
  EXPECT_FALSE(has_bits(st().box.carrumStatus, CarrumBit::ChangeRfChannel));
}

TEST_F(LinkFixture, UnsupportedRateOpensNothingAndStartsNoLoop) {
  startSim();
  cfg->Carrum.baudrate = 4800;
  makeLink(true);
  EXPECT_EQ(link->serialFd(), -1);
  EXPECT_TRUE(log.second->contains(spdlog::level::err, "open Carrum serial fail"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sim->frames().empty());
  EXPECT_FALSE(log.second->contains("enter sendInfoToCarrum_Thread"));
  // The segment exists but stays zero: no send loop builds a record.
  const char* view = static_cast<const char*>(::shmat(link->heartBeatSegment().id(), nullptr, SHM_RDONLY));
  EXPECT_EQ(view[0], '\0');
  ::shmdt(view);
}

TEST_F(LinkFixture, FullBurnOfTwoImagesHandsetFirst) {
  startSim();
  testkit::write_file(dir / "update/updateConfig.json", R"({"hubfw": true, "handset": true, "other": 1})");
  std::vector<uint8_t> hubfw(1500), handset(700);
  for (std::size_t i = 0; i < hubfw.size(); ++i) hubfw[i] = static_cast<uint8_t>(i * 31 + 7);
  for (std::size_t i = 0; i < handset.size(); ++i) handset[i] = static_cast<uint8_t>(255 - i);
  testkit::write_file(dir / "update/hubfw.bin", std::string(hubfw.begin(), hubfw.end()));
  testkit::write_file(dir / "update/handset.bin", std::string(handset.begin(), handset.end()));
  makeLink(true);
  st().mode.cartState = CartState::Update;
  st().mode.nextCartState = CartState::Update;
  // What the command reader does on "update:Carrum".
  link->readyToBurnCarrum();
  set_bits(st().mode.stateFlags, StateBit::Burning);
  ASSERT_TRUE(testkit::wait_until([&] { return link->burnStatus()->burnSuccess.load(); }, 120s));
  EXPECT_FALSE(link->burnStatus()->burnFail.load());
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "update Carrum success"));
  auto burn = sim->burnState();
  EXPECT_EQ(burn.at("done"), carrumsim::json::array({4, 2}));
  // A frame is sent again each period until its answer arrives, so a slow run may add
  // repeats; packet counts 1 and 2 make at least count + 1 data frames each.
  EXPECT_GE(burn.at("starts").get<int>(), 2);
  EXPECT_GE(burn.at("data_frames").get<int>(), 2 + 3);
  auto readBack = [&](const char* name) {
    std::string s = testkit::read_file(dir / "box" / name);
    return std::vector<uint8_t>(s.begin(), s.end());
  };
  auto got4 = readBack("burn_4.bin"), got2 = readBack("burn_2.bin");
  ASSERT_EQ(got4.size(), 1024u);
  ASSERT_EQ(got2.size(), 2048u);
  EXPECT_TRUE(std::equal(handset.begin(), handset.end(), got4.begin()));
  EXPECT_TRUE(std::equal(hubfw.begin(), hubfw.end(), got2.begin()));
  EXPECT_TRUE(std::all_of(got2.begin() + 1500, got2.end(), [](uint8_t b) { return b == 0xFF; }));
  // While burning, nothing but burn frames goes out, and the box's status still arrives.
  for (auto& f : sim->frames()) {
    if (f.bytes[0] == 0x55) {
      EXPECT_EQ(f.cmd(), kCarrumCmdVersionRequest);
    }
  }
  EXPECT_EQ(st().box.carrumStatus.load(), 1u << 12);
}

// A burn asked for while the box drives: the box keeps the last heartbeat's targets until
// its own time-out and hears no heartbeat once the burn runs, so it gets a standby frame with
// zero targets first. A stop before any burn frame went out stands the box as every stop
// does; only a box that already talks through its loader gets none.
TEST_F(LinkFixture, ABurnStandsADrivingBoxFirstAndAStopBeforeItsFramesStandsItToo) {
  startSim();
  makeLink(true);
  ASSERT_TRUE(testkit::wait_until([&] { return has_bits(st().mode.stateFlags, StateBit::CarrumReady); }));
  st().wheels.wheelTargetLeft = 300;
  st().wheels.wheelTargetRight = 280;
  st().mode.cartState = CartState::VTK;
  ASSERT_TRUE(testkit::wait_until([&] { return framesOf(kCarrumCmdHeartBeat).size() >= 3; }));
  // Burning, with no frame prepared yet: the link stands the box and sends nothing else.
  set_bits(st().mode.stateFlags, StateBit::Burning);
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto frames = sim->frames();
    return !frames.empty() && frames.back().bytes == bytesOf(buildHeartBeatFrame(1, 0, 0, 0));
  }));
  EXPECT_TRUE(log.second->contains(spdlog::level::info,
                                   "firmware burn: standby heartbeat with zero wheel targets sent to the Carrum first"));
  const std::size_t stood = sim->frames().size();
  link->standStill();
  ASSERT_TRUE(testkit::wait_until([&] { return sim->frames().size() > stood; }));
  EXPECT_EQ(sim->frames().back().bytes, bytesOf(buildHeartBeatFrame(1, 0, 0, 0)));
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "stop: standby heartbeat with zero wheel targets sent to the Carrum"));
  EXPECT_FALSE(log.second->contains("a firmware burn runs"));
  for (const auto& f : sim->frames()) EXPECT_NE(f.bytes[0], kBurnStart);
}

TEST_F(LinkFixture, UnansweredBurnFailsAfterTwentySends) {
  startSim();
  sim->configure({{"burn_answer", false}});
  testkit::write_file(dir / "update/updateConfig.json", R"({"hubfw2530": true})");
  testkit::write_file(dir / "update/hubfw2530.bin", std::string(3000, 'x'));
  makeLink(true);
  link->readyToBurnCarrum();
  set_bits(st().mode.stateFlags, StateBit::Burning);
  ASSERT_TRUE(testkit::wait_until([&] { return link->burnStatus()->burnFail.load(); }, 180s));
  std::this_thread::sleep_for(1200ms);
  auto starts = sim->frames();
  std::erase_if(starts, [](auto& f) { return f.bytes[0] != 0xAA; });
  ASSERT_EQ(starts.size(), 20u);
  for (auto& f : starts) EXPECT_EQ(f.bytes, std::vector<uint8_t>({0xAA, 0x01, 0x00, 0x0C, 0x02, 0x03, 0x00, 0x00, 0x00, 0x03,
                                                                  starts[0].bytes[10], starts[0].bytes[11]}));
  EXPECT_FALSE(link->burnStatus()->burnSuccess.load());
}

// ------------------------------------------------------------------ receive rules, one read at a time

TEST_F(LinkFixture, StatusDecodingAndTheModeRequestRules) {
  makeLink(false);
  struct Case {
    int cartState, nextBefore;
    uint8_t proposal, request;
    int wantNext;
  };
  const Case cases[] = {
      {0, 0, 1, 0, 1},       // no request, no mode: the proposal is taken
      {2, 2, 1, 0, 2},       // no request in a mode: left alone
      {1, 1, 0, 4, 4},       // a request is taken
      {50, 50, 0, 1, 50},    // the update mode is locked against requests
      {50, 1, 0, 9, 9},      // ... but only while both are 50
  };
  for (const auto& c : cases) {
    // Wire numbers: the box may report any state.
    st().mode.cartState = static_cast<CartState>(c.cartState);
    st().mode.nextCartState = static_cast<CartState>(c.nextBefore);
    StatusWire w;
    w.modeProposal = c.proposal;
    w.modeRequest = c.request;
    feed(buildStatusFrame(w));
    EXPECT_EQ(toNumber(st().mode.nextCartState.load()), c.wantNext) << c.cartState << "/" << int(c.request);
    EXPECT_EQ(st().box.carrumCartState.load(), c.request);
  }
  StatusWire w;
  w.speedLeft = -3;
  w.speedRight = 0;
  w.odo = 100;
  feed(buildStatusFrame(w));
  EXPECT_EQ(st().box.realLinearSpeed.load(), -1);
  w.odo = 40;  // the odometer may step back: the signed difference counts
  feed(buildStatusFrame(w));
  EXPECT_DOUBLE_EQ(st().box.odoSum.load(), 40.0);
  w.odo = 0xFFFFFFF0u;
  feed(buildStatusFrame(w));
  EXPECT_DOUBLE_EQ(st().box.odoSum.load(), -16.0);
}

TEST_F(LinkFixture, BadShortAndForeignReadsAreDropped) {
  makeLink(false);
  st().settings.Carrum_log = true;
  StatusWire w;
  w.odo = 77;
  w.speedLeft = 5;
  auto good = buildStatusFrame(w);
  // A read shorter than the frame's length: dropped, though the rest might lie in a buffer.
  link->handleRead(good.data(), 20);
  EXPECT_EQ(st().box.odo.load(), 0u);
  EXPECT_FALSE(log.second->matching("read Carrum origin buffer[20]:55 01 27 ").empty());
  // N = 50.
  std::vector<uint8_t> n50(50, 0);
  n50[0] = 0x55;
  n50[1] = 0x01;
  n50[2] = 0x32;
  feed(n50);
  EXPECT_FALSE(log.second->matching("read Carrum origin buffer[50]:55 01 32 00 ").empty());
  // A valid frame of command 1 too short to carry the status fields.
  std::vector<uint8_t> shortStatus = {0x55, 0x01, 0x07, 0x01, 0x04, 0, 0};
  uint16_t crc = App_CRC(shortStatus.data(), 5);
  shortStatus[5] = static_cast<uint8_t>(crc >> 8);
  shortStatus[6] = static_cast<uint8_t>(crc);
  feed(shortStatus);
  EXPECT_EQ(st().mode.nextCartState.load(), CartState::None);
  EXPECT_EQ(st().box.carrumCartState.load(), 0);
  EXPECT_FALSE(log.second->matching("read Carrum origin buffer[7]:").empty());
  // Four bytes: ignored without a line.
  log.second->clear();
  std::vector<uint8_t> four = {0x55, 0x05, 0x05, 0x1A};
  feed(four);
  EXPECT_TRUE(log.second->lines().empty());
  feed(good);
  EXPECT_EQ(st().box.odo.load(), 77u);
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "read Carrum buffer[39]:" + hexText(good.data(), 39)));
}

// ------------------------------------------------------------------ heartbeat record

TEST_F(LinkFixture, HeartBeatRecordMembersFollowFlagsAndState) {
  auto plain = [&] {
    auto c = std::make_shared<Config>(*cfg);
    auto& l = c->log;
    l.basicInfo_enable = l.cartState_enable = l.deviceInfo_enable = l.signal_enable = l.fault_enable = false;
    l.OA_enable = l.IMU_enable = l.AGV_enable = l.VTK_enable = l.VTM_enable = l.RC_enable = false;
    return c;
  };
  makeLink(false);
  auto strip = [](std::string s) {  // the time stamp varies
    auto at = s.rfind("\"timeStamp\":");
    return s.substr(0, at) + "T}";
  };
  link->setConfig(plain());
  EXPECT_EQ(strip(link->GenerateHeartBeatInfo()), "{T}");

  struct Case {
    const char* what;
    std::function<void(Config&)> conf;
    std::function<void(CommonInfo&)> state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"deviceInfo in standby has no targetSpeed; currents and voltage cut to two decimals",
       [](Config& c) { c.log.deviceInfo_enable = c.log.deviceInfo_battery_enable = true; },
       [](CommonInfo& s) {
         s.mode.cartState = CartState::SB;
         s.box.realSpeedLeft = -5;
         s.box.currentLeft = 1.2f;
         s.box.currentRight = 0.004f;
         s.box.batVoltage = 25.379f;
         s.box.batRatio = 47.25f;
         s.box.pwmLeft = 0xFFFFFFFFu;
         s.box.odo = 0xFFFFFFFEu;
         s.box.temperatureLeft = 41;
         s.box.temperatureRight = 42;
       },
       R"({"deviceInfo":{"realSpeed":{"left":-5,"right":0},"ODO":-2,"temperature":{"left":41,"right":42},"current":{"left":1.2,"right":0.0},"PWM":{"left":-1,"right":0},"battery":{"voltage":25.37,"ratio":47.25}},T})"},
      {"deviceInfo in march has targetSpeed",
       [](Config& c) {
         c.log.deviceInfo_enable = true;
         c.log.deviceInfo_ODO_enable = c.log.deviceInfo_temperature_enable = c.log.deviceInfo_battery_enable = false;
       },
       [](CommonInfo& s) {
         s.mode.cartState = CartState::Unnamed6;
         s.box.targetSpeedLeft = 3;
         s.box.targetSpeedRight = -4;
       },
       R"({"deviceInfo":{"realSpeed":{"left":0,"right":0},"targetSpeed":{"left":3,"right":-4},"current":{"left":0.0,"right":0.0},"PWM":{"left":0,"right":0}},T})"},
      {"signs in order; cart idle is no fault",
       [](Config& c) { c.log.signal_enable = c.log.fault_enable = true; },
       [](CommonInfo& s) {
         s.mode.stateFlags = bits(StateBit::GetVersion | StateBit::CartPause | StateBit::ImuIdle | StateBit::RepeatLine);
         s.wheels.driveFlags = bits(DriveBit::MotorRelease | DriveBit::CorrectionGyro | DriveBit::MotorKeepDuty);
         s.box.carrumStatus = bits(CarrumBit::CartIdle | CarrumBit::ChangeRfChannel);
       },
       R"({"sign":["get version","cart pause","motor release","motor keep duty","repeat line","correction gyro","cart idle","imu idle","change rf channel"],T})"},
      {"faults of the box, rollhub and the vision side in that order",
       [](Config& c) { c.log.fault_enable = true; },
       [](CommonInfo& s) {
         s.box.carrumStatus = bits(CarrumBit::LeftEncodeFault | CarrumBit::HandsetLost |
                               CarrumBit::RightMotorLimitFault | CarrumBit::CartIdle);
         s.mode.ownFault = bits(OwnBit::BodyFlip | OwnBit::VisionImageLock);
         s.vision.visionFault = bits(VisionBit::X3Bpu | VisionBit::ImageNotLatest) | (1u << 12);  // bit 12 names nothing
       },
       R"({"fault":["left encode fault","handset lost","right motor limit fault","body flip","vision image lock","X3 BPU falut","image not latest fault"],T})"},
      {"an unnamed own fault bit gives an empty fault list",
       [](Config& c) { c.log.fault_enable = true; },
       [](CommonInfo& s) { s.mode.ownFault = 1u << 7; }, R"({"fault":[],T})"},
      {"unnamed vision bits alone give no fault member",
       [](Config& c) { c.log.fault_enable = true; },
       [](CommonInfo& s) { s.vision.visionFault = 1u << 12; }, R"({T})"},
      {"basic info, mode numbers, OA and imu",
       [](Config& c) { c.log.basicInfo_enable = c.log.cartState_enable = c.log.OA_enable = c.log.IMU_enable = true; },
       [](CommonInfo& s) {
         s.mode.cartState = CartState::MR;
         s.box.carrumCartState = 4;
         s.inertial.pitch = -3;
         s.inertial.roll = 2;
         s.inertial.yaw = 359;
         s.obstacle.usDist = 310;
         s.obstacle.usSpeed = -12;
         s.obstacle.lidarDist = 420;
         s.obstacle.lidarSpeed = 15;
       },
       R"({"basicInfo":{"cartType":"Quarn","serialNumber":"000000000000","cartName":"","ip":""},"cartState":9,"CarrumCartState":4,"OA":{"US":{"dist":310,"speed":-12},"Lidar":{"dist":420,"speed":15}},"imu":{"pitch":-3,"roll":2,"yaw":359},T})"},
      {"a voltage the box sent as NaN stays valid JSON",
       [](Config& c) {
         c.log.deviceInfo_enable = c.log.deviceInfo_battery_enable = true;
         c.log.deviceInfo_ODO_enable = c.log.deviceInfo_temperature_enable = false;
       },
       [](CommonInfo& s) { s.box.batVoltage = std::numeric_limits<float>::quiet_NaN(); },
       R"({"deviceInfo":{"realSpeed":{"left":0,"right":0},"current":{"left":0.0,"right":0.0},"PWM":{"left":0,"right":0},"battery":{"voltage":null,"ratio":0.0}},T})"},
      {"AGV switched off: no mode member", [](Config& c) { c.log.VTK_enable = c.log.VTM_enable = true; },
       [](CommonInfo& s) { s.mode.cartState = CartState::AGV; }, R"({T})"},
      {"AGV", [](Config& c) { c.log.AGV_enable = true; },
       [](CommonInfo& s) {
         s.mode.cartState = CartState::AGV;
         s.mode.stateFlags = bits(StateBit::CartPause);
         s.wheels.wheelTargetLeft = 12;
         s.mode.agvTimeStamp = 1700000000000;
       },
       R"({"AGV":{"runningStatus":"Pause","targetSpeed":{"left":12,"right":0},"routeName":"NULL","lineName":"NULL","nowStion":"NULL","nextStion":"NULL","timeStamp":1700000000000},T})"},
      {"VTK", [](Config& c) { c.log.VTK_enable = c.log.VTM_enable = true; },
       [](CommonInfo& s) {
         s.mode.cartState = CartState::VTK;
         s.vision.vtkDist = 1200;
         s.vision.vtkAngle = -5;
         s.vision.vtkWidth = 30;
         s.vision.vtkSsim = 1;
         s.wheels.wheelTargetLeft = 100;
         s.wheels.wheelTargetRight = 90;
       },
       R"({"VTK":{"dist":1200,"angle":-5,"width":30,"ssim":1,"predict":0,"targetSpeed":{"left":100,"right":90}},T})"},
      {"VTM", [](Config& c) { c.log.VTM_enable = true; },
       [](CommonInfo& s) {
         s.mode.cartState = CartState::VTM;
         s.vision.vtmDist = 2000;
         s.vision.vtmAngle = 7;
       },
       R"({"VTM":{"dist":2000,"angle":7,"targetSpeed":{"left":0,"right":0}},T})"},
      {"RC without deviceInfo writes the azimuth in full", [](Config& c) { c.log.RC_enable = true; },
       [](CommonInfo& s) {
         s.mode.cartState = CartState::RC;
         s.box.carrumStatus = bits(CarrumBit::RcSign);
         s.inertial.azimuthAngle = 12.3456;
         s.wheels.wheelTargetLeft = -20;
       },
       R"({"RC":{"sign":true,"azimuth angle":12.3456,"azimuth angularV":-20},T})"},
      {"RC after deviceInfo: two decimals", [](Config& c) { c.log.RC_enable = c.log.deviceInfo_enable = true; },
       [](CommonInfo& s) {
         s.mode.cartState = CartState::RC;
         s.inertial.azimuthAngle = 12.3456;
       },
       R"({"deviceInfo":{"realSpeed":{"left":0,"right":0},"targetSpeed":{"left":0,"right":0},"ODO":0,"temperature":{"left":0,"right":0},"current":{"left":0.0,"right":0.0},"PWM":{"left":0,"right":0},"battery":{"voltage":0.0,"ratio":0.0}},"RC":{"sign":false,"azimuth angle":12.34,"azimuth angularV":0},T})"},
  };
  for (const auto& c : cases) {
    test::Record fresh;
    auto conf = plain();
    c.conf(*conf);
    std::swap(record, fresh);
    c.state(st());
    baseInfo_Thread l(record.context(conf, log.first), dir.str(), "20260101_000000", 7, false);
    EXPECT_EQ(strip(l.GenerateHeartBeatInfo()), c.want) << c.what;
    std::swap(record, fresh);
  }
}

TEST_F(LinkFixture, HeartBeatGoesToTheSegmentAndTheLog) {
  makeLink(false);
  link->systemInfoPass();
  char host[101] = {};
  ::gethostname(host, 100);
  EXPECT_EQ(link->hostName(), host);
  EXPECT_FALSE(link->ipAddress().empty());
  st().mode.cartState = CartState::VTK;
  auto wallMs = [] {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  };
  const uint64_t builtFrom = wallMs();
  const std::string text = link->GenerateHeartBeatInfo();
  const uint64_t builtTo = wallMs();
  rapidjson::Document doc;
  doc.Parse(text.c_str());
  ASSERT_FALSE(doc.HasParseError());
  EXPECT_EQ(std::string(doc["basicInfo"]["cartName"].GetString()), host);
  ASSERT_TRUE(doc["timeStamp"].IsUint64());
  // Wall-clock milliseconds taken while the record was built.
  EXPECT_GE(doc["timeStamp"].GetUint64(), builtFrom);
  EXPECT_LE(doc["timeStamp"].GetUint64(), builtTo);

  const key_t key = ::ftok(dir.str().c_str(), 'Q');
  const int id = ::shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  const char* view = static_cast<const char*>(::shmat(id, nullptr, SHM_RDONLY));
  EXPECT_EQ(std::string(view), text);
  ::shmdt(view);
  const auto logFile = dir / "log" / "log_7_20260101_000000.log";
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::read_file(logFile).find(text) != std::string::npos; }));
  EXPECT_NE(testkit::read_file(logFile).find("][info]: " + text + "\n"), std::string::npos);

  cfg->log.log_enable = false;
  link->setConfig(std::make_shared<Config>(*cfg));
  EXPECT_TRUE(log.second->contains(spdlog::level::debug, "set baseInfo_Thread config"));
  const auto before = testkit::read_file(logFile);
  link->GenerateHeartBeatInfo();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(testkit::read_file(logFile), before);
}

TEST_F(LinkFixture, TheHeartbeatLogKeepsToItsBound) {
  cfg->heartBeatInfo.logMaxSize = 2000;
  cfg->heartBeatInfo.logMaxFiles = 2;
  makeLink(false);
  const auto logDir = dir / "log";
  const auto base = logDir / "log_7_20260101_000000.log";
  for (int i = 0; i < 40; ++i) link->GenerateHeartBeatInfo();
  // A record unlike the others: once it is in the file, the writer has done with the rest.
  st().mode.cartState = CartState::VTK;
  const auto last = link->GenerateHeartBeatInfo();
  ASSERT_NE(last.find("\"cartState\":4"), std::string::npos) << last;
  // While the writer rotates, the base file is briefly missing.
  ASSERT_TRUE(testkit::wait_until([&] {
    try {
      return testkit::read_file(base).find(last) != std::string::npos;
    } catch (const std::exception&) {
      return false;
    }
  }));
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(logDir)) {
    names.insert(e.path().filename().string());
    EXPECT_LE(std::filesystem::file_size(e.path()), 2000u) << e.path();
  }
  EXPECT_EQ(names, (std::set<std::string>{"log_7_20260101_000000.log", "log_7_20260101_000000.1.log",
                                          "log_7_20260101_000000.2.log"}));
}

TEST_F(LinkFixture, BatteryRatioFollowsTheLowestVoltage) {
  makeLink(false);
  link->calcCapacity(29.5f);
  EXPECT_FLOAT_EQ(st().box.batRatio.load(), 100.0f);
  link->calcCapacity(29.0f);
  EXPECT_NEAR(st().box.batCapacityLeft.load(), 10.39, 0.01);
  EXPECT_NEAR(st().box.batRatio.load(), 98.9, 0.1);
  link->calcCapacity(26.0f);
  EXPECT_NEAR(st().box.batCapacityLeft.load(), 4.96, 0.01);
  EXPECT_NEAR(st().box.batRatio.load(), 47.2, 0.1);
  link->calcCapacity(28.0f);  // a higher voltage later changes nothing
  EXPECT_NEAR(st().box.batRatio.load(), 47.2, 0.1);
  link->calcCapacity(24.0f);
  EXPECT_FLOAT_EQ(st().box.batRatio.load(), 0.0f);
  EXPECT_NEAR(st().box.batCapacityLeft.load(), 4.96, 0.01);  // kept below the minimum
  link->calcCapacity(26.0f);
  EXPECT_FLOAT_EQ(st().box.batRatio.load(), 0.0f);
  EXPECT_FLOAT_EQ(st().box.batVoltageLow.load(), 24.0f);
}

// ------------------------------------------------------------------ burn rules

struct BurnFixture : LinkFixture {
  int pipeFds[2] = {-1, -1};
  BurnFixture() { EXPECT_EQ(::pipe2(pipeFds, O_NONBLOCK), 0); }
  ~BurnFixture() override {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }
  std::vector<std::vector<uint8_t>> drain() {
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[2048];
    ssize_t n;
    while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) out.emplace_back(buf, buf + n);
    return out;
  }
  updateCarrum_Thread& up() { return link->updater(); }
};

TEST_F(BurnFixture, RepliesCountOnlyForTheFrameInFlight) {
  testkit::write_file(dir / "update/updateConfig.json", R"({"handset": true})");
  testkit::write_file(dir / "update/handset.bin", std::string(1025, 'h'));
  makeLink(false);
  link->readyToBurnCarrum();
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "HandsetInfo:1025 | 2"));
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "update Carrum info[0]:false true | false true | true false"));
  const auto start = buildBurnStartFrame(4, 2);
  EXPECT_EQ(up().currentFrame(), std::vector<uint8_t>(start.begin(), start.end()));
  up().onBurnReply({kBurnDataAck, 0});  // before the start was accepted
  EXPECT_FALSE(up().burnAcked());
  EXPECT_EQ(up().currentFrame().size(), 12u);
  up().onBurnReply({kBurnStartAck, 0});
  EXPECT_TRUE(up().burnAcked());
  ASSERT_EQ(up().currentFrame().size(), 1035u);
  EXPECT_EQ(up().currentFrame()[8], 0);  // data frame 0
  up().onBurnReply({kBurnDataAck, 5});   // a stray index
  up().onBurnReply({kBurnStartAck, 0});  // a late start reply
  EXPECT_EQ(up().currentFrame()[8], 0);
  up().onBurnReply({kBurnDataAck, 0});
  EXPECT_EQ(up().currentFrame()[8], 1);
  EXPECT_EQ(up().currentFrame()[9], 'h');
  EXPECT_EQ(up().currentFrame()[10], 0xFF);
  up().onBurnReply({kBurnDataAck, 0});  // a repeated reply does not skip frame 2
  EXPECT_EQ(up().currentFrame()[8], 1);
  up().onBurnReply({kBurnDataAck, 1});
  EXPECT_EQ(up().currentFrame()[8], 2);
  EXPECT_FALSE(link->burnStatus()->burnSuccess.load());
  up().onBurnReply({kBurnDataAck, 2});  // the last frame, index = count: the image is done
  EXPECT_TRUE(link->burnStatus()->burnSuccess.load());
  EXPECT_TRUE(up().burnFinished());
  up().sendBurnCarrumBuffer(pipeFds[1]);
  EXPECT_TRUE(drain().empty());  // nothing more goes out
}

TEST_F(BurnFixture, TwentySendsWithoutReplyFail) {
  testkit::write_file(dir / "update/updateConfig.json", R"({"hubfw": true})");
  testkit::write_file(dir / "update/hubfw.bin", std::string(10, 'a'));
  st().settings.tx_log = true;
  makeLink(false);
  link->readyToBurnCarrum();
  for (int i = 0; i < 19; ++i) up().sendBurnCarrumBuffer(pipeFds[1]);
  EXPECT_FALSE(link->burnStatus()->burnFail.load());
  up().sendBurnCarrumBuffer(pipeFds[1]);
  EXPECT_TRUE(link->burnStatus()->burnFail.load());
  for (int i = 0; i < 5; ++i) up().sendBurnCarrumBuffer(pipeFds[1]);
  std::size_t total = 0;
  for (auto& chunk : drain()) total += chunk.size();
  EXPECT_EQ(total, 20u * 12u);  // the twentieth send still goes out, then nothing
  EXPECT_TRUE(log.second->contains(spdlog::level::debug, "Carrum burn time:19"));
  EXPECT_TRUE(log.second->contains(spdlog::level::debug, "sendBurnCarrumBuffer:" + hexText(buildBurnStartFrame(2, 1).data(), 12)));
  up().onBurnReply({kBurnStartAck, 0});  // too late
  EXPECT_FALSE(up().burnAcked());
}

// A request that cannot be burned is refused before the link enters burning mode: one
// warning line names the file and why, the lamp's fail flag is set, nothing is prepared for
// the box and the mode asked for stays; a later request with good files burns.
TEST_F(BurnFixture, AnUpdateThatCannotBeBurnedIsRefusedInOneLine) {
  const std::string description = (dir / "update/updateConfig.json").string();
  const std::string hubfw = (dir / "update/hubfw.bin").string(), handset = (dir / "update/handset.bin").string();
  struct Case {
    const char* what;
    const char* description;  // nullptr: no file
    std::vector<std::pair<std::string, std::string>> images;
    std::string why;  // the warning after "update Carrum refused: "
  };
  const std::vector<Case> cases = {
      {"no description", nullptr, {{hubfw, "fw"}}, description + " is missing"},
      {"not JSON", "{hubfw", {{hubfw, "fw"}}, description + " does not parse as JSON"},
      {"nested too deep", "", {{hubfw, "fw"}}, description + " does not parse as JSON"},
      {"not an object", "[true]", {{hubfw, "fw"}}, description + " is no JSON object"},
      {"not a boolean: nothing wanted", R"({"hubfw": "yes"})", {{hubfw, "fw"}},
       description + " asks for no image (hubfw, hubfw2530 or handset true)"},
      {"a wanted image missing", R"({"hubfw": true})", {}, hubfw + " is missing"},
      {"a wanted image empty", R"({"hubfw": true, "handset": false})", {{hubfw, ""}}, hubfw + " is empty"},
      {"both wanted images unusable", R"({"hubfw": true, "handset": true})", {{handset, ""}},
       hubfw + " is missing, " + handset + " is empty"},
  };
  makeLink(false);
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "update");
    std::filesystem::create_directories(dir / "update");
    if (c.description) testkit::write_file(description, c.description);
    if (std::string_view(c.what) == "nested too deep")
      testkit::write_file(description, testkit::deep_json(160000, R"("hubfw": true)"));
    for (const auto& [path, bytes] : c.images) testkit::write_file(path, bytes);
    st().mode.nextCartState = CartState::Update;
    EXPECT_FALSE(link->readyToBurnCarrum()) << c.what;
    EXPECT_EQ(st().mode.nextCartState.load(), CartState::Update) << c.what;
    EXPECT_TRUE(link->burnStatus()->burnFail.load()) << c.what;
    const auto lines = log.second->matching("update Carrum refused");
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].level, spdlog::level::warn) << c.what;
    EXPECT_EQ(lines[0].text, "update Carrum refused: " + c.why) << c.what;
    EXPECT_FALSE(up().frameReady()) << c.what;
    up().sendBurnCarrumBuffer(pipeFds[1]);
    EXPECT_TRUE(drain().empty()) << c.what;
    EXPECT_FALSE(up().burnFramesSent()) << c.what;
    log.second->clear();
  }
  // Asked again with good files: the burn starts, its result counted afresh.
  testkit::write_file(hubfw, "fw");
  testkit::write_file(handset, "hs");
  EXPECT_TRUE(link->readyToBurnCarrum());
  EXPECT_FALSE(link->burnStatus()->burnFail.load());
  EXPECT_TRUE(log.second->matching("update Carrum refused").empty());
  up().sendBurnCarrumBuffer(pipeFds[1]);
  const auto start = buildBurnStartFrame(BURN_HANDSET, 1);
  EXPECT_EQ(drain(), (std::vector<std::vector<uint8_t>>{{start.begin(), start.end()}}));
  EXPECT_TRUE(up().burnFramesSent());
}

}  // namespace
}  // namespace rollhub
