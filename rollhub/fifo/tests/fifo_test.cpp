#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "protocol/printable.hpp"
#include "rollhub/fifo.hpp"
#include "rollhub/hash.hpp"
#include "support.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace rollhub {
namespace {

using namespace std::string_literals;

struct Calls {
  std::mutex m;
  std::vector<std::string> log;
  void add(std::string s) {
    std::lock_guard l(m);
    log.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard l(m);
    return log;
  }
};

struct FifoFixture : test::ContextFixture {
  CommonInfo& info = record.info();
  Calls calls;
  bool burnStarts = true;  // what the link answers a firmware update
  std::unique_ptr<FifoSide> fifo;

  FifoFixture() : ContextFixture("rollhub-fifo") {
    Config c;
    c.VTK.visionValidValue = 10000;
    HubContext context = hub_context(c);
    context.beeps->attach([this](uint8_t a, uint8_t b) { calls.add(fmt::format("beep {} {}", a, b)); });
    FifoHooks hooks;
    hooks.noParm = [this](uint8_t c) { calls.add(fmt::format("noParm {}", c)); };
    hooks.readyToBurn = [this] {
      calls.add("readyToBurn");
      return burnStarts;
    };
    hooks.imuCaliBias = [this] { calls.add("imuCaliBias"); };
    hooks.setYaw = [this](float a) { calls.add(fmt::format("setYaw {}", a)); };
    fifo = std::make_unique<FifoSide>(context, std::move(hooks));
  }

};

TEST_F(FifoFixture, CreatesFifosAndLeavesOtherFilesAlone) {
  testkit::write_file(dir / "line", "a regular file");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "fault");
  fifo->createPipe(false);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "in").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_TRUE(log.second->contains(spdlog::level::debug, "Create the fifo pipe " + (dir / "in").string()));
  EXPECT_TRUE(log.second->contains(spdlog::level::debug, "open " + (dir / "in").string() + " successed"));
  // One line each, naming what is there, its owner and its mode.
  for (const auto& [name, kind] : {std::pair{"line", "a regular file"}, std::pair{"fault", "a symbolic link"}}) {
    const auto lines = log.second->matching("FIFO " + (dir / name).string() + " ");
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_NE(lines[0].text.find(" refused: "s + kind + " is there (owner "), std::string::npos)
        << lines[0].text;
    EXPECT_TRUE(log.second->matching((dir / name).string() + " fail").empty()) << name;
    EXPECT_FALSE(fifo->isOpen(name == "line"s ? FifoSide::Line : FifoSide::Fault));
  }
  EXPECT_EQ(testkit::read_file(dir / "line"), "a regular file");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
  EXPECT_TRUE(flags->visionInfoFifoOpen.load());
  EXPECT_TRUE(flags->visionModeFifoOpen.load());
}

TEST_F(FifoFixture, CommandTable) {
  struct Row {
    const char* text;
    CartState cartState;
    uint32_t carrumStatus;
    CartState wantNext;  // nextCartState after (starts at 0)
    std::vector<std::string> wantCalls;
    const char* wantLog;
  };
  const uint32_t idle = bits(CarrumBit::CartIdle);
  const std::vector<Row> rows = {
      {"ModeChange:SB", CartState::SB, 0, CartState::SB, {}, "InPipe ModeChange: SB"},
      {"ModeChange:SB\nBeep:2,1", CartState::SB, 0, CartState::SB, {}, "InPipe ModeChange: SB"},
      {"ModeChange,MR\r\n", CartState::SB, 0, CartState::MR, {}, "InPipe ModeChange: MR"},
      {"ModeChange:VTR", CartState::SB, 0, CartState::VTR, {}, "InPipe ModeChange: VTR"},
      {"ModeChange:VTK", CartState::SB, 0, CartState::None, {}, "ModeChange VTK Failed"},
      {"ModeChange:VTK", CartState::SB, idle, CartState::VTK, {}, "InPipe ModeChange: VTK"},
      {"ModeChange:VTM", CartState::SB, 0, CartState::None, {}, "ModeChange VTM Failed"},
      {"ModeChange:VTM", CartState::SB, idle, CartState::VTM, {}, "InPipe ModeChange: VTM"},
      {"ModeChange:vtk", CartState::SB, idle, CartState::None, {}, nullptr},
      {"ModeChange", CartState::SB, idle, CartState::None, {}, nullptr},
      {"Beep", CartState::SB, 0, CartState::None, {"beep 0 0"}, "beep:0 0"},
      {"Beep:7", CartState::SB, 0, CartState::None, {"beep 0 0"}, "beep:0 0"},
      {"Beep:2,257", CartState::SB, 0, CartState::None, {"beep 2 1"}, "beep:2 1"},
      {"update", CartState::SB, 0, CartState::None, {}, nullptr},
      {"update:bogus", CartState::SB, 0, CartState::None, {}, nullptr},
      {"update:ready", CartState::SB, 0, CartState::Update, {}, "pipe update ready"},
      {"nothing", CartState::SB, 0, CartState::None, {}, nullptr},
      {":::", CartState::SB, 0, CartState::None, {}, nullptr},
  };
  for (const auto& r : rows) {
    info.mode.cartState.store(r.cartState);
    info.mode.nextCartState.store(CartState::None);
    info.box.carrumStatus.store(r.carrumStatus);
    log.second->clear();
    calls.log.clear();
    fifo->handleCommand(r.text);
    EXPECT_EQ(info.mode.nextCartState.load(), r.wantNext) << r.text;
    EXPECT_EQ(calls.get(), r.wantCalls) << r.text;
    EXPECT_TRUE(log.second->contains(spdlog::level::debug, "inputPipe buffer:"s + protocol::printable(r.text))) << r.text;
    if (r.wantLog) {
      EXPECT_TRUE(log.second->contains(r.wantLog)) << r.text;
    } else {
      EXPECT_EQ(log.second->lines().size(), 1u) << r.text;
    }
  }
}

TEST_F(FifoFixture, ModeChangeIsIgnoredDuringAnUpdate) {
  info.mode.cartState.store(CartState::Update);
  info.mode.nextCartState.store(CartState::Update);
  fifo->handleCommand("ModeChange:SB");
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::Update);
  info.mode.nextCartState.store(CartState::SB);  // only both at 50 lock it
  fifo->handleCommand("ModeChange:MR");
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::MR);
}

TEST_F(FifoFixture, UpdateStepsSetTheirFlagsAndPrepareTheBurnOnce) {
  fifo->handleCommand("update:Carrum");
  fifo->handleCommand("update:Carrum");
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"readyToBurn"}));
  EXPECT_TRUE(has_bits(info.mode.stateFlags, StateBit::Burning));
  EXPECT_EQ(log.second->matching("InPipe update Carrum").size(), 1u);
  EXPECT_EQ(log.second->matching("pipe update Carrum").size(), 2u);
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::Update);
  EXPECT_TRUE(flags->carrumUpdate.load());

  fifo->handleCommand("update:start");
  EXPECT_TRUE(flags->newUpdate.load());
  EXPECT_FALSE(flags->carrumUpdate.load());
  fifo->handleCommand("update:fail");
  EXPECT_TRUE(flags->updateFail.load());
  fifo->handleCommand("update:success");
  EXPECT_TRUE(flags->updateSuccess.load());
  EXPECT_FALSE(flags->updateFail.load());
  EXPECT_TRUE(flags->newUpdate.load());
  fifo->handleCommand("update:restoreStart");
  EXPECT_TRUE(flags->restoreUpdate.load());
  EXPECT_FALSE(flags->newUpdate.load());
  EXPECT_FALSE(flags->updateSuccess.load());
}

