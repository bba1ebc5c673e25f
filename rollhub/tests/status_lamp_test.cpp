/*
 * Drives the status lamp one pass at a time and compares the returned colours, the recorded pin
 * writes and the recorded commands. The flags are plain atomics in the fixture, so a test plays
 * the other parts of the program by setting them between passes. Most cases make two passes,
 * because a blinking colour differs from a steady one only on the second. One test runs the real
 * thread, and the last one starts real processes through SpawnRunner.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "rollhub/status_lamp.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using namespace rollhub;
using namespace rollhub::lamp;

namespace {

// The defaults are vision ready and settled, so modes and faults show on the first pass. The lamp
// holds pointers to these atomics and is declared after them, so it is destroyed first.
struct LampTest : testing::Test {
  std::atomic<bool> visionReady{true}, settled{true}, blink{false}, carrumUpdate{false},
      newUpdate{false}, restoreUpdate{false}, updateSuccess{false}, updateFail{false};
  testkit::TempDir dir;
  std::shared_ptr<platform::gpio::RecordingPins> pins = std::make_shared<platform::gpio::RecordingPins>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<testkit::CaptureSink> sink;
  LampPaths paths;
  std::unique_ptr<StatusLamp> lamp;
  LampPins pinNumbers;

  void SetUp() override {
    std::tie(logger, sink) = testkit::capture_logger("lamp");
    paths.resultMarker = (dir / "firmware_result").string();
    paths.updateVersions = (dir / "update" / "version.json").string();
    paths.releaseVersions = (dir / "versions.json").string();
    paths.restoreScript = (dir / "restore.sh").string();
    lamp = std::make_unique<StatusLamp>(
        LampFlags{&visionReady, &settled, &blink, &carrumUpdate, &newUpdate, &restoreUpdate,
                  &updateSuccess, &updateFail},
        pins, runner, logger, paths, false);
  }
  // The pin numbers are handed over on each pass, so a test can change them in between.
  LampLines pass(LampInputs in) { return lamp->pass(in, pinNumbers); }
  LampInputs mode(int32_t cartState) {
    LampInputs in;
    in.cartState = cartState;
    return in;
  }
};

}  // namespace

// With the phase cleared, a blinking mode gives its colour and then dark, while a steady one
// repeats. An ownFault of 8 is bit 3, which makes modes 4 and 5 steady. Modes 0, 10, 11 and 77
// have no case of their own and fall to white.
TEST_F(LampTest, ModeColours) {
  struct Case {
    int32_t mode;
    uint16_t ownFault;
    LampLines first, second;
  };
  const Case cases[] = {
      {1, 0, kYellow, kDark},  {2, 0, kBlue, kDark},      {4, 0, kGreen, kDark},
      {4, 8, kGreen, kGreen},  {5, 0, kMagenta, kDark},   {5, 8, kMagenta, kMagenta},
      {9, 0, kCyan, kCyan},    {0, 0, kWhite, kWhite},    {10, 0, kWhite, kWhite},
      {11, 0, kWhite, kWhite}, {77, 0, kWhite, kWhite},
  };
  for (const auto& c : cases) {
    blink = false;  // each mode entry clears the phase
    LampInputs in = mode(c.mode);
    in.ownFault = c.ownFault;
    EXPECT_EQ(pass(in), c.first) << c.mode << "/" << c.ownFault;
    EXPECT_EQ(pass(in), c.second) << c.mode << "/" << c.ownFault;
  }
  // Every pass writes R, G, B in this order.
  auto w = pins->writes();
  // The recorder keeps the writes of all passes, so the first three belong to the very first one.
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0].first, 31);
  EXPECT_EQ(w[1].first, 37);
  EXPECT_EQ(w[2].first, 36);
}

// Mode 1 lies underneath, so yellow means that no fault was picked. In the last row each value
// misses its mask: 0x02 & 0x61, 0x400 & 0x3FF and 0x30 & 0xCF are all 0. In the row before it,
// 0x404 holds bits 2 and 10, and bit 2 is tested first.
TEST_F(LampTest, FaultsOnceSettled) {
  struct Case {
    uint16_t ownFault, visionFault;
    uint32_t carrumStatus;
    LampLines first, second;
  };
  const Case cases[] = {
      {0x01, 0, 0, kRed, kRed},          // body flip
      {0x20, 0, 0, kRed, kRed},          // IMU init fail
      {0x40, 0, 0, kRed, kRed},          // vision image lock
      {0, 0x200, 0, kRed, kRed},         // any vision fault bit
      {0, 0, 0x80, kRed, kRed},          // motor over temperature
      {0, 0, 0x400, kRed, kDark},        // low battery blinks
      {0, 0, 0x404, kRed, kRed},         // a fault and a low battery: steady red
      {0x02, 0x400, 0x30, kYellow, kDark},  // not lamp faults: the mode shows
  };
  for (const auto& c : cases) {
    blink = false;
    LampInputs in = mode(1);
    in.ownFault = c.ownFault;
    in.visionFault = c.visionFault;
    in.carrumStatus = c.carrumStatus;
    EXPECT_EQ(pass(in), c.first) << c.ownFault << "/" << c.visionFault << "/" << c.carrumStatus;
    EXPECT_EQ(pass(in), c.second) << c.ownFault << "/" << c.visionFault << "/" << c.carrumStatus;
  }
}

// These faults would show red on a settled lamp, and mode 4 would show green; the vision check
// comes before both.
TEST_F(LampTest, WhiteUntilVisionReadyWhateverTheFaults) {
  visionReady = false;
  LampInputs in = mode(4);
  in.ownFault = 0x21;
  in.carrumStatus = 0x4CF;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(in), kWhite);
}

TEST_F(LampTest, AFaultShowsOnTheFifthPassAfterAModeChange) {
  settled = false;  // the mode loop cleared it
  // Starts as true so that the clearing on the fifth pass can be seen; steady cyan does not touch
  // the phase.
  blink = true;
  LampInputs in = mode(9);
  in.ownFault = 0x20;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(pass(in), kCyan) << i;
    EXPECT_FALSE(settled.load());
  }
  // The counter reaches 5000 and sets settled before the colour is chosen, so this same pass turns
  // red.
  EXPECT_EQ(pass(in), kRed);
  EXPECT_TRUE(settled.load());
  EXPECT_FALSE(blink.load());
  EXPECT_EQ(lamp->settleCounter(), 5000);
  // The counter is reset by the first pass that finds settled already set, not by the one that set
  // it.
  pass(in);
  EXPECT_EQ(lamp->settleCounter(), 0);
}

// The steps build on each other through the shared phase: white sets it, blue clears it, and the
// burn pattern therefore starts lit. Reordering them changes the expected colours.
TEST_F(LampTest, UpdatePatterns) {
  LampInputs in = mode(50);
  EXPECT_EQ(pass(in), kWhite);  // nothing going on yet
  carrumUpdate = true;
  EXPECT_EQ(pass(in), kWhite);  // white and blue in turn
  EXPECT_EQ(pass(in), kBlue);
  in.burnSuccess = true;
  EXPECT_EQ(pass(in), kBlue);
  EXPECT_EQ(pass(in), kDark);
  // burnSuccess is still set, so this also shows that a failure outranks the blue pattern.
  in.burnFail = true;
  EXPECT_EQ(pass(in), kRed);
  EXPECT_TRUE(sink->contains(spdlog::level::err, "Carrum burn fail"));
  updateFail = true;
  EXPECT_EQ(pass(in), kRed);
  EXPECT_TRUE(sink->contains(spdlog::level::err, "updateAllApp burn fail"));
  // The success branch takes precedence over a failure flag.
  updateSuccess = true;
  // Makes the next pass the lit one, so green comes before dark.
  blink = false;
  EXPECT_EQ(pass(in), kGreen);
  EXPECT_EQ(pass(in), kDark);
  // Success without newUpdate or restoreUpdate blinks green and runs no command.
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(LampTest, ASuccessfulUpdateRunsItsFinishingStepsOnce) {
  testkit::write_file(paths.updateVersions, R"({"Version":"2.0"})");
  testkit::write_file(paths.releaseVersions, R"({"Version":"1.0"})");
  updateSuccess = true;
  newUpdate = true;
  LampInputs in = mode(50);
  in.burnSuccess = true;
  // The pass flips this to false, which alone would give dark; green proves that the finishing
  // steps force the lit phase.
  blink = true;

  EXPECT_EQ(pass(in), kGreen);
  // Dark while the steps ran, then green, lit.
  auto w = pins->writes();
  // Two rounds of three writes: dark before the steps, then the returned colour, whose green line
  // is entry 4.
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0], (std::pair{31, 0}));
  EXPECT_EQ(w[1], (std::pair{37, 0}));
  EXPECT_EQ(w[2], (std::pair{36, 0}));
  EXPECT_EQ(w[4], (std::pair{37, 1}));
  EXPECT_EQ(runner->calls(),
            (std::vector<std::vector<std::string>>{{"bash", paths.restoreScript, "newUpdate"}}));
  EXPECT_EQ(testkit::read_file(paths.resultMarker), "SUCCESS\n");
  EXPECT_EQ(testkit::read_file(paths.releaseVersions), R"({"Version":"2.0"})");
  EXPECT_FALSE(newUpdate.load());
  EXPECT_TRUE(sink->contains(spdlog::level::info, "burn success"));

  // newUpdate is now cleared, so updateSuccess and burnSuccess give plain blinking and the call
  // count stays at 1.
  EXPECT_EQ(pass(in), kDark);
  EXPECT_EQ(pass(in), kGreen);
  EXPECT_EQ(runner->calls().size(), 1u);

  restoreUpdate = true;  // a later restore runs the steps again, with its own word
  pass(in);
  EXPECT_EQ(runner->calls().back(),
            (std::vector<std::string>{"bash", paths.restoreScript, "restoreUpdate"}));
  EXPECT_FALSE(restoreUpdate.load());
}

// Both links make open() fail, and the file helpers return quietly. The pass goes on to the
// command and still ends in green, leaving the linked file unchanged and no versions file
// installed.
TEST_F(LampTest, FinishingStepsFollowNoLinksAndUseSudoWhenAsked) {
  const auto secret = dir / "secret";
  testkit::write_file(secret, "keep");
  testkit::write_file(dir / "update" / "real.json", "planted");
  ASSERT_EQ(::symlink(secret.c_str(), paths.resultMarker.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "update" / "real.json").c_str(), paths.updateVersions.c_str()), 0);
  // This second lamp shares the fixture's flags, pins and runner but has sudo switched on, which
  // puts one word in front of the command.
  StatusLamp sudoLamp(LampFlags{&visionReady, &settled, &blink, &carrumUpdate, &newUpdate,
                                &restoreUpdate, &updateSuccess, &updateFail},
                      pins, runner, logger, paths, true);
  updateSuccess = true;
  newUpdate = true;
  LampInputs in = mode(50);
  in.burnSuccess = true;
  EXPECT_EQ(sudoLamp.pass(in, pinNumbers), kGreen);
  EXPECT_EQ(testkit::read_file(secret), "keep");
  EXPECT_FALSE(std::filesystem::exists(paths.releaseVersions));
  EXPECT_EQ(runner->calls().at(0),
            (std::vector<std::string>{"sudo", "bash", paths.restoreScript, "newUpdate"}));
}

// Modes are set by gpio_Init() for the pins it is given. A later pass writes cyan's red value, 0,
// to pin 12 without making that pin an output.
TEST_F(LampTest, AChangedPinTakesEffectOnTheNextPass) {
  lamp->gpio_Init(pinNumbers);
  EXPECT_TRUE(pins->is_output(31));
  EXPECT_TRUE(pins->is_output(36));
  pinNumbers.r = 12;
  pass(mode(9));
  EXPECT_EQ(pins->level(12), 0);
  EXPECT_FALSE(pins->is_output(12));
}

TEST_F(LampTest, TheThreadPassesUntilStopped) {
  std::atomic<int> reads{0};
  lamp->start([&] { ++reads; return mode(9); }, [&] { return pinNumbers; });
  // Cyan has its green line on, so a 1 on pin 37 shows that the thread has completed a write of
  // that line.
  EXPECT_TRUE(testkit::wait_until([&] { return pins->level(37) == 1; }));
  // The callbacks refer to locals of this test, so the thread has to be joined before they go out
  // of scope.
  lamp->stop();
  const int seen = reads.load();
  EXPECT_GE(seen, 1);
  // stop() has joined the thread, so no further read can change the count.
  EXPECT_EQ(reads.load(), seen);
}

// run() returns the exit status of the program; one that cannot be started and an empty vector
// both give -1.
TEST(SpawnRunner, RunsAnArgumentVectorWithoutAShell) {
  SpawnRunner r;
  EXPECT_EQ(r.run({"true"}), 0);
  EXPECT_EQ(r.run({"false"}), 1);
  EXPECT_EQ(r.run({"test", "a; touch x", "=", "a; touch x"}), 0);  // one word, not a command
  EXPECT_EQ(r.run({"/nonexistent/program"}), -1);
  EXPECT_EQ(r.run({}), -1);
}
