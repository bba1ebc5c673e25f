/*
 * Checks the lamp's colours, pin writes and finishing steps against recording pins and a recording
 * runner, so no hardware is driven and no restore script runs. The fixture shares its record,
 * flags, burn status and configuration with the lamp; a test changes them, runs a pass and
 * compares the returned lines. Passes are mostly called directly, which makes blinking and
 * settling a matter of counting calls rather than waiting. The last test stands apart and spawns
 * real programs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "rollhub/lamp.hpp"
#include "support.hpp"
#include "testkit/process.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using namespace rollhub;
using namespace rollhub::lamp;

namespace {

struct LampTest : testing::Test {
  test::Record record;
  // A reference into record, which must therefore be declared before it.
  CommonInfo& info = record.info();
  std::shared_ptr<HubFlags> flags = std::make_shared<HubFlags>();
  std::shared_ptr<BurnStatus> burn = std::make_shared<BurnStatus>();
  std::shared_ptr<ConfigSlot> config = std::make_shared<ConfigSlot>();
  testkit::TempDir dir;
  std::shared_ptr<platform::gpio::RecordingPins> pins = std::make_shared<platform::gpio::RecordingPins>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<testkit::CaptureSink> sink;
  LampOptions options;
  std::string releaseVersions;
  std::unique_ptr<Lamp> lamp;

  void SetUp() override {
    std::tie(logger, sink) = testkit::capture_logger("lamp");
    // Vision ready and settled from the start, so modes and faults show on the first pass; tests
    // of the waiting states clear these flags themselves.
    flags->visionReady = true;
    flags->settled = true;
    options.pins = pins;
    options.runner = runner;
    // Fixed here because the default depends on the user running the tests, which would change the
    // expected argument vector.
    options.useSudo = false;
    options.paths.resultMarker = (dir / "firmware_result").string();
    options.paths.updateVersions = (dir / "update" / "version.json").string();
    options.paths.restoreScript = (dir / "restore.sh").string();
    releaseVersions = (dir / "versions.json").string();
    Config c;
    c.path.totalVersionJson = releaseVersions;
    config->set(std::make_shared<const Config>(c));
    lamp = make(options);
  }
  HubContext context() {
    HubContext c = record.context(nullptr, logger);
    c.config = config;
    c.flags = flags;
    return c;
  }
  // The lamp keeps its own copy of the options, so a test that changes them afterwards has to
  // build a new lamp with this.
  std::unique_ptr<Lamp> make(LampOptions o) {
    auto l = std::make_unique<Lamp>(context(), o);
    l->setBurnStatus(burn);
    return l;
  }
  // Writes all four inputs each time, so a fault from one call does not linger into the next:
  // arguments left out clear theirs.
  LampLines pass(CartState mode, uint16_t ownFault = 0, uint16_t visionFault = 0, uint32_t carrumStatus = 0) {
    info.mode.cartState = mode;
    info.mode.ownFault = ownFault;
    info.vision.visionFault = visionFault;
    info.box.carrumStatus = carrumStatus;
    return lamp->pass();
  }
};

}  // namespace

// Two passes per row tell blinking from steady: a blinking colour goes dark on the second. With
// own fault 8 the vision is lost, and the same two modes hold their colour.
TEST_F(LampTest, ModeColours) {
  struct Case {
    CartState mode;
    uint16_t ownFault;
    LampLines first, second;
  };
  const Case cases[] = {
      {CartState::SB, 0, kYellow, kDark},
      {CartState::RC, 0, kBlue, kDark},
      {CartState::VTK, 0, kGreen, kDark},
      {CartState::VTK, 8, kGreen, kGreen},
      {CartState::VTM, 0, kMagenta, kDark},
      {CartState::VTM, 8, kMagenta, kMagenta},
      {CartState::MR, 0, kCyan, kCyan},
      {CartState::None, 0, kWhite, kWhite},
      {CartState::VTR, 0, kWhite, kWhite},
      {CartState::AGV, 0, kWhite, kWhite},
      {static_cast<CartState>(77), 0, kWhite, kWhite},  // a number the box may send, no name
  };
  for (const auto& c : cases) {
    flags->blink = false;  // each mode entry clears the phase
    EXPECT_EQ(pass(c.mode, c.ownFault), c.first) << c.mode << "/" << c.ownFault;
    EXPECT_EQ(pass(c.mode, c.ownFault), c.second) << c.mode << "/" << c.ownFault;
  }
  // Every pass writes R, G, B in this order.
  auto w = pins->writes();
  // The configuration sets no pins of its own here, so 31, 37 and 36 are its defaults for R, G and
  // B.
  ASSERT_GE(w.size(), 3u);
  EXPECT_EQ(w[0].first, 31);
  EXPECT_EQ(w[1].first, 37);
  EXPECT_EQ(w[2].first, 36);
}

// The mode is SB, whose yellow blinks, so a steady red cannot come from the mode. In the 0x404 row
// the 0x400 bit alone would blink; the other bit matches the steady check first. The last row sets
// bits that none of the checks look for.
TEST_F(LampTest, FaultsOnceSettled) {
  struct Case {
    uint16_t ownFault, visionFault;
    uint32_t carrumStatus;
    LampLines first, second;
  };
  const Case cases[] = {
      {0x01, 0, 0, kRed, kRed},             // body flip
      {0x20, 0, 0, kRed, kRed},             // IMU init fail
      {0x40, 0, 0, kRed, kRed},             // vision image lock
      {0, 0x200, 0, kRed, kRed},            // any vision fault bit
      {0, 0, 0x80, kRed, kRed},             // motor over temperature
      {0, 0, 0x400, kRed, kDark},           // low battery blinks
      {0, 0, 0x404, kRed, kRed},            // a fault and a low battery: steady red
      {0x02, 0x400, 0x30, kYellow, kDark},  // no lamp fault: the mode shows
  };
  for (const auto& c : cases) {
    flags->blink = false;
    EXPECT_EQ(pass(CartState::SB, c.ownFault, c.visionFault, c.carrumStatus), c.first)
        << c.ownFault << "/" << c.visionFault << "/" << c.carrumStatus;
    EXPECT_EQ(pass(CartState::SB, c.ownFault, c.visionFault, c.carrumStatus), c.second)
        << c.ownFault << "/" << c.visionFault << "/" << c.carrumStatus;
  }
}

TEST_F(LampTest, WhiteUntilVisionReadyWhateverTheFaults) {
  flags->visionReady = false;
  // Three passes, since a blinking pattern would show itself by the second.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pass(CartState::VTK, 0x21, 0x3FF, 0x4CF), kWhite);
}

// The counter goes 1000, 2000, 3000, 4000 with the fault held back, then 5000 on the fifth pass,
// which settles and shows red at once. Neither cyan nor steady red touches the phase, so finding
// it false proves that settling cleared it. The sixth pass sets the counter back to 0.
TEST_F(LampTest, AFaultShowsOnTheFifthPassAfterAModeChange) {
  flags->settled = false;  // the mode loop cleared it
  flags->blink = true;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(pass(CartState::MR, 0x20), kCyan) << i;
    EXPECT_FALSE(flags->settled.load());
  }
  EXPECT_EQ(pass(CartState::MR, 0x20), kRed);
  EXPECT_TRUE(flags->settled.load());
  EXPECT_FALSE(flags->blink.load());
  EXPECT_EQ(lamp->settleCounter(), 5000);
  pass(CartState::MR, 0x20);
  EXPECT_EQ(lamp->settleCounter(), 0);
}

// The phase carries over between these calls, so their order matters. The first white leaves it
// false; the update flag then flips it to true for white and to false for blue. Blue blinking
// therefore starts lit, then goes dark.
TEST_F(LampTest, UpdatePatterns) {
  EXPECT_EQ(pass(CartState::Update), kWhite);  // nothing going on yet
  flags->carrumUpdate = true;
  EXPECT_EQ(pass(CartState::Update), kWhite);  // white and blue in turn
  EXPECT_EQ(pass(CartState::Update), kBlue);
  burn->burnSuccess = true;
  EXPECT_EQ(pass(CartState::Update), kBlue);
  EXPECT_EQ(pass(CartState::Update), kDark);
  // burnSuccess is still set here, so this also shows that a failure outranks the blue blinking.
  burn->burnFail = true;
  EXPECT_EQ(pass(CartState::Update), kRed);
  EXPECT_TRUE(sink->contains(spdlog::level::err, "Carrum burn fail"));
  flags->updateFail = true;
  EXPECT_EQ(pass(CartState::Update), kRed);
  EXPECT_TRUE(sink->contains(spdlog::level::err, "updateAllApp burn fail"));
  // The success branch takes precedence over a failure flag.
  flags->updateSuccess = true;
  flags->blink = false;
  EXPECT_EQ(pass(CartState::Update), kGreen);
  EXPECT_EQ(pass(CartState::Update), kDark);
  // Success alone does not start the finishing steps; neither newUpdate nor restoreUpdate was set.
  EXPECT_TRUE(runner->calls().empty());
}

TEST_F(LampTest, ASuccessfulUpdateRunsItsFinishingStepsOnce) {
  testkit::write_file(options.paths.updateVersions, R"({"Version":"2.0"})");
  testkit::write_file(releaseVersions, R"({"Version":"1.0"})");
  flags->updateSuccess = true;
  flags->newUpdate = true;
  burn->burnSuccess = true;
  // Starting from true, a plain flip would give dark; green on the first pass shows that the steps
  // force the phase.
  flags->blink = true;

  EXPECT_EQ(pass(CartState::Update), kGreen);
  // Dark while the steps ran, then green, lit.
  auto w = pins->writes();
  // Three dark writes made before the steps, then three from the end of the pass.
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[0], (std::pair{31, 0}));
  EXPECT_EQ(w[1], (std::pair{37, 0}));
  EXPECT_EQ(w[2], (std::pair{36, 0}));
  EXPECT_EQ(w[4], (std::pair{37, 1}));
  EXPECT_EQ(runner->calls(), (std::vector<std::vector<std::string>>{
                                 {"bash", options.paths.restoreScript, "newUpdate"}}));
  EXPECT_EQ(testkit::read_file(options.paths.resultMarker), "SUCCESS\n");
  EXPECT_EQ(testkit::read_file(releaseVersions), R"({"Version":"2.0"})");
  EXPECT_FALSE(flags->newUpdate.load());
  EXPECT_TRUE(sink->contains(spdlog::level::info, "burn success"));

  EXPECT_EQ(pass(CartState::Update), kDark);
  EXPECT_EQ(pass(CartState::Update), kGreen);
  // Still one call after three passes, because the first run cleared newUpdate.
  EXPECT_EQ(runner->calls().size(), 1u);

  flags->restoreUpdate = true;  // a later restore runs the steps again, with its own word
  pass(CartState::Update);
  EXPECT_EQ(runner->calls().back(),
            (std::vector<std::string>{"bash", options.paths.restoreScript, "restoreUpdate"}));
  EXPECT_FALSE(flags->restoreUpdate.load());
}

// The links stand at the marker path and at the update's versions path. Both are refused without
// an exception, so the script still runs and the pass returns green, while the linked file keeps
// its text and no installed versions file appears.
TEST_F(LampTest, FinishingStepsFollowNoLinksAndUseSudoWhenAsked) {
  const auto secret = dir / "secret";
  testkit::write_file(secret, "keep");
  testkit::write_file(dir / "update" / "real.json", "planted");
  ASSERT_EQ(::symlink(secret.c_str(), options.paths.resultMarker.c_str()), 0);
  ASSERT_EQ(::symlink((dir / "update" / "real.json").c_str(), options.paths.updateVersions.c_str()), 0);
  options.useSudo = true;
  lamp = make(options);
  flags->updateSuccess = true;
  flags->newUpdate = true;
  burn->burnSuccess = true;
  EXPECT_EQ(pass(CartState::Update), kGreen);
  EXPECT_EQ(testkit::read_file(secret), "keep");
  EXPECT_FALSE(std::filesystem::exists(releaseVersions));
  EXPECT_EQ(runner->calls().at(0),
            (std::vector<std::string>{"sudo", "bash", options.paths.restoreScript, "newUpdate"}));
}

// The pin numbers come from the configuration on each pass, but only gpio_Init() makes pins
// outputs. Pin 12 is therefore written, low because cyan has no red, without having become an
// output.
TEST_F(LampTest, AChangedPinTakesEffectOnTheNextPass) {
  lamp->gpio_Init();
  EXPECT_EQ(pins->events().front().kind, platform::gpio::RecordingPins::Kind::Setup);
  EXPECT_TRUE(pins->is_output(31));
  EXPECT_TRUE(pins->is_output(37));
  EXPECT_TRUE(pins->is_output(36));
  Config c = *config->get();
  c.led.R = 12;
  config->set(std::make_shared<const Config>(c));
  pass(CartState::MR);
  EXPECT_EQ(pins->level(12), 0);
  EXPECT_FALSE(pins->is_output(12));
}

TEST_F(LampTest, TheThreadPassesUntilStopped) {
  info.mode.cartState = CartState::MR;
  lamp->start();
  // Pin 37 is green, which cyan lights. The wait may end in the middle of a pass, before blue is
  // written; stop() joins, so that pass completes and at least three writes are there to count.
  EXPECT_TRUE(testkit::wait_until([&] { return pins->level(37) == 1; }));
  EXPECT_EQ(testkit::threads_named("cartLedRGBCtl"), 1u);
  lamp->stop();
  // stop() returns once the thread has ended (the kernel may list it a moment longer): no
  // lamp thread is left to write again.
  EXPECT_TRUE(testkit::wait_until([] { return testkit::threads_named("cartLedRGBCtl") == 0; }));
  EXPECT_GE(pins->writes().size(), 3u);
}

// With null pins the lamp makes its own from the configuration, and the fixture's recording pins
// see nothing. The pass still decides and returns a colour.
TEST_F(LampTest, WithoutAChipTheLampDrivesNothing) {
  LampOptions o = options;
  o.pins = nullptr;
  auto quiet = make(o);
  quiet->gpio_Init();
  EXPECT_EQ(quiet->pass(), kWhite);
  EXPECT_TRUE(pins->events().empty());
}

TEST(SpawnRunner, RunsAnArgumentVectorWithoutAShell) {
  SpawnRunner r;
  EXPECT_EQ(r.run({"true"}), 0);
  EXPECT_EQ(r.run({"false"}), 1);
  // A word that a shell would run as two commands stays one word: no file appears.
  testkit::TempDir dir;
  const std::string word = "a; touch " + (dir / "x").string();
  // test compares its two words and exits with 0 only if both arrive whole; a shell would have
  // split them at the semicolon and created the file.
  EXPECT_EQ(r.run({"test", word, "=", word}), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "x"));
  EXPECT_EQ(r.run({"/nonexistent/program"}), -1);
  // An empty vector is turned away before its first element is used as the program name.
  EXPECT_EQ(r.run({}), -1);
}