// A firmware update the link refuses leaves the link out of burning mode, so it is asked
// again by the next request, and a mode command ends the update mode it asked for: no burn
// holds it.
TEST_F(FifoFixture, ARefusedFirmwareUpdateLeavesTheLinkAsItWas) {
  burnStarts = false;
  fifo->handleCommand("update:Carrum");
  EXPECT_FALSE(has_bits(info.mode.stateFlags, StateBit::Burning));
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::Update);
  info.mode.cartState.store(CartState::Update);
  fifo->handleCommand("ModeChange:SB");
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::SB);

  info.mode.nextCartState.store(CartState::Update);
  burnStarts = true;
  fifo->handleCommand("update:Carrum");
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"readyToBurn", "readyToBurn"}));
  EXPECT_TRUE(has_bits(info.mode.stateFlags, StateBit::Burning));
  fifo->handleCommand("ModeChange:SB");  // a burn runs: the update mode holds
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::Update);
}

TEST_F(FifoFixture, HashOnlyCommands) {
  fifo->createPipe(false);
  info.box.odo.store(static_cast<uint32_t>(-5));
  const std::vector<std::pair<uint64_t, std::vector<std::string>>> rows = {
      {kCmdNoParm5, {"noParm 5"}},
      {kCmdNoParm6, {"noParm 6"}},
      {kCmdImuCali, {"imuCaliBias"}},
      {kCmdYawZero, {"setYaw 0"}},
      {kCmdVisionInfo, {}},
  };
  for (const auto& [hash, want] : rows) {
    calls.log.clear();
    info.mode.cartState.store(CartState::Update);  // they act whatever the mode
    fifo->executeCommand(hash, {"word", "extra"});
    EXPECT_EQ(calls.get(), want) << std::hex << hash;
  }
  EXPECT_EQ(drain("cart_status"), "0,0,0,0,0,0,0,-5,0\r\n");
}

// Words with the five hashes (the commands are known by their hash alone; any token that
// hashes so is the command).
constexpr std::string_view kWordNoParm5 =
    "noParm5z\x1c\x18\x01\x06\x02\xf8\x03\xfb\xf8\x08\x09\x0e\x3c\x02\x7e\x0b";
constexpr std::string_view kWordNoParm6 =
    "noParm6vnq\x0f\x7b\x79\x0f\x08\x3d\x3b\x34\x06\x1a\x07\x1d\x38\x01";
constexpr std::string_view kWordImuCali =
    "imuCaliiq\x04\x75\x02\x05\x3d\x0e\x04\x06\x07\x1d\x7a\x0f\x05\x03\x01";
constexpr std::string_view kWordYawZero = "yawZeroc\x07\x09\x0f\x18\x1d\x06\x03\x0f\x06\x09\x11\x18\x1b\x01";
constexpr std::string_view kWordVisionInfo =
    "visionInfonqx{\x03\x03\x1b\x1d\x01\x03\x02\x08\x04\x03\x06\x04\x39\x04\x09\x01";
static_assert(fnv1a(kWordNoParm5) == kCmdNoParm5);
static_assert(fnv1a(kWordNoParm6) == kCmdNoParm6);
static_assert(fnv1a(kWordImuCali) == kCmdImuCali);
static_assert(fnv1a(kWordYawZero) == kCmdYawZero);
static_assert(fnv1a(kWordVisionInfo) == kCmdVisionInfo);

// Each of the five through the real reader, one write each as a peer writes it: taken alone,
// right after junk and with further tokens, and once a poll however often it comes in it.
TEST_F(FifoFixture, TheFiveHashOnlyCommandsThroughTheReader) {
  fifo->createPipe(false);
  const int fd = ::open((dir / "in").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  info.box.odo.store(7);
  const std::string statusLine = "0,0,0,0,0,0,0,7,0\r\n";
  struct Row {
    std::string_view word;
    std::vector<std::string> wantCalls;  // of one command
    std::string wantStatus;              // what one command writes to the cart-status FIFO
  };
  const std::vector<Row> rows = {
      {kWordNoParm5, {"noParm 5"}, ""},  {kWordNoParm6, {"noParm 6"}, ""},
      {kWordImuCali, {"imuCaliBias"}, ""}, {kWordYawZero, {"setYaw 0"}, ""},
      {kWordVisionInfo, {}, statusLine},
  };
  const std::string word0(rows[0].word);
  for (const auto& r : rows) {
    const std::string word(r.word);
    for (const std::string& text : {word, "junk" + word + ":1,2", word + "\n" + word + "\n" + word, word + "\n" + word0}) {
      calls.log.clear();
      info.mode.cartState.store(CartState::VTK);  // they act whatever the mode
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      fifo->poll(FifoSide::Command);
      auto want = r.wantCalls;
      if (text.ends_with(word0) && word != word0) want.insert(want.end(), rows[0].wantCalls.begin(), rows[0].wantCalls.end());
      EXPECT_EQ(calls.get(), want) << protocol::printable(text);
      EXPECT_EQ(drain("cart_status"), r.wantStatus) << protocol::printable(text);
    }
  }
  EXPECT_TRUE(log.second->contains("input pipe: commands repeated in one poll are carried out once, 2 repeats skipped in this poll"));
  ::close(fd);
}

TEST_F(FifoFixture, LrStepOnlyInRouteFollowing) {
  struct Row {
    const char* text;
    CartState cartState;
    bool release;
    int16_t left, right;
  };
  info.wheels.wheelTargetLeft.store(7);
  info.wheels.wheelTargetRight.store(7);
  const std::vector<Row> rows = {
      {"LR:100,-100", CartState::VTK, false, 7, 7},   // outside VTR: ignored
      {"LR:100,-100", CartState::VTR, false, 100, -100},
      {"LR:65535:65535", CartState::VTR, true, 0, 0},
      {"LR:100", CartState::VTR, true, 0, 0},          // one number: ignored
      {"LR:1,2,3", CartState::VTR, true, 0, 0},        // three numbers: ignored
      {"LR:-32768,32767\n", CartState::VTR, false, -32768, 32767},
      {"LR:111,-111 ", CartState::VTR, false, 111, -111},  // trailing blanks, as leading ones
  };
  for (const auto& r : rows) {
    info.mode.cartState.store(r.cartState);
    fifo->handleCommand(r.text);
    EXPECT_EQ(has_bits(info.wheels.driveFlags, DriveBit::MotorRelease), r.release) << r.text;
    EXPECT_EQ(info.wheels.wheelTargetLeft.load(), r.left) << r.text;
    EXPECT_EQ(info.wheels.wheelTargetRight.load(), r.right) << r.text;
  }
  // The line FIFO takes the same message; with LR_log the targets are logged.
  info.settings.LR_log.store(true);
  clock.advance(std::chrono::seconds(3));
  fifo->handleLine("LR:112,-112 \n");
  EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 112);
  EXPECT_EQ(info.wheels.wheelTargetRight.load(), -112);
  fifo->handleLine("LR,5,6\n");
  EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 5);
  EXPECT_TRUE(log.second->contains("LR[0]:5 6"));
  EXPECT_TRUE(log.second->contains("bufferList[2]:6"));
  EXPECT_EQ(flags->lrStampMs.load(),
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
  // Only a line of "LR" with exactly two numbers counts; two messages without a line end
  // between them are one bad line.
  for (const char* ignored : {"Beep:1,1\n", "LR:9\n", "LR:9,9,9\n", "LR:9,9LR:8,8\n", "lr:9,9\n", "LR:9"}) {
    fifo->handleLine(ignored);
    EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 5) << ignored;
  }
  // The last one was the start of a line; its end comes with the next read, after which the
  // newest complete line counts.
  fifo->handleLine(",8\nLR:3,4\nLR:1,2\nLR:7");
  EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 1);
  EXPECT_EQ(info.wheels.wheelTargetRight.load(), 2);
  EXPECT_TRUE(log.second->contains("bufferList[1]:9"));
}

