// The bias calibration's beeps reach the simulated Carrum as beep frames, straight from the
// link's beep command.

#include <gtest/gtest.h>

#include "carrum/protocol.hpp"
#include "carrum_sim/client.hpp"
#include "platform/i2c/sim_mpu6050.hpp"
#include "rollhub/carrum.hpp"
#include "rollhub/imu.hpp"
#include "support.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace rollhub {
namespace {

// The macro is a string literal, so the two parts join into one path at compile time.
const char* kSim = CART_BINARY_DIR "/sim/carrum-sim/carrum-sim";

// Follows the beeps to the far end: the IMU hands each one to the attached callback, the link
// frames it, and the simulated box records it.
TEST(ImuCarrum, TheCalibrationBeepsOnTheBox) {
  testkit::TempDir dir{"imu-carrum"};
  test::Record record;
  auto logger = testkit::capture_logger("rollhub").first;
  auto box = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box");
  auto cfg = std::make_shared<Config>();
  cfg->heartBeatInfo.heartBeatPath = dir.str();
  cfg->path.versionJson = (dir / "VERSION.json").string();
  cfg->path.imuBiasJson = (dir / "imuBias.json").string();
  // The device name comes from the running box, so the box must exist before the link is built
  // from this configuration.
  cfg->Carrum.device = box->device();
  cfg->imu.i2cBus = "chip";
  HubContext context = record.context(cfg, logger);
  auto link = std::make_unique<baseInfo_Thread>(context, dir.str(), "20260101_000000", 1);
  record.info().mode.cartState = CartState::SB;
  auto beepFrames = [&] {
    std::vector<std::vector<uint8_t>> out;
    for (auto& f : box->frames())
      if (f.cmd() == carrum::kCarrumCmdBeep) out.push_back(f.bytes);
    return out;
  };

  auto chip = std::make_shared<platform::i2c::SimMpu6050>(0x69);
  chip->set_accel_g(0, 0, -1);
  platform::ManualClock clock;
  ImuOptions o;
  o.openBus = [&](const std::string&, int*) -> std::shared_ptr<platform::i2c::Bus> { return chip; };
  // The test makes every pass itself, so the number of samples is exact.
  o.startThread = false;
  context.clock = &clock;
  context.beeps->attach([&](uint8_t a, uint8_t b) { link->sendBeepSoundCmd(a, b); });
  IMU_Thread imu(context, o);
  ASSERT_TRUE(imu.initAttempt());
  imu.beginData();  // no bias file: the calibration starts
  for (int i = 0; i < 201; ++i) imu.cycle();
  ASSERT_FALSE(imu.calibrating());

  // The frames cross to another process, so they are awaited. The list is then read afresh, and
  // the exact count catches a surplus beep that has arrived by then.
  ASSERT_TRUE(testkit::wait_until([&] { return beepFrames().size() >= 6; }));
  const auto frames = beepFrames();
  ASSERT_EQ(frames.size(), 6u);
  // One beep at the start, four while sampling and one at the end.
  const std::vector<std::pair<int, int>> want{{2, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {2, 2}};
  for (size_t i = 0; i < 6; ++i) {
    std::vector<uint8_t> expect;
    const auto f = carrum::buildBeepFrame(uint8_t(want[i].first), uint8_t(want[i].second));
    // Only the first len bytes of the buffer belong to the frame.
    expect.assign(f.buf.begin(), f.buf.begin() + f.len);
    EXPECT_EQ(frames[i], expect) << i;
  }
  link.reset();
  box.reset();
}

}  // namespace
}  // namespace rollhub
