/*
 * Drives IMU_Thread against a simulated chip, from register set-up through integration to
 * calibration. Most tests start no thread: they call initAttempt, beginData and cycle themselves
 * and move a manual clock, so each window has a known length and the expected angles are exact.
 * Tests of the retry loop run the real thread on the real clock and poll for its effects. Results
 * are read from the shared record, the captured log, the beep list and the bias file.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "platform/i2c/sim_mpu6050.hpp"
#include "rollhub/imu_bias_file.hpp"
#include "rollhub/imu.hpp"
#include "support.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using namespace rollhub;
using platform::i2c::SimMpu6050;
using namespace std::chrono_literals;

namespace {

// The chip, the clock and the beep list are used by the IMU_Thread through pointers and callbacks
// into this fixture, so the thread object must not outlive it. The tests keep it as a local for
// that reason.
struct ImuTest : testing::Test {
  test::Record record;
  CommonInfo& info = record.info();
  testkit::TempDir dir;
  std::shared_ptr<SimMpu6050> sim = std::make_shared<SimMpu6050>(0x69);
  platform::ManualClock clock;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<testkit::CaptureSink> sink;
  // With a running thread the beeps arrive there while the test polls, so both sides take this
  // lock.
  std::mutex beepMutex;
  std::vector<std::pair<int, int>> beeps;
  Config settings;
  int opened = 0;

  void SetUp() override {
    std::tie(logger, sink) = testkit::capture_logger("imu");
    settings.path.imuBiasJson = (dir / "imuBias.json").string();
    settings.imu.i2cBus = "sim-under-test";
    sim->set_accel_g(0, 0, -1);
  }
  // The thread's own retries run on the real clock; passes driven by hand on the manual one.
  std::unique_ptr<IMU_Thread> make(ImuOptions o, bool realClock = false) {
    // The settings are copied here. A later change to the member reaches a running object only
    // through setConfig.
    HubContext c = record.context(std::make_shared<const Config>(settings), logger);
    if (!realClock) c.clock = &clock;
    c.beeps->attach([this](uint8_t a, uint8_t b) {
      std::lock_guard lock(beepMutex);
      beeps.emplace_back(a, b);
    });
    return std::make_unique<IMU_Thread>(c, o);
  }
  std::vector<std::pair<int, int>> beepsSeen() {
    std::lock_guard lock(beepMutex);
    return beeps;
  }
  // The callback looks up sim when the bus is opened, which happens during construction, so a test
  // that wants another chip must replace sim before calling make.
  ImuOptions options(bool thread = false) {
    ImuOptions o;
    o.openBus = [this](const std::string& path, int* err) -> std::shared_ptr<platform::i2c::Bus> {
      ++opened;
      EXPECT_EQ(path, "sim-under-test");
      *err = 0;
      return sim;
    };
    o.startThread = thread;
    return o;
  }
  // A bias file with every member, so the data thread starts without a calibration.
  void writeZeroBias() {
    // The zeros need their fraction: a plain 0 is an integer, counts as missing and would start a
    // calibration.
    testkit::write_file(settings.path.imuBiasJson,
                        R"({"pitch":0.0,"roll":0.0,"accX":0.0,"accY":0.0,"accZ":0.0,"gyroX":0.0,"gyroY":0.0,"gyroZ":0.0})");
  }
  // Does by hand what the thread does at its start. Without a complete bias file the object comes
  // back already calibrating.
  std::unique_ptr<IMU_Thread> running() {
    auto imu = make(options());
    EXPECT_TRUE(imu->initAttempt());
    imu->beginData();
    return imu;
  }
  // One window of five readings, the clock moving `step` before each.
  void window(IMU_Thread& imu, std::chrono::milliseconds step = 10ms) {
    // The time moves before each reading, so with the default step a window closes 50 ms after the
    // previous one.
    for (int i = 0; i < 5; ++i) {
      clock.advance(step);
      imu.cycle();
    }
  }
};

}  // namespace

TEST_F(ImuTest, StartUpSetsTheChipUpRegisterByRegister) {
  // Set beforehand to show that construction clears a bit left from an earlier run.
  info.mode.ownFault = bits(OwnBit::ImuInitFail);
  auto imuPtr = make(options());
  IMU_Thread& imu = *imuPtr;
  EXPECT_EQ(info.mode.ownFault.load(), 0);  // cleared at construction
  const auto before = clock.slept();
  EXPECT_TRUE(imu.initAttempt());
  // The whole list is compared, so a write that is missing, repeated or out of order fails. The
  // zeros in 0x1B and 0x1C select the ranges on which the fixed conversion factors of gyro_dps and
  // acc_g rest; another range would need other factors.
  EXPECT_EQ(sim->writes(), (std::vector<std::pair<uint8_t, uint8_t>>{
                               {0x6B, 0x00}, {0x6C, 0x00}, {0x19, 0x01}, {0x1A, 0x06}, {0x1B, 0x00}, {0x1C, 0x00}}));
  EXPECT_EQ(clock.slept() - before, 60ms);  // 10 ms after each write
  EXPECT_EQ(sim->reg(0x6B), 0x00);  // PWR_MGMT_1: awake
  EXPECT_EQ(imu.phase(), IMU_Thread::Phase::Running);
  // The chip answers at address 0x69 but identifies itself as 0x68, so the two must not be
  // compared with each other.
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{"enter imu thread", "IMU enable", "i2c WHO_AM_I:68",
                                                     "i2c init succeed"}));
}

// The identities 0x68 and 0x70 are accepted; a refused one stops the set-up before any register is
// written. A failed write ends it as well, so the count shows how far it got: failing at 0x1A
// leaves the three writes before it, failing at 0x1C leaves five.
TEST_F(ImuTest, WhoAmIAndSetUpFailures) {
  struct Case {
    uint8_t who;
    int failWrite;
    int result;
    const char* error;
    size_t writes;
  };
  const Case cases[] = {
      {0x70, -1, 1, nullptr, 6}, {0x69, -1, 0, "imu init error", 0}, {0x00, -1, 0, "imu init error", 0},
      {0xFF, -1, 0, "imu init error", 0}, {0x68, 0x6B, 0, "imu PWR_MGMT_1 init error", 0},
      {0x68, 0x1A, 0, "imu CONFIG init error", 3}, {0x68, 0x1C, 0, "imu ACCEL_CONFIG init error", 5},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    // A fresh chip for each case, so its list of writes starts empty.
    sim = std::make_shared<SimMpu6050>(0x69, c.who);
    // -1 stands for no failure; without the test it would be cast to register 0xFF.
    if (c.failWrite >= 0) sim->fail_register_write(uint8_t(c.failWrite));
    sink->clear();
    auto imuPtr = make(options());
  IMU_Thread& imu = *imuPtr;
    EXPECT_EQ(imu.imuInit(), c.result) << int(c.who) << "/" << c.failWrite;
    EXPECT_EQ(sim->writes().size(), c.writes) << int(c.who) << "/" << c.failWrite;
    if (c.error) {
      EXPECT_TRUE(sink->contains(spdlog::level::err, c.error)) << c.error;
    }
  }
  // A chip that does not answer at all.
  sim = std::make_shared<SimMpu6050>(0x69);
  sim->set_present(false);
  sink->clear();
  auto imuPtr = make(options());
  IMU_Thread& imu = *imuPtr;
  EXPECT_EQ(imu.imuInit(), 0);
  EXPECT_TRUE(sink->contains(spdlog::level::err, "imu init error"));
  EXPECT_FALSE(sink->contains(spdlog::level::debug, "i2c WHO_AM_I:00"));  // nothing read, nothing shown
  testing::internal::GetCapturedStderr();
}

TEST_F(ImuTest, TheFailBitComesWithTheFifthFailedAttemptAndGoesWithSuccess) {
  auto imuPtr = make(options());
  IMU_Thread& imu = *imuPtr;
  // The same chip object stays on the bus, so this takes effect after construction and can be
  // undone later without reopening.
  sim->set_failing(true);
  testing::internal::CaptureStderr();
  for (int i = 1; i <= 4; ++i) {
    EXPECT_FALSE(imu.initAttempt());
    EXPECT_EQ(info.mode.ownFault.load() & bits(OwnBit::ImuInitFail), 0) << i;
  }
  // Four failures are tolerated silently in the record; the fifth raises the bit, and a single
  // success takes it away.
  EXPECT_FALSE(imu.initAttempt());
  EXPECT_NE(info.mode.ownFault.load() & bits(OwnBit::ImuInitFail), 0);
  testing::internal::GetCapturedStderr();
  sim->set_failing(false);
  EXPECT_TRUE(imu.initAttempt());
  EXPECT_EQ(info.mode.ownFault.load() & bits(OwnBit::ImuInitFail), 0);
}

TEST_F(ImuTest, TheThreadRetriesUntilTheChipAnswersAndThenReads) {
  sim->set_failing(true);
  testing::internal::CaptureStderr();
  auto o = options(true);
  auto imuPtr = make(o, true);
  IMU_Thread& imu = *imuPtr;  // returns although the chip is silent
  EXPECT_TRUE(testkit::wait_until([&] { return (info.mode.ownFault.load() & bits(OwnBit::ImuInitFail)) != 0; }));
  // At least five, not exactly: the thread goes on trying between the moment the bit shows and
  // this check.
  EXPECT_GE(imu.initAttempts(), 5);
  EXPECT_EQ(imu.phase(), IMU_Thread::Phase::Initialising);
  sim->set_failing(false);
  EXPECT_TRUE(testkit::wait_until([&] { return imu.phase() == IMU_Thread::Phase::Running; }));
  EXPECT_EQ(info.mode.ownFault.load() & bits(OwnBit::ImuInitFail), 0);
  // The data thread starts: no bias file, so a calibration begins and beeps.
  EXPECT_TRUE(testkit::wait_until([&] { return !beepsSeen().empty(); }));
  EXPECT_EQ(beepsSeen().front(), (std::pair{2, 1}));
  imu.stop();
  testing::internal::GetCapturedStderr();
}

TEST_F(ImuTest, DisabledOrMissingBus) {
  settings.imu.enable = false;
  {
    // A stale value in the record, which must be zeroed even though the sensor is switched off and
    // the bus is never opened.
    info.inertial.pitch = 12;
    auto imuPtr = make(options(true));
  IMU_Thread& imu = *imuPtr;
    EXPECT_EQ(opened, 0);
    EXPECT_EQ(imu.phase(), IMU_Thread::Phase::Disabled);
    EXPECT_EQ(info.inertial.pitch.load(), 0);
    EXPECT_EQ(info.mode.ownFault.load(), 0);
    EXPECT_TRUE(sink->contains(spdlog::level::debug, "IMU disable"));
  }
  settings.imu.enable = true;
  settings.imu.i2cBus = (dir / "i2c-0").string();  // no such device
  ImuOptions o = options(true);
  // The real opener replaces the simulated one, so the path is truly looked up.
  o.openBus = open_imu_bus;
  auto imuPtr = make(o);
  IMU_Thread& imu = *imuPtr;
  // Checked right after construction with no polling: a bus that cannot be opened is known at once
  // and, unlike a silent chip, does not wait for a fifth attempt to raise the bit.
  EXPECT_EQ(imu.phase(), IMU_Thread::Phase::BusMissing);
  EXPECT_TRUE(sink->contains(spdlog::level::err, "i2c init fail"));
  EXPECT_NE(info.mode.ownFault.load() & bits(OwnBit::ImuInitFail), 0);
}

// An ordinary file can be opened, so the phase is not BusMissing; it is the transfers that fail,
// and the object stays in Initialising while it retries.
TEST_F(ImuTest, APathThatIsNoI2cBusFailsEveryAttempt) {
  settings.imu.i2cBus = (dir / "not-a-bus").string();
  testkit::write_file(settings.imu.i2cBus, "");
  ImuOptions o = options(true);
  o.openBus = open_imu_bus;
  testing::internal::CaptureStderr();
  auto imuPtr = make(o, true);
  IMU_Thread& imu = *imuPtr;
  EXPECT_TRUE(testkit::wait_until([&] { return (info.mode.ownFault.load() & bits(OwnBit::ImuInitFail)) != 0; }));
  // Stopped before the captured text is taken, so that the thread's messages are in it.
  imu.stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GE(imu.initAttempts(), 5);
  EXPECT_TRUE(sink->contains(spdlog::level::err, "imu init error"));
  EXPECT_NE(err.find("Ioctl read i2c error:"), std::string::npos);
  EXPECT_EQ(imu.phase(), IMU_Thread::Phase::Initialising);
}

TEST_F(ImuTest, WindowsIntegrateOverTheirMeasuredTime) {
  writeZeroBias();
  auto imu = running();
  // -2048 x 125 / 16384 is -15.625, and the yaw rate of this model is the negated z rate. Over 50
  // ms that adds 15.625 x 0.05 = 0.78125 degrees, which the record's whole-degree yaw cuts to 0.
  sim->set_gyro_raw(0, 0, -2048);  // yaw rate +15.625 degrees per second
  window(*imu);                     // 50 ms
  EXPECT_DOUBLE_EQ(imu->yawAngle(), 0.78125);
  EXPECT_EQ(info.inertial.yaw.load(), 0);
  EXPECT_DOUBLE_EQ(info.inertial.yawSum.load(), 0.78125);
  EXPECT_DOUBLE_EQ(info.inertial.azimuthAngle.load(), 0.78125);
  EXPECT_FLOAT_EQ(info.inertial.gyroNorm.load(), 15.625f);
  EXPECT_FLOAT_EQ(info.inertial.accNorm.load(), 1.0f);
  EXPECT_EQ(info.mode.stateFlags.load() & bits(StateBit::ImuIdle), 0);

  // A window of exactly imuFilterDt adds nothing; one of a millisecond less does.
  window(*imu, 20ms);  // 100 ms
  EXPECT_DOUBLE_EQ(imu->yawAngle(), 0.78125);
  // 49 ms here and 50 ms in the window make 99 ms. The left-out window must still have restarted
  // the time, or this one would measure 199 ms and be left out as well.
  clock.advance(99ms - 50ms);
  window(*imu);  // 99 ms
  EXPECT_NEAR(imu->yawAngle(), 0.78125 + 99 * 15.625 * 0.001, 1e-6);

  // Yaw wraps once; setYaw restarts the heading from its value.
  imu->setYaw(359.5f);
  EXPECT_EQ(info.inertial.yaw.load(), 359);
  window(*imu);
  // 359.5 + 0.78125 = 360.28125, less one turn.
  EXPECT_NEAR(imu->yawAngle(), 0.28125, 1e-6);
  imu->setYaw(0);
  window(*imu);
  EXPECT_DOUBLE_EQ(imu->yawAngle(), 0.78125);

  // A rate inside the dead band is not integrated, and a still sensor is idle.
  sim->set_gyro_raw(0, 0, -131);  // 0.9995 degrees per second
  const double yaw = imu->yawAngle();
  window(*imu);
  EXPECT_DOUBLE_EQ(imu->yawAngle(), yaw);
  EXPECT_NE(info.mode.stateFlags.load() & bits(StateBit::ImuIdle), 0);
}

TEST_F(ImuTest, CasePitchIntegratesOnlyWhileMoving) {
  writeZeroBias();
  auto imu = running();
  // -4096 counts are -31.25 degrees per second, negated for this model; 50 ms of it gives 1.5625.
  sim->set_gyro_raw(-4096, 0, 0);  // pitch rate +31.25 degrees per second
  window(*imu);
  EXPECT_NEAR(imu->casePitchAngle(), 1.5625, 1e-6);
  EXPECT_EQ(info.inertial.casePitch.load(), 1);
  imu->setPitch(179.9f);
  window(*imu);
  // 181.4625 passes the upper end and becomes -178.5375, which the record cuts toward zero to
  // -178. The wider tolerance allows for 179.9 being passed as a float.
  EXPECT_NEAR(imu->casePitchAngle(), 179.9 + 1.5625 - 360, 1e-4);
  EXPECT_EQ(info.inertial.casePitch.load(), -178);

  settings.imu.imuSVMGIdle = 40.0f;  // the same rate now counts as stillness
  // The threshold of 40 now lies above the rate of 31.25, so the window counts as idle and case
  // pitch stands still although the sensor still turns.
  imu->setConfig(std::make_shared<const Config>(settings));
  const double before = imu->casePitchAngle();
  window(*imu);
  EXPECT_DOUBLE_EQ(imu->casePitchAngle(), before);
  EXPECT_NE(info.mode.stateFlags.load() & bits(StateBit::ImuIdle), 0);
}

TEST_F(ImuTest, TiltGoesThroughTheFiltersAndAnUnknownModelMeasuresNothing) {
  writeZeroBias();
  auto imu = running();
  sim->set_accel_g(0, 0.5, -std::sqrt(0.75));  // 30 degrees nose up for a Quarn
  // The tilt filter follows slowly, so it takes many windows to settle. It comes up from below,
  // yet the whole-degree result is 30 and not 29, because 57.3 degrees per radian makes the target
  // 30.0022.
  for (int i = 0; i < 200; ++i) window(*imu);
  EXPECT_EQ(info.inertial.pitch.load(), 30);
  EXPECT_EQ(info.inertial.roll.load(), 0);

  info.settings.cartType = 2;  // a Pell reads the same sensor differently
  for (int i = 0; i < 200; ++i) window(*imu);
  EXPECT_EQ(info.inertial.pitch.load(), -120);  // atan2(-0.866, 0.5 * -1) in degrees of 57.3, filtered
  // Neither model branch applies, so the filter is fed zeros and the yaw rate is 0 whatever the
  // gyroscope gives; the turning set on the next line must not move the yaw.
  info.settings.cartType = 5;
  sim->set_gyro_raw(0, -2048, -2048);
  const double yaw = imu->yawAngle();
  for (int i = 0; i < 200; ++i) window(*imu);
  EXPECT_EQ(info.inertial.pitch.load(), 0);  // decays toward 0
  EXPECT_DOUBLE_EQ(imu->yawAngle(), yaw);
}

TEST_F(ImuTest, AReadingWithAFailedTransferIsDropped) {
  writeZeroBias();
  auto imu = running();
  sim->set_gyro_raw(0, 0, -2048);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 4; ++i) {
    clock.advance(10ms);
    imu->cycle();
  }
  sim->set_gyro_raw(0, 0, 0x7FFF);  // what a stale or torn reading would bring in
  sim->fail_register_read(0x48);    // low byte of gyroscope Z
  clock.advance(10ms);
  imu->cycle();
  // Had the failed reading counted as the fifth, the window would have closed here with the huge
  // value in its mean.
  EXPECT_EQ(info.inertial.yawSum.load(), 0.0);  // the window is still four readings long
  sim->fail_register_read(0x48, false);
  sim->set_gyro_raw(0, 0, -2048);
  clock.advance(10ms);
  imu->cycle();
  testing::internal::GetCapturedStderr();
  // The sixth reading closes the window, so it spans 60 ms and the time of the dropped reading is
  // still integrated.
  EXPECT_DOUBLE_EQ(imu->yawAngle(), 60 * 15.625 * 0.001);
}

TEST_F(ImuTest, ImuLogLine) {
  writeZeroBias();
  auto imu = running();
  // Switched on in the record after start-up and picked up by the next window, with no new
  // configuration.
  info.settings.IMU_log = true;
  window(*imu);
  EXPECT_TRUE(sink->contains(spdlog::level::info,
                             "imu info [true] : 1.000000 0.000000 | 0.000000 0.000000 -1.000000 | "
                             "0.000000 0.000000 0.000000 | 0 0 0 | 0"));
}

TEST_F(ImuTest, ACalibrationWithItsBeepsAndItsFile) {
  // These counts are 0.9995, -1.999 and 2.9985 degrees per second, shown with two decimals as
  // 1.00, -2.00 and 3.00 in the log line checked below.
  sim->set_gyro_raw(131, -262, 393);
  auto imu = running();  // no bias file: a calibration begins at once
  EXPECT_TRUE(imu->calibrating());
  EXPECT_NE(info.wheels.driveFlags.load() & bits(DriveBit::CorrectionGyro), 0);
  EXPECT_TRUE(sink->contains(spdlog::level::debug, "imuRequestCaliBias"));
  EXPECT_EQ(beepsSeen(), (std::vector<std::pair<int, int>>{{2, 1}}));
  imu->imuRequestCaliBias();  // ignored while one runs
  EXPECT_EQ(beepsSeen().size(), 1u);

  // A marker value: a pass that published during the calibration would overwrite it.
  info.inertial.yaw = 77;
  for (int i = 0; i < 200; ++i) imu->cycle();
  EXPECT_TRUE(imu->calibrating());
  EXPECT_EQ(info.inertial.yaw.load(), 77);  // the record keeps its values meanwhile
  EXPECT_EQ(beepsSeen(), (std::vector<std::pair<int, int>>{{2, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}));
  EXPECT_TRUE(sink->contains("bias[0]:0.00 0.00 0.00 | 0.00 0.00 0.00 | -1.00 -1.00 -1.00 | 1.00 1.00 1.00 | "
                             "-2.00 -2.00 -2.00 | 3.00 3.00 3.00 | 36.53"));

  const auto slept = clock.slept();
  imu->cycle();  // the 201st sample ends it
  EXPECT_FALSE(imu->calibrating());
  // The last pass alone sleeps 200 ms on the manual clock, and the closing beep belongs to it.
  EXPECT_EQ(clock.slept() - slept, 200ms);
  EXPECT_EQ(beepsSeen().back(), (std::pair{2, 2}));
  EXPECT_EQ(beepsSeen().size(), 6u);
  EXPECT_EQ(info.wheels.driveFlags.load() & bits(DriveBit::CorrectionGyro), 0);

  const imu::Bias b = imu->bias();
  EXPECT_DOUBLE_EQ(b.gyro.x, 131 * 125.0 / 16384);
  EXPECT_DOUBLE_EQ(b.gyro.y, -262 * 125.0 / 16384);
  // The chip lies level, so the rest angle is exactly 0 and the yaw factor is 1 / cos 0.
  EXPECT_EQ(b.pitch, 0.0);
  EXPECT_EQ(b.yaw_factor, 1.0);
  // Exactly the eight members, in their order.
  {
    const std::string text = testkit::read_file(settings.path.imuBiasJson);
    size_t pos = 0;
    for (auto key : kImuBiasKeys) {
      // Each search starts where the previous member was found, so a member out of order is not
      // found.
      const size_t at = text.find("\"" + std::string(key) + "\":", pos);
      ASSERT_NE(at, std::string::npos) << key;
      pos = at;
    }
    // The values are numbers and hold no colon, so eight colons mean eight members and no others.
    EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 8);
  }

  // The offsets now cancel the still sensor's rates.
  window(*imu);
  EXPECT_NE(info.mode.stateFlags.load() & bits(StateBit::ImuIdle), 0);
  EXPECT_LT(info.inertial.gyroNorm.load(), 1e-9f);

  // The next start reads the calibration back and runs none.
  beeps.clear();
  auto again = running();
  EXPECT_FALSE(again->calibrating());
  EXPECT_DOUBLE_EQ(again->bias().gyro.z, 393 * 125.0 / 16384);
  EXPECT_TRUE(beepsSeen().empty());
}

TEST_F(ImuTest, TheCarrumFlagFrameStartsACalibration) {
  writeZeroBias();
  auto imu = running();
  EXPECT_FALSE(imu->calibrating());
  info.mode.stateFlags.fetch_or(bits(StateBit::CarrumFlagFrame));
  imu->cycle();
  EXPECT_TRUE(imu->calibrating());
  // The pass that sees the flag already takes the first sample, so 200 more make up the 201.
  for (int i = 0; i < 200; ++i) imu->cycle();
  EXPECT_FALSE(imu->calibrating());
  EXPECT_EQ(info.mode.stateFlags.load() & bits(StateBit::CarrumFlagFrame), 0);
  EXPECT_EQ(beepsSeen().front(), (std::pair{2, 1}));
  EXPECT_EQ(beepsSeen().back(), (std::pair{2, 2}));
}

TEST_F(ImuTest, AnIncompleteBiasFileStartsACalibrationAndIsCompleted) {
  // The integer pitch counts as missing, which makes the file incomplete, while the roll beside it
  // is still loaded.
  testkit::write_file(settings.path.imuBiasJson, R"({"pitch":0,"note":"x","roll":1.5})");
  auto imu = running();
  EXPECT_TRUE(imu->calibrating());
  EXPECT_DOUBLE_EQ(imu->bias().roll, 1.5);
  for (int i = 0; i < 201; ++i) imu->cycle();
  const std::string text = testkit::read_file(settings.path.imuBiasJson);
  // A match at position 0 is a test for the beginning of the text. Known members are rewritten
  // where they stood, the foreign note is kept, and the absent ones follow at the end.
  EXPECT_EQ(text.rfind(R"({"pitch":0.0,"note":"x","roll":0.0,"accX":)", 0), 0u) << text;
  beeps.clear();
  auto again = running();
  EXPECT_FALSE(again->calibrating());
}

TEST(ImuBus, TheSimulatedBusLiesLevel) {
  // err starts at -1 so that the 0 below shows the opener wrote it.
  int err = -1;
  auto bus = open_imu_bus("sim", &err);
  ASSERT_NE(bus, nullptr);
  EXPECT_EQ(err, 0);
  platform::i2c::Device dev;
  dev.slave_addr = 0x69;
  dev.iaddr_size = 1;
  uint8_t z[2] = {};
  EXPECT_EQ(platform::i2c::ioctl_read(*bus, dev, 0x3F, z, 2), 2);
  // The high byte comes first: 0xC0 and 0x00 make -16384, which is -1 g on z.
  EXPECT_EQ(int16_t(z[0] << 8 | z[1]), -16384);
}