TEST_F(FifoFixture, PersonTable) {
  struct Row {
    const char* text;
    CartState cartState;
    bool stored;
    int8_t angle = 0;
    uint16_t dist = 0, forbidden = 0;
    uint8_t width = 0, ssim = 0, predict = 0;
  };
  const std::vector<Row> rows = {
      {"5,1200,1100,30,2,800,1,0", CartState::VTK, true, 5, 1200, 800, 30, 1, 0},
      {"12,350,340,25,2,0,1,0", CartState::VTK, true, 12, 350, 0, 25, 1, 0},
      {"-3,900,0,10,800", CartState::VTK, true, -3, 900, 800, 0, 1, 0},
      {"1,2,3,44,5,66", CartState::VTK, true, 1, 2, 66, 44, 1, 0},
      {"1,2,3,44,5,66,0", CartState::VTK, true, 1, 2, 66, 44, 0, 0},
      {"127,65535,0,255,0,65535,255,255", CartState::VTK, true, 127, 65535, 65535, 255, 255, 255},
      {"-128,0,0,0,0,0,0,0", CartState::VTK, true, -128, 0, 0, 0, 0, 0},
      {"5,1200,1100,30,2,800,1,0  ", CartState::VTK, true, 5, 1200, 800, 30, 1, 0},  // trailing blanks
      // A field that does not fit, or is no whole number, refuses the message whole: before,
      // a bearing of 720 was stored as -48 degrees and turned the cart hard.
      {"720,1200,0,30,2,800,1,0", CartState::VTK, false},
      {"5,99999999,0,30,2,800,1,0", CartState::VTK, false},
      {"5,-5,0,30,2,800,1,0", CartState::VTK, false},
      {"NaN,1200,0,30,2,800,1,0", CartState::VTK, false},
      {"5,1e309,0,30,2,800,1,0", CartState::VTK, false},
      {"200,70000,0,300,0,1,0,1", CartState::VTK, false},
      {"1,2,3,4", CartState::VTK, false},
      {"1,2,3,4,5,6,7,8,9", CartState::VTK, false},
      {"5,1200,1100,30,2,800,1,0", CartState::SB, false},
      {"5,1200,1100,30,2,800,1,0", CartState::VTR, false},
      // The first token is not cut at a colon: "7:8" is no number.
      {"7:8,1000,0,0,600", CartState::VTK, false},
  };
  for (const auto& r : rows) {
    info.mode.cartState.store(r.cartState);
    info.vision.vtkAngle.store(99);
    info.vision.vtkDist.store(4321);
    const uint8_t fresh = info.vision.vtkFresh.load();
    fifo->handlePerson(r.text + "\n"s);
    EXPECT_EQ(info.vision.vtkFresh.load(), static_cast<uint8_t>(fresh + (r.stored ? 1 : 0))) << r.text;
    if (!r.stored) {
      EXPECT_EQ(info.vision.vtkAngle.load(), 99) << r.text;
      EXPECT_EQ(info.vision.vtkDist.load(), 4321) << r.text;
      continue;
    }
    EXPECT_EQ(info.vision.vtkAngle.load(), r.angle) << r.text;
    EXPECT_EQ(info.vision.vtkDist.load(), r.dist) << r.text;
    EXPECT_EQ(info.vision.vtkForbiddenDist.load(), r.forbidden) << r.text;
    EXPECT_EQ(info.vision.vtkWidth.load(), r.width) << r.text;
    EXPECT_EQ(info.vision.vtkSsim.load(), r.ssim) << r.text;
    EXPECT_EQ(info.vision.vtkPredict.load(), r.predict) << r.text;
  }
}

TEST_F(FifoFixture, PersonMessagesResetTheSumsAsTheModeSays) {
  info.mode.cartState.store(CartState::VTK);
  info.vision.vtkInvalidTime.store(500);
  info.box.odoSum.store(10);
  info.inertial.yawSum.store(3);
  fifo->handlePerson("0,20000,0,0,0,0,1,0\n");  // beyond visionValidValue (10000)
  EXPECT_EQ(info.vision.vtkInvalidTime.load(), 500);
  EXPECT_EQ(info.box.odoSum.load(), 10);
  fifo->handlePerson("0,2000,0,0,0,0,0,0\n");  // valid, frame-change flag 0
  EXPECT_EQ(info.vision.vtkInvalidTime.load(), 0);
  EXPECT_EQ(info.box.odoSum.load(), 10);
  fifo->handlePerson("0,2000,0,0,0,0,1,0\n");
  EXPECT_EQ(info.box.odoSum.load(), 0);
  EXPECT_EQ(info.inertial.yawSum.load(), 0);

  info.mode.cartState.store(CartState::VTM);
  info.box.odoSum.store(10);
  info.vision.vtmInvalidTime.store(300);
  info.settings.vision_pipe_log.store(true);
  fifo->handlePerson("-4,1500,0,0,0,700,1,0\n");
  EXPECT_EQ(info.vision.vtmAngle.load(), -4);
  EXPECT_EQ(info.vision.vtmDist.load(), 1500);
  EXPECT_EQ(info.vision.vtmForbiddenDist.load(), 700);
  EXPECT_EQ(info.vision.vtmInvalidTime.load(), 0);
  EXPECT_EQ(info.box.odoSum.load(), 0);
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "VTM Info:-4 1500 700"));
  EXPECT_TRUE(log.second->contains("vision person buffer:-4,1500,0,0,0,700,1,0"));
}

// A no-new-frame message (the camera fault distance) carries 0 for the bearing it does not
// have: the newest measured bearing stays for the control loop to dead-reckon from, from an
// older message of the same poll or else as stored; everything else is the newest message's,
// and it counts as one message.
TEST_F(FifoFixture, ANoNewFrameMessageKeepsTheLastBearing) {
  Config c = *config->get();
  c.VTK.visionFaultValue = 65534;
  config->set(std::make_shared<const Config>(c));
  info.mode.cartState.store(CartState::VTK);
  fifo->handlePerson("16,1900,0,30,1,0,1,0\n");
  ASSERT_EQ(info.vision.vtkAngle.load(), 16);
  const uint8_t fresh = info.vision.vtkFresh.load();
  fifo->handlePerson("0,65534,0,0,0,0,2,0\n");
  EXPECT_EQ(info.vision.vtkAngle.load(), 16);
  EXPECT_EQ(info.vision.vtkDist.load(), 65534);
  EXPECT_EQ(info.vision.vtkSsim.load(), 2);
  EXPECT_EQ(info.vision.vtkFresh.load(), static_cast<uint8_t>(fresh + 1));
  fifo->handlePerson("0,65535,0,0,0,0,1,0\n");  // lost: its bearing 0 is taken
  EXPECT_EQ(info.vision.vtkAngle.load(), 0);
  fifo->handlePerson("-12,1500,0,30,1,0,1,0\n");
  EXPECT_EQ(info.vision.vtkAngle.load(), -12);
  // The person changes sides in a poll whose newest message is a no-new-frame one.
  info.settings.vision_pipe_log.store(true);
  fifo->handlePerson("-11,1500,0,30,1,0,1,0\n14,1600,0,30,1,0,1,0\n0,65534,0,0,0,0,1,0\n0,65534,0,0,0,0,2,0\n");
  EXPECT_EQ(info.vision.vtkAngle.load(), 14);
  EXPECT_EQ(info.vision.vtkSsim.load(), 2);
  EXPECT_EQ(info.vision.vtkFresh.load(), static_cast<uint8_t>(fresh + 4));
  EXPECT_EQ(log.second->matching("]:14 65534 0 | ").size(), 1u);  // "VTK Info" logs the bearing kept
}

// In march the newest message of a poll is stored as it is, a no-new-frame one too: its
// distance lies beyond the march loop's stop distance, so the cart stops rather than drive on
// blind (the loop's side: person_to_wheels_test.cpp).
TEST_F(FifoFixture, InMarchTheNewestMessageIsStored) {
  Config c = *config->get();
  c.VTK.visionFaultValue = 65534;
  config->set(std::make_shared<const Config>(c));
  info.mode.cartState.store(CartState::VTM);
  fifo->handlePerson("-7,2100,0,30,1,800,1,0\n");
  info.vision.vtmInvalidTime.store(300);
  info.box.odoSum.store(10);
  fifo->handlePerson("9,1800,0,30,1,600,1,0\n0,65534,0,0,0,0,2,0\n");
  EXPECT_EQ(info.vision.vtmAngle.load(), 0);
  EXPECT_EQ(info.vision.vtmDist.load(), 65534);
  EXPECT_EQ(info.vision.vtmForbiddenDist.load(), 0);
  EXPECT_EQ(info.vision.vtmInvalidTime.load(), 0);
  EXPECT_EQ(info.box.odoSum.load(), 0);
  fifo->handlePerson("0,65535,0,0,0,65535,1,0\n");
  EXPECT_EQ(info.vision.vtmDist.load(), 65535);
}

// Wheel targets outside the box's 16-bit range, or not whole numbers, are refused on the line
// FIFO and on the command FIFO alike: the targets stay as they were (before, 70000 was sent as
// 4464 and 65535 paired with anything else as -1). The motor-release pair still releases.
TEST_F(FifoFixture, WheelTargetsOutsideTheBoxsRangeAreRefused) {
  info.mode.cartState.store(CartState::VTR);
  const std::vector<const char*> refused = {"LR:70000,-70000", "LR:32768,0",    "LR:0,-32769", "LR:65535,0",
                                            "LR:65535,-1",     "LR:70000,x",    "LR:1.5,2",    "LR:NaN,0",
                                            "LR:0,1e309",      "LR:99999999999999999999,1"};
  for (const bool line : {true, false}) {
    for (const char* text : refused) {
      info.wheels.wheelTargetLeft.store(7);
      info.wheels.wheelTargetRight.store(8);
      clear_bits(info.wheels.driveFlags, DriveBit::MotorRelease);
      if (line) {
        fifo->handleLine(text + "\n"s);
      } else {
        fifo->handleCommand(text);
      }
      EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 7) << text << (line ? " (line)" : " (command)");
      EXPECT_EQ(info.wheels.wheelTargetRight.load(), 8) << text << (line ? " (line)" : " (command)");
      EXPECT_FALSE(has_bits(info.wheels.driveFlags, DriveBit::MotorRelease)) << text;
    }
    if (line) {
      fifo->handleLine(std::string(protocol::kMotorReleaseText) + "\n");
    } else {
      fifo->handleCommand(protocol::kMotorReleaseText);
    }
    EXPECT_TRUE(has_bits(info.wheels.driveFlags, DriveBit::MotorRelease));
    EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 0);
  }
  // Each reader told its run of refusals once, as a warning.
  EXPECT_EQ(log.second->matching("vision line pipe: dropping bytes that are no message").size(), 1u);
  EXPECT_EQ(log.second->matching("input pipe LR: dropping bytes that are no message").size(), 1u);
  EXPECT_TRUE(log.second->contains(spdlog::level::warn, "vision line pipe: dropping bytes that are no message, 15 in this poll"));
}

// Bytes a reader cannot use are told once a run, not once a poll: a warning when the run
// starts, its count once a second went by without any, and a new warning for the next run.
TEST_F(FifoFixture, UnusableBytesAreToldOnceARun) {
  info.mode.cartState.store(CartState::VTK);
  const std::string warning = "vision person pipe: dropping bytes that are no message";
  for (int i = 0; i < 10; ++i) {
    fifo->handlePerson("720,1200,0,30,2,800,1,0\n" + std::string(300, 'x') + "\n");
    fifo->handlePerson("5,1200,0,30,2,800,1,0\n");  // good messages between do not end the run
    clock.advance(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(log.second->matching(warning).size(), 1u);
  EXPECT_EQ(log.second->matching(warning)[0].level, spdlog::level::warn);
  EXPECT_TRUE(log.second->contains(warning + ", 323 in this poll"));
  clock.advance(std::chrono::seconds(1));
  fifo->handlePerson("5,1300,0,30,2,800,1,0\n");
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "vision person pipe: 3230 bytes that were no message dropped"));
  fifo->handlePerson("x\n");
  EXPECT_EQ(log.second->matching(warning).size(), 2u);
  EXPECT_EQ(info.vision.vtkDist.load(), 1300);
}

TEST_F(FifoFixture, FaultReports) {
  struct Row {
    const char* text;
    bool window;
    uint16_t want;
  };
  const std::vector<Row> rows = {
      {"0000001000", false, 8},
      {"0000001000", true, 0},
      {"00000000", false, 0xFFFF},  // eight bytes: not read (value stays)
      {"0000000000", false, 0},
      {"x000000001", false, 0},
      {"0000000011x", false, 3},
      {"11111111111111111111111", false, 0xFDFF},  // the first 20, low 16; bit 9 not yet
  };
  for (const auto& r : rows) {
    info.vision.visionFault.store(0xFFFF);
    put_bits(info.mode.stateFlags, StateBit::ClearVisionFault, r.window);
    fifo->handleFault(r.text);
    EXPECT_EQ(info.vision.visionFault.load(), r.want) << r.text;
  }
}

TEST_F(FifoFixture, Bit9CountsFromTheFifthReportInARow) {
  const char* bit9 = "1000000001";  // bits 9 and 0
  std::vector<uint16_t> seen;
  for (int i = 0; i < 6; ++i) {
    fifo->handleFault(bit9);
    seen.push_back(info.vision.visionFault.load());
  }
  EXPECT_EQ(seen, (std::vector<uint16_t>{1, 1, 1, 1, 0x201, 0x201}));
  fifo->handleFault("0000000001");
  fifo->handleFault(bit9);
  EXPECT_EQ(info.vision.visionFault.load(), 1);
  // The window stores 0 but keeps the count.
  fifo->handleFault(bit9);
  set_bits(info.mode.stateFlags, StateBit::ClearVisionFault);
  fifo->handleFault(bit9);
  EXPECT_EQ(info.vision.visionFault.load(), 0);
  clear_bits(info.mode.stateFlags, StateBit::ClearVisionFault);
  fifo->handleFault(bit9);  // third and fourth in the count
  fifo->handleFault(bit9);
  EXPECT_EQ(info.vision.visionFault.load(), 1);
  fifo->handleFault(bit9);
  EXPECT_EQ(info.vision.visionFault.load(), 0x201);
}

TEST_F(FifoFixture, VisionReadyAfterTheInitFaultClearsAndTheCarrumIsReady) {
  fifo->handleFault("0010000000");  // vision init fault
  EXPECT_FALSE(log.second->contains("vision init ok"));
  fifo->handleFault("0000000000");
  EXPECT_TRUE(log.second->contains("vision init ok"));
  EXPECT_FALSE(flags->visionReady.load());
  set_bits(info.mode.stateFlags, StateBit::CarrumReady);
  fifo->handleFault("0000000000");
  EXPECT_TRUE(flags->visionReady.load());
  EXPECT_TRUE(log.second->contains("X3 init ok"));
  fifo->handleFault("0000000000");
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"beep 1 2"}));
}

TEST_F(FifoFixture, ModeDigitsAndTheCartStatusLineGoThroughTheFifos) {
  fifo->createPipe(false);
  info.settings.tx_log.store(true);
  for (int i = 0; i < 12; ++i) fifo->sendRollhubState("2");
  EXPECT_EQ(drain("vision_mode"), "2222222222");
  EXPECT_EQ(log.second->matching("sendRollhubState:2").size(), 10u);
  info.vision.visionCartState.store(3);
  info.box.odo.store(1234);
  fifo->sendRollhubVisionInfo();
  EXPECT_EQ(drain("cart_status"), "3,0,0,0,0,0,0,1234,0\r\n");
  EXPECT_TRUE(log.second->contains("sendRollhubVisionInfo:3,0,0,0,0,0,0,1234,0\r\n"));
}

TEST_F(FifoFixture, AFullFifoDropsMessagesWithoutBlocking) {
  fifo->createPipe(false);
  // Nobody reads the cart status FIFO: fill it far past its capacity.
  for (int i = 0; i < 5000; ++i) fifo->sendRollhubVisionInfo();
  const auto errors = log.second->matching("sendRollhubVisionInfo error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, spdlog::level::err);
}

TEST_F(FifoFixture, WithoutTheVisionModeFifoDigitsAreCountedButNotWritten) {
  fifo->sendRollhubState("0");
  EXPECT_EQ(flags->modeDigitCount.load(), 1);
  EXPECT_TRUE(log.second->lines().empty());
}

TEST_F(FifoFixture, ReadersServeTheirFifos) {
  fifo->createPipe(true);
  info.mode.cartState.store(CartState::SB);
  auto put = [&](const char* name, const std::string& text) {
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  };
  put("in", "ModeChange:MR");
  ASSERT_TRUE(testkit::wait_until([&] { return info.mode.nextCartState.load() == CartState::MR; }));
  put("fault", "0000000100");
  ASSERT_TRUE(testkit::wait_until([&] { return info.vision.visionFault.load() == 4; }));
  info.mode.cartState.store(CartState::VTK);
  put("person", "9,1500,0,20,1,700,1,0\n");
  ASSERT_TRUE(testkit::wait_until([&] { return info.vision.vtkDist.load() == 1500; }));
  info.mode.cartState.store(CartState::VTR);
  put("line", "LR:40,41\n");
  ASSERT_TRUE(testkit::wait_until([&] { return info.wheels.wheelTargetRight.load() == 41; }));
  for (const char* name : {"enter readInputPipeSlot", "enter readVisionPersonPipeThread",
                           "enter readVisionLinePipeThread", "enter readVisionErrorStatePipeThread"})
    EXPECT_TRUE(log.second->contains(name)) << name;
  fifo->stop();
}

// Junk a test writes into a FIFO: bytes of every kind (NULs, line ends, separators, digits),
// the same every run.
std::string junk(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// Writes all of `text` into a FIFO opened without blocking, waiting for room while the reader
// drains it; false when `stop` is set first, or when no room came for a minute.
bool writeAll(int fd, std::string_view text, const std::atomic<bool>& stop) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!text.empty()) {
    if (stop.load() || std::chrono::steady_clock::now() > giveUp) return false;
    const ssize_t n = ::write(fd, text.data(), std::min<size_t>(text.size(), 4096));
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return false;
    } else {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
  }
  return true;
}

// The bytes the backlog warnings of `path` say were dropped, summed.
uint64_t droppedBytes(testkit::CaptureSink& sink, const std::string& path) {
  const std::string head = "fifo " + path + " backlog: ";
  uint64_t sum = 0;
  for (const auto& line : sink.matching(head)) {
    EXPECT_EQ(line.level, spdlog::level::warn);
    sum += std::stoull(line.text.substr(line.text.find(head) + head.size()));
  }
  return sum;
}

// Junk and commands run together in the command FIFO. One poll takes every command in it, in
// order, with junk or another command right before it; the next poll, finding no
// backlog, says once how many bytes the burst dropped. A poll of one read's size or less
// takes its commands by the same rule and drops without a warning.
TEST_F(FifoFixture, ACommandBacklogIsGoneInOnePollAndEachCommandInItIsTaken) {
  fifo->createPipe(false);
  const std::string path = (dir / "in").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  info.mode.cartState.store(CartState::VTR);
  for (const std::string& w : {junk(30000, 1), "Beep:2,1"s, ":LR:10,20"s, "ModeChange:MR"s})
    ASSERT_TRUE(writeAll(fd, w, stop));
  fifo->poll(FifoSide::Command);
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"beep 2 1"}));
  EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 10);
  EXPECT_EQ(info.wheels.wheelTargetRight.load(), 20);
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::MR);
  EXPECT_EQ(droppedBytes(*log.second, path), 0u);  // the burst may go on
  fifo->poll(FifoSide::Command);
  EXPECT_EQ(log.second->matching(" backlog: ").size(), 1u);
  EXPECT_EQ(droppedBytes(*log.second, path), 30000u);

  // A burst over two polls is told once, at its end.
  log.second->clear();
  ASSERT_TRUE(writeAll(fd, junk(40000, 3), stop));
  fifo->poll(FifoSide::Command);
  ASSERT_TRUE(writeAll(fd, junk(40000, 4) + "ModeChange:SB", stop));
  fifo->poll(FifoSide::Command);
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::SB);
  fifo->poll(FifoSide::Command);
  fifo->poll(FifoSide::Command);
  EXPECT_EQ(log.second->matching(" backlog: ").size(), 1u);
  EXPECT_EQ(droppedBytes(*log.second, path), 80000u);

  calls.log.clear();
  ASSERT_TRUE(writeAll(fd, "ModeChange:VTR\nBeep:2,1", stop));
  fifo->poll(FifoSide::Command);
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::VTR);
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"beep 2 1"}));
  EXPECT_EQ(log.second->matching(" backlog: ").size(), 1u);
  ::close(fd);
}

// What one poll of the command FIFO carries out, one write each, the same rule for any number
// of bytes: sixteen beeps in 128 bytes and seventeen in 136 are one beep alike (the beep and
// the other commands that act at once count once a poll, so a burst cannot flood the box);
// mode commands all count, in order; "update" starts a step only as a whole token, never
// from the end of junk. Past one read's size, the dropped bytes are told at the burst's end.
TEST_F(FifoFixture, OneRuleForEveryPollSize) {
  fifo->createPipe(false);
  const std::string path = (dir / "in").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  auto times = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  struct Row {
    std::string bytes;
    CartState wantNext;  // nextCartState after (starts at 0)
    std::vector<std::string> wantCalls;
    uint64_t repeats;   // repeated commands skipped
    uint64_t dropped;   // bytes the backlog warning tells (polls of more than 128 bytes)
  };
  const std::vector<Row> rows = {
      {times("Beep:1,1", 16), CartState::None, {"beep 1 1"}, 15, 0},
      {times("Beep:1,1", 17), CartState::None, {"beep 1 1"}, 16, 0},
      {times("Beep:1,1", 40), CartState::None, {"beep 1 1"}, 39, 0},
      // The first beep of a poll counts, whatever the numbers of the others.
      {"Beep:2,1Beep:1,1\nBeep:2,2", CartState::None, {"beep 2 1"}, 2, 0},
      // Exactly one read's size is no backlog: what it drops goes untold; one byte more is,
      // and what it drops is told.
      {std::string(114, 'x') + ":ModeChange:SB", CartState::SB, {}, 0, 0},
      {std::string(115, 'x') + ":ModeChange:SB", CartState::SB, {}, 0, 116},
      // A command runs at most one read's size.
      {"ModeChange:SB:" + std::string(115, 'x'), CartState::SB, {}, 0, 1},
      {"ModeChange:SB\nBeep:2,1", CartState::SB, {"beep 2 1"}, 0, 0},
      {"ModeChange:SBModeChange:MR", CartState::MR, {}, 0, 0},
      {"ModeChange:MRBeep:2,1ModeChange:SBBeep:2,1", CartState::SB, {"beep 2 1"}, 1, 0},
      {"junk:ModeChange:MR", CartState::MR, {}, 0, 0},
      // A firmware update step: only as a whole token.
      {"xyzupdate:Carrum", CartState::None, {}, 0, 0},
      {std::string(200, 'q') + "update:Carrum", CartState::None, {}, 0, 213},
      {"Beep:2,1update:Carrum", CartState::None, {"beep 2 1"}, 0, 0},
      {"junk:update:Carrum", CartState::Update, {"readyToBurn"}, 0, 0},
  };
  for (const auto& r : rows) {
    info.mode.cartState.store(CartState::SB);
    info.mode.nextCartState.store(CartState::None);
    clear_bits(info.mode.stateFlags, StateBit::Burning);
    calls.log.clear();
    log.second->clear();
    ASSERT_EQ(::write(fd, r.bytes.data(), r.bytes.size()), static_cast<ssize_t>(r.bytes.size()));
    fifo->poll(FifoSide::Command);
    EXPECT_EQ(info.mode.nextCartState.load(), r.wantNext) << r.bytes;
    EXPECT_EQ(calls.get(), r.wantCalls) << r.bytes;
    EXPECT_EQ(has_bits(info.mode.stateFlags, StateBit::Burning), r.wantNext == CartState::Update) << r.bytes;
    // Repeats are told once when they start and counted when they end; the backlog's dropped
    // bytes at the first poll without one.
    const auto skipped = log.second->matching("input pipe: commands repeated in one poll are carried out once");
    EXPECT_EQ(skipped.size(), r.repeats ? 1u : 0u) << r.bytes;
    if (r.repeats && !skipped.empty()) {
      EXPECT_EQ(skipped[0].level, spdlog::level::warn);
      EXPECT_NE(skipped[0].text.find(fmt::format(", {} repeats skipped", r.repeats)), std::string::npos) << r.bytes;
    }
    fifo->poll(FifoSide::Command);
    clock.advance(std::chrono::seconds(2));
    fifo->poll(FifoSide::Command);
    EXPECT_EQ(log.second->contains(fmt::format("input pipe: {} repeated commands skipped", r.repeats)), r.repeats != 0)
        << r.bytes;
    EXPECT_EQ(droppedBytes(*log.second, path), r.dropped) << r.bytes;
    EXPECT_EQ(log.second->matching(" backlog: ").size(), r.dropped ? 1u : 0u) << r.bytes;
  }
  ::close(fd);
}

// A FIFO enlarged past the per-poll bound (F_SETPIPE_SZ, as a peer may do) and filled: one
// poll takes exactly the bound, 256 KiB, from each reader's FIFO and the rest waits for the
// next.
TEST_F(FifoFixture, APollTakesAtMostTheDrainBound) {
  fifo->createPipe(false);
  constexpr std::size_t kBound = 256 * 1024;
  constexpr std::size_t kMore = 1000;
  for (const auto& [name, pipe] : std::vector<std::pair<const char*, FifoSide::Pipe>>{
           {"in", FifoSide::Command}, {"person", FifoSide::Person}, {"line", FifoSide::Line}, {"fault", FifoSide::Fault}}) {
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << name;
    if (::fcntl(fd, F_SETPIPE_SZ, 1 << 20) < static_cast<int>(kBound + kMore)) {
      ::close(fd);
      GTEST_SKIP() << "cannot enlarge a FIFO to 1 MiB: " << std::strerror(errno);
    }
    const std::string bytes(kBound + kMore, 'x');
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())) << name;
    fifo->poll(pipe);
    int waiting = -1;
    ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0) << name;
    EXPECT_EQ(waiting, static_cast<int>(kMore)) << name;
    fifo->poll(pipe);
    ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0) << name;
    EXPECT_EQ(waiting, 0) << name;
    ::close(fd);
  }
}

// A poll stopped by that bound ends anywhere, not where a write ended: a person line cut
// there is not taken (its start reads as a message with a forbidden-zone distance of 80), the
// newest whole one before it is; the next poll completes it.
TEST_F(FifoFixture, APersonLineCutAtTheDrainBoundWaitsForItsRest) {
  fifo->createPipe(false);
  constexpr std::size_t kBound = 256 * 1024;
  const int fd = ::open((dir / "person").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  if (::fcntl(fd, F_SETPIPE_SZ, 1 << 20) < static_cast<int>(2 * kBound)) {
    ::close(fd);
    GTEST_SKIP() << "cannot enlarge a FIFO to 1 MiB: " << std::strerror(errno);
  }
  const std::string last = "5,1200,1100,30,2,800,1,0\n";
  constexpr std::size_t kCut = 19;  // "5,1200,1100,30,2,80"
  const std::string before = "0,1000,0,30,1,0,1,0\n";
  std::string bytes;
  const std::size_t lines = (kBound - kCut) / before.size() - 1;
  bytes += std::string(kBound - kCut - lines * before.size() - 1, 'y') + "\n";
  for (std::size_t i = 0; i < lines; ++i) bytes += before;
  ASSERT_EQ(bytes.size() + kCut, kBound);
  bytes += last;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  info.mode.cartState.store(CartState::VTK);
  const uint8_t fresh = info.vision.vtkFresh.load();
  fifo->poll(FifoSide::Person);
  EXPECT_EQ(info.vision.vtkFresh.load(), static_cast<uint8_t>(fresh + 1));
  EXPECT_EQ(info.vision.vtkDist.load(), 1000);
  EXPECT_EQ(info.vision.vtkForbiddenDist.load(), 0);
  fifo->poll(FifoSide::Person);
  EXPECT_EQ(info.vision.vtkFresh.load(), static_cast<uint8_t>(fresh + 2));
  EXPECT_EQ(info.vision.vtkDist.load(), 1200);
  EXPECT_EQ(info.vision.vtkForbiddenDist.load(), 800);
  ::close(fd);
}

// The command reader at the same bound: a poll stopped there may end inside a command, or
// inside its word. What may go on waits for the next poll, which completes it, so every
// command is carried out whole, wherever the bound cuts it: here a mode command and a beep,
// written as a peer writes them (one a write, no line end) right after junk, with the bound
// at each point inside them. The junk, and only the junk, is told as dropped.
TEST_F(FifoFixture, ACommandCutAtTheDrainBoundWaitsForItsRest) {
  fifo->createPipe(false);
  constexpr std::size_t kBound = 256 * 1024;
  const std::string path = (dir / "in").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  if (::fcntl(fd, F_SETPIPE_SZ, 1 << 20) < static_cast<int>(kBound + 1000)) {
    ::close(fd);
    GTEST_SKIP() << "cannot enlarge a FIFO to 1 MiB: " << std::strerror(errno);
  }
  const std::vector<std::string> writes = {"ModeChange:MR", "Beep:12,34"};
  const std::size_t length = writes[0].size() + writes[1].size();
  for (std::size_t cut = 1; cut < length; ++cut) {
    SCOPED_TRACE("the bound after " + (writes[0] + writes[1]).substr(0, cut));
    info.mode.cartState.store(CartState::SB);
    info.mode.nextCartState.store(CartState::None);
    calls.log.clear();
    log.second->clear();
    const std::string junk(kBound - cut, 'x');
    for (const auto& w : {junk, writes[0], writes[1]})
      ASSERT_EQ(::write(fd, w.data(), w.size()), static_cast<ssize_t>(w.size()));
    fifo->poll(FifoSide::Command);
    int waiting = -1;
    ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
    ASSERT_EQ(waiting, static_cast<int>(length - cut));  // the bound fell there
    for (int i = 0; i < 3; ++i) fifo->poll(FifoSide::Command);
    EXPECT_EQ(info.mode.nextCartState.load(), CartState::MR);
    EXPECT_EQ(calls.get(), (std::vector<std::string>{"beep 12 34"}));
    EXPECT_EQ(log.second->matching(" backlog: ").size(), 1u);
    EXPECT_EQ(droppedBytes(*log.second, path), junk.size());
  }
  // The FIFO replaced before the poll that cut: the rest of the command is lost with the old
  // FIFO, so the start of it is not read with the new one's bytes.
  calls.log.clear();
  const std::string cut = std::string(kBound - 9, 'x') + "Beep:12,3";
  ASSERT_EQ(::write(fd, cut.data(), cut.size()), static_cast<ssize_t>(cut.size()));
  ASSERT_EQ(::write(fd, "4", 1), 1);
  ASSERT_EQ(::mkfifo((dir / "in.new").c_str(), 0600), 0);
  std::filesystem::rename(dir / "in.new", path);
  clock.advance(std::chrono::seconds(2));
  fifo->poll(FifoSide::Command);
  ASSERT_TRUE(log.second->contains(spdlog::level::warn, "FIFO " + path + " was replaced: the FIFO now there is used"));
  const int fresh = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fresh, 0);
  ASSERT_EQ(::write(fresh, "Beep:1,1", 8), 8);
  ::close(fresh);
  fifo->poll(FifoSide::Command);
  EXPECT_EQ(calls.get(), (std::vector<std::string>{"beep 1 1"}));
  ::close(fd);
}

// Junk in the fault FIFO is no report: it no longer clears the fault bits, and the newest real
// report behind it counts at once.
TEST_F(FifoFixture, AFaultBacklogLeavesTheNewestRealReport) {
  fifo->createPipe(false);
  const std::string path = (dir / "fault").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<bool> stop{false};
  ASSERT_TRUE(writeAll(fd, "00000001000", stop));
  fifo->poll(FifoSide::Fault);
  ASSERT_EQ(info.vision.visionFault.load(), 8);
  ASSERT_TRUE(writeAll(fd, junk(30000, 5), stop));
  fifo->poll(FifoSide::Fault);
  EXPECT_EQ(info.vision.visionFault.load(), 8);
  for (const std::string& w : {junk(100, 6), "00000000001"s, "00000000100"s, junk(50, 7)})
    ASSERT_TRUE(writeAll(fd, w, stop));
  fifo->poll(FifoSide::Fault);
  EXPECT_EQ(info.vision.visionFault.load(), 4);
  fifo->poll(FifoSide::Fault);
  EXPECT_EQ(log.second->matching(" backlog: ").size(), 1u);
  EXPECT_EQ(droppedBytes(*log.second, path), 30000u + 100 + 11 + 50);
  ::close(fd);
}

// The running readers after a mebibyte of junk, written as fast as they take it: the message
// written next takes effect, and the warnings account for every junk byte.
TEST_F(FifoFixture, AfterAMebibyteOfJunkTheNextMessageTakesEffect) {
  info.mode.cartState.store(CartState::SB);
  fifo->createPipe(true);
  struct Row {
    const char* name;
    std::string message;
    std::function<bool()> tookEffect;
  };
  const std::vector<Row> rows = {
      {"in", "ModeChange:MR", [&] { return info.mode.nextCartState.load() == CartState::MR; }},
      {"fault", "00000000100", [&] { return info.vision.visionFault.load() == 4; }},
  };
  constexpr size_t kJunk = 1 << 20;
  for (const auto& r : rows) {
    const std::string path = (dir / r.name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << r.name;
    std::atomic<bool> stop{false};
    std::atomic<bool> written{false};
    std::thread writer([&] { written.store(writeAll(fd, junk(kJunk, 8), stop) && writeAll(fd, r.message, stop)); });
    const bool effect = testkit::wait_until(r.tookEffect, std::chrono::seconds(60));
    stop.store(true);
    writer.join();
    ::close(fd);
    ASSERT_TRUE(effect) << r.name;
    EXPECT_TRUE(written.load()) << r.name;
    EXPECT_TRUE(testkit::wait_until([&] { return droppedBytes(*log.second, path) >= kJunk; })) << r.name;
    EXPECT_EQ(droppedBytes(*log.second, path), kJunk) << r.name;
  }
  fifo->stop();
}

// A FIFO deleted under a running reader (a /tmp cleaner), or replaced by another one: the
// reader's next look at its path, at most once a second, makes it again as at start-up (or
// takes the new one), logs it once, and a message written at the path takes effect. Anything
// else put at the path is left alone and said once; the FIFO held stays open.
TEST_F(FifoFixture, AReaderWhoseFifoIsDeletedOrReplacedMakesItAgainAndReadsIt) {
  fifo->createPipe(false);
  info.mode.cartState.store(CartState::VTR);
  info.settings.vision_pipe_log.store(true);
  struct Row {
    FifoSide::Pipe pipe;
    const char* name;
    std::function<std::string(int)> message;  // the i-th message
    std::function<bool(int)> tookEffect;
  };
  const std::vector<Row> rows = {
      {FifoSide::Command, "in", [](int i) { return fmt::format("Beep:{},1", i); },
       [&](int i) { return calls.get().back() == fmt::format("beep {} 1", i); }},
      {FifoSide::Person, "person", [](int i) { return fmt::format("{},1500,0,20,1,700,1,0\n", i); },
       [&](int i) { return log.second->contains(fmt::format("vision person buffer:{},1500,0,20,1,700,1,0", i)); }},
      {FifoSide::Line, "line", [](int i) { return fmt::format("LR:{},41\n", i); },
       [&](int i) { return info.wheels.wheelTargetLeft.load() == i; }},
      {FifoSide::Fault, "fault", [](int i) { return fmt::format("{:011b}", i); },
       [&](int i) { return info.vision.visionFault.load() == i; }},
  };
  for (const auto& r : rows) {
    const auto path = dir / r.name;
    auto put = [&](int i) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
      ASSERT_GE(fd, 0) << r.name;
      const std::string text = r.message(i);
      ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    };
    const std::string gone = "FIFO " + path.string() + " was gone: made again and reopened";
    const std::string replaced = "FIFO " + path.string() + " was replaced: the FIFO now there is used";

    fifo->poll(r.pipe);  // its first look
    ASSERT_TRUE(std::filesystem::remove(path));
    fifo->poll(r.pipe);  // within the second since: not looked at yet
    EXPECT_FALSE(std::filesystem::exists(path)) << r.name;
    clock.advance(std::chrono::seconds(1));
    fifo->poll(r.pipe);
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << r.name;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << r.name;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << r.name;
    put(2);
    fifo->poll(r.pipe);
    EXPECT_TRUE(r.tookEffect(2)) << r.name;
    EXPECT_EQ(log.second->matching(gone).size(), 1u) << r.name;
    EXPECT_EQ(log.second->matching(gone)[0].level, spdlog::level::warn);

    // Someone else made a FIFO of their own there.
    ASSERT_TRUE(std::filesystem::remove(path));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    clock.advance(std::chrono::seconds(1));
    fifo->poll(r.pipe);
    put(3);
    fifo->poll(r.pipe);
    EXPECT_TRUE(r.tookEffect(3)) << r.name;
    EXPECT_EQ(log.second->matching(replaced).size(), 1u) << r.name;

    // A plain file: never reused; said once over several looks.
    ASSERT_TRUE(std::filesystem::remove(path));
    testkit::write_file(path, "someone's file");
    for (int i = 0; i < 3; ++i) {
      clock.advance(std::chrono::seconds(1));
      fifo->poll(r.pipe);
    }
    EXPECT_EQ(testkit::read_file(path), "someone's file") << r.name;
    EXPECT_EQ(log.second->matching("FIFO " + path.string() + " refused: a regular file is there").size(), 1u) << r.name;
    // Once it is gone, the FIFO is made again.
    ASSERT_TRUE(std::filesystem::remove(path));
    clock.advance(std::chrono::seconds(1));
    fifo->poll(r.pipe);
    put(4);
    fifo->poll(r.pipe);
    EXPECT_TRUE(r.tookEffect(4)) << r.name;
    EXPECT_EQ(log.second->matching(gone).size(), 2u) << r.name;
  }
}

// rollhub's two writers follow their path at their next write: a FIFO deleted or replaced
// gets the message that comes next.
TEST_F(FifoFixture, AWriterWhoseFifoIsDeletedOrReplacedWritesToTheOneNowThere) {
  fifo->createPipe(false);
  info.box.odo.store(7);
  for (const char* name : {"cart_status", "vision_mode"}) {
    const auto path = dir / name;
    auto send = [&] {
      if (name == "vision_mode"s) {
        flags->modeDigitCount.store(0);
        fifo->sendRollhubState("3");
      } else {
        fifo->sendRollhubVisionInfo();
      }
    };
    const std::string want = name == "vision_mode"s ? "3" : "0,0,0,0,0,0,0,7,0\r\n";
    ASSERT_TRUE(std::filesystem::remove(path));
    send();
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
    EXPECT_EQ(st.st_mode & 0777, 0660u) << name;
    EXPECT_EQ(drain(name), want) << name;
    EXPECT_TRUE(log.second->contains(spdlog::level::warn, "FIFO " + path.string() + " was gone: made again and reopened"));

    ASSERT_TRUE(std::filesystem::remove(path));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    send();
    char buf[64];
    const ssize_t n = ::read(reader, buf, sizeof buf);
    ::close(reader);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), want) << name;
    EXPECT_TRUE(log.second->contains("FIFO " + path.string() + " was replaced: the FIFO now there is used"));
  }
}

// The person and line FIFOs hold a backlog before their readers start: junk without a line
// end, whole messages, and the start of one more. The first poll takes all of it and acts on
// the newest complete message alone; the cut one completes with the next write.
TEST_F(FifoFixture, ABacklogDrainsInOnePollAndTheNewestCompleteMessageCounts) {
  ASSERT_TRUE(fifo->checkPipe((dir / "person").string()));
  ASSERT_TRUE(fifo->checkPipe((dir / "line").string()));
  // Our own read-write ends keep the backlog in the FIFOs until rollhub opens them.
  const int person = ::open((dir / "person").c_str(), O_RDWR | O_NONBLOCK);
  const int line = ::open((dir / "line").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(person, 0);
  ASSERT_GE(line, 0);
  auto put = [](int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  put(person, std::string(32 * 1024, '7'));  // junk: its line ends with the first message
  put(line, std::string(32 * 1024, '7'));
  for (int i = 0; i < 300; ++i) {
    put(person, fmt::format("{},{},0,30,1,0,1,0\n", i % 2 ? 9 : -9, 1000 + i));
    put(line, fmt::format("LR:{},{}\n", i, -i));
  }
  put(person, "-20,25");
  put(line, "LR:5");
  info.mode.cartState.store(CartState::VTK);
  info.settings.vision_pipe_log.store(true);
  fifo->createPipe(true);
  ASSERT_TRUE(testkit::wait_until([&] { return info.vision.vtkFresh.load() != 0; }));
  EXPECT_EQ(info.vision.vtkFresh.load(), 1);  // one poll, one position
  EXPECT_EQ(info.vision.vtkDist.load(), 1299);
  EXPECT_EQ(info.vision.vtkAngle.load(), 9);
  EXPECT_TRUE(log.second->contains("vision person buffer:9,1299,0,30,1,0,1,0"));
  EXPECT_FALSE(log.second->contains("vision person buffer:-20,25"));
  put(person, "00,0,40,1,0,1,0\n");
  ASSERT_TRUE(testkit::wait_until([&] { return info.vision.vtkFresh.load() == 2; }));
  EXPECT_EQ(info.vision.vtkDist.load(), 2500);
  EXPECT_EQ(info.vision.vtkAngle.load(), -20);
  EXPECT_EQ(info.vision.vtkWidth.load(), 40);

  // The line reader did the same outside route following; in it, the newest line counts.
  info.mode.cartState.store(CartState::VTR);
  put(line, ",6\nLR:8");
  ASSERT_TRUE(testkit::wait_until([&] { return info.wheels.wheelTargetLeft.load() == 5; }));
  EXPECT_EQ(info.wheels.wheelTargetRight.load(), 6);
  fifo->stop();
  ::close(person);
  ::close(line);
}

// A writer far faster than the reader's 50 ms polls: several messages wait at each poll, and
// rollhub still ends on the last one written, having stored only messages that were written.
TEST_F(FifoFixture, MessagesFasterThanThePollsLeaveTheNewestStored) {
  info.mode.cartState.store(CartState::VTK);
  fifo->createPipe(true);
  const int fd = ::open((dir / "person").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  std::atomic<bool> done{false};
  std::vector<uint16_t> seen;
  std::thread watcher([&] {
    while (!done.load()) {
      seen.push_back(info.vision.vtkDist.load());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const uint8_t fresh = info.vision.vtkFresh.load();
  for (int i = 0; i < 400; ++i) {
    const std::string text = fmt::format("{},{},0,30,1,0,1,0\n", i % 2 ? 9 : -9, 1000 + i);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool last = testkit::wait_until([&] { return info.vision.vtkDist.load() == 1399; });
  done.store(true);
  watcher.join();
  ::close(fd);
  EXPECT_TRUE(last);
  EXPECT_EQ(info.vision.vtkAngle.load(), 9);
  EXPECT_NE(info.vision.vtkFresh.load(), fresh);
  for (uint16_t d : seen) {
    if (d != 0) {
      EXPECT_TRUE(d >= 1000 && d <= 1399) << d;
    }
  }
  fifo->stop();
}

// Both forms of writer against the running readers on real FIFOs: each message one write,
// with a line end or with none (the writer of the protocol's first form). Every message is
// taken, also right after the writer switches from one form to the other.
TEST_F(FifoFixture, WritersWithAndWithoutLineEndsAreBothRead) {
  fifo->createPipe(true);
  const int person = ::open((dir / "person").c_str(), O_WRONLY | O_NONBLOCK);
  const int line = ::open((dir / "line").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(person, 0);
  ASSERT_GE(line, 0);
  auto put = [](int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  info.mode.cartState.store(CartState::VTK);
  int n = 0;
  for (const bool lineEnd : {false, true, false, true}) {
    for (int i = 0; i < 4; ++i, ++n) {
      const int angle = n % 2 ? 9 : -9, dist = 1000 + n;
      put(person, fmt::format("{},{},0,30,1,0,1,0{}", angle, dist, lineEnd ? "\n" : ""));
      ASSERT_TRUE(testkit::wait_until([&] { return info.vision.vtkDist.load() == dist; })) << n;
      EXPECT_EQ(info.vision.vtkAngle.load(), angle) << n;
    }
  }
  info.mode.cartState.store(CartState::VTR);
  for (const bool lineEnd : {false, true, false}) {
    for (int i = 0; i < 3; ++i, ++n) {
      put(line, fmt::format("LR:{},{}{}", n, -n, lineEnd ? "\n" : ""));
      ASSERT_TRUE(testkit::wait_until([&] { return info.wheels.wheelTargetLeft.load() == n; })) << n;
      EXPECT_EQ(info.wheels.wheelTargetRight.load(), -n) << n;
    }
  }
  // The vision's road commands, as its table holds them.
  put(line, std::string(protocol::kMotorReleaseText));
  ASSERT_TRUE(testkit::wait_until([&] { return has_bits(info.wheels.driveFlags, DriveBit::MotorRelease); }));
  EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 0);
  info.wheels.wheelTargetLeft.store(5);
  put(line, std::string(protocol::kStopText));
  ASSERT_TRUE(testkit::wait_until([&] { return !has_bits(info.wheels.driveFlags, DriveBit::MotorRelease); }));
  EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 0);
  EXPECT_FALSE(log.second->contains("dropping bytes"));
  fifo->stop();
  ::close(person);
  ::close(line);
}

// What arrives on a FIFO is anybody's bytes: the run log shows them escaped, one line each,
// never a terminal control sequence or a line break of the sender's making.
TEST_F(FifoFixture, ReceivedTextIsLoggedWithControlBytesEscaped) {
  fifo->createPipe(true);
  info.settings.vision_pipe_log.store(true);
  info.settings.LR_log.store(true);
  struct Row {
    const char* name;
    std::string text;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"in", "Beep:1,2\n\x1b[2J\x07\xff", "inputPipe buffer:Beep:1,2\\n\\x1b[2J\\x07\\xff"},
      {"person", "1,2\r\x1b]0;x\x07\n", "vision person buffer:1,2\\r\\x1b]0;x\\x07"},
      {"line", "LR:1,\x1b[1m2\t\n", "vision line buffer:LR:1,\\x1b[1m2\\t"},
      {"line", "LR:\x1b[31m\n", "bufferList[1]:\\x1b[31m"},
      {"fault", "0000000000\x1b[K\x7f", "vision error buffer [0][14]:0000000000\\x1b[K\\x7f | 0 0"},
  };
  for (const auto& r : rows) {
    const int fd = ::open((dir / r.name).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << r.name;
    ASSERT_EQ(::write(fd, r.text.data(), r.text.size()), static_cast<ssize_t>(r.text.size())) << r.name;
    ::close(fd);
    EXPECT_TRUE(testkit::wait_until([&] { return log.second->contains(r.logged); })) << r.logged;
  }
  fifo->stop();
  for (const auto& line : log.second->texts())
    for (unsigned char c : line) ASSERT_TRUE(c >= 0x20 && c != 0x7f) << line;
}

}  // namespace
}  // namespace rollhub
