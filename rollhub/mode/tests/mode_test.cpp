/*
 * Steps the mode machine by hand through cycle() instead of run(), moving the test clock 100 ms
 * after each step, so time limits become exact cycle counts. The fixture records driving and pitch
 * hooks in calls and sends pipe messages through a real FifoSide, whose output drain() reads back.
 * Tests write inputs into the shared record, run cycles and check the record, the log and the
 * pipes. enter() itself runs one cycle, so counts after it begin with the mode's second cycle.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "rollhub/fifo.hpp"
#include "rollhub/mode.hpp"
#include "support.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"

namespace rollhub {
namespace {

using namespace std::chrono_literals;

// The hooks capture this fixture and use calls and fifo. modes is declared last and so destroyed
// first, before anything its hooks refer to.
struct ModeFixture : test::ContextFixture {
  CommonInfo& info = record.info();
  std::vector<std::string> calls;
  std::unique_ptr<FifoSide> fifo;
  std::unique_ptr<ModeMachine> modes;

  ModeFixture() : ContextFixture("rollhub-mode") {
    // Two different lost values show that each mode reads its own setting.
    Config c;
    c.VTK.visionLostValue = 60000;
    c.VTM.visionLostValue = 50000;
    HubContext context = hub_context(c);
    fifo = std::make_unique<FifoSide>(context, FifoHooks{});
    fifo->createPipe(false);
    ModeHooks hooks;
    hooks.clearAction = [this] { calls.push_back("clearAction"); };
    hooks.addAction = [this](const std::string& t, int i) {
      calls.push_back("addAction " + t + " " + std::to_string(i));
    };
    // Plays the IMU's part: the new pitch is in casePitch as soon as the hook returns, so the log
    // line after it shows 0.
    hooks.setPitch = [this](float a) {
      info.inertial.casePitch.store(static_cast<int16_t>(a));
      calls.push_back("setPitch");
    };
    hooks.sendRollhubState = [this](const std::string& d) { fifo->sendRollhubState(d); };
    hooks.sendRollhubVisionInfo = [this] { fifo->sendRollhubVisionInfo(); };
    modes = std::make_unique<ModeMachine>(context, hooks);
  }

  void cycles(int n) {
    for (int i = 0; i < n; ++i) {
      // The clock moves after the cycle, so the first cycle after a pipe line sees that line at
      // age 0.
      modes->cycle();
      clock.advance(100ms);
    }
  }
  // One cycle applies the request, runs the entry and does the first per-cycle actions, unless a
  // fault forces another mode.
  void enter(CartState m) {
    info.mode.nextCartState.store(m);
    cycles(1);
  }
};

TEST_F(ModeFixture, ModeZeroOnlyChecksAndTheStartDelayEndsInThe21stCycle) {
  // 20 x 100 = 2000 is not yet above 2000; the 21st cycle reaches 2100.
  cycles(20);
  EXPECT_FALSE(modes->startDelayDone());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(drain("vision_mode"), "");
  cycles(1);
  EXPECT_TRUE(modes->startDelayDone());
}

TEST_F(ModeFixture, EntryActionsAndTenDigitsPerEntry) {
  struct Row {
    CartState mode;
    std::vector<std::string> calls;
    bool pause, release;
    const char* logLine;
    const char* digits;
  };
  // The order matters: Update leaves the pause and release bits alone, so its two true values come
  // from the MR row before it.
  const std::vector<Row> rows = {
      {CartState::SB, {"clearAction"}, true, false, "enter SB", "0000000000"},
      {CartState::RC, {"clearAction", "addAction RC -1"}, false, false, "enter RC", "1111111111"},
      {CartState::VTK, {"clearAction", "addAction VTK -1"}, false, false, "enter VTK", "2222222222"},
      {CartState::VTM, {"clearAction", "addAction VTM -1"}, false, false, "enter VTM", "7777777777"},
      {CartState::VTR, {"clearAction"}, false, false, "enter VTR", "3333333333"},
      {CartState::MR, {"clearAction"}, true, true, "enter MR", "1111111111"},
      // The update mode clears the driving actions too; it sends no digit and logs nothing.
      {CartState::Update, {"clearAction"}, true, true, nullptr, ""},
  };
  for (const auto& r : rows) {
    calls.clear();
    log.second->clear();
    // Nonzero targets and a set blink flag prove that each entry resets them.
    info.wheels.wheelTargetLeft.store(33);
    info.wheels.wheelTargetRight.store(-33);
    flags->blink.store(true);
    enter(r.mode);
    EXPECT_EQ(info.mode.cartState.load(), r.mode);
    EXPECT_EQ(calls, r.calls) << r.mode;
    EXPECT_EQ(has_bits(info.mode.stateFlags, StateBit::CartPause), r.pause) << r.mode;
    EXPECT_EQ(has_bits(info.wheels.driveFlags, DriveBit::MotorRelease), r.release) << r.mode;
    EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 0) << r.mode;
    EXPECT_EQ(info.wheels.wheelTargetRight.load(), 0) << r.mode;
    EXPECT_FALSE(flags->modeChanged.load());
    EXPECT_FALSE(flags->blink.load());
    if (r.logLine) {
      EXPECT_TRUE(log.second->contains(spdlog::level::info, r.logLine)) << r.mode;
    }
    // With the entry cycle this makes 15 cycles, yet only ten digits may arrive.
    cycles(14);
    EXPECT_EQ(drain("vision_mode"), r.digits) << r.mode;
  }
}

TEST_F(ModeFixture, EntryValuesOfPersonFollowingAndMarch) {
  info.vision.vtkAngle.store(9);
  info.vision.vtkWidth.store(9);
  set_bits(info.mode.ownFault, OwnBit::VisionImageLock);
  info.inertial.azimuthAngle.store(5);
  enter(CartState::VTK);
  EXPECT_EQ(info.vision.vtkAngle.load(), 0);
  EXPECT_EQ(info.vision.vtkDist.load(), 60000);
  EXPECT_EQ(info.vision.vtkForbiddenDist.load(), 60000);
  EXPECT_EQ(info.vision.vtkWidth.load(), 0);
  // Comparing the whole word shows both that VisionLost was set and that VisionImageLock was
  // cleared.
  EXPECT_EQ(info.mode.ownFault.load(), bits(OwnBit::VisionLost));
  enter(CartState::VTM);
  EXPECT_EQ(info.vision.vtmDist.load(), 50000);
  EXPECT_EQ(info.vision.vtmForbiddenDist.load(), 50000);
  // The 5 survives both vision modes; only the RC entry resets the angle.
  EXPECT_EQ(info.inertial.azimuthAngle.load(), 5);
  enter(CartState::RC);
  EXPECT_EQ(info.inertial.azimuthAngle.load(), 0);
}

TEST_F(ModeFixture, UnknownModesHaveNoBranch) {
  enter(CartState::AGV);
  EXPECT_EQ(info.mode.cartState.load(), CartState::AGV);
  // No branch ran for AGV, so the flag set by the change was never consumed.
  EXPECT_TRUE(flags->modeChanged.load());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(drain("vision_mode"), "");
}

TEST_F(ModeFixture, TiltBeyond70DegreesForMoreThanTwoSecondsIsABodyFlip) {
  info.inertial.pitch.store(71);
  // 2000 is the limit itself and sets nothing.
  cycles(20);
  EXPECT_FALSE(has_bits(info.mode.ownFault, OwnBit::BodyFlip));
  info.inertial.pitch.store(0);
  // One level cycle resets the count, so the roll below needs its own 21 cycles.
  cycles(1);
  info.inertial.roll.store(-71);
  cycles(21);
  EXPECT_TRUE(has_bits(info.mode.ownFault, OwnBit::BodyFlip));
  // Exactly 70 is not beyond the limit and clears the bit at once.
  info.inertial.roll.store(70);
  cycles(1);
  EXPECT_FALSE(has_bits(info.mode.ownFault, OwnBit::BodyFlip));
}

TEST_F(ModeFixture, ACarrumFaultForcesMotorReleaseAfterOneSecond) {
  enter(CartState::VTK);
  info.box.carrumStatus.store(bits(CarrumBit::LeftEncodeFault | CarrumBit::LowBattery));
  // The count reaches 900; the next cycle makes it 1000, and MR is both requested and applied in
  // that cycle.
  cycles(9);
  EXPECT_EQ(info.mode.cartState.load(), CartState::VTK);
  cycles(1);
  // The logged value is masked: the low battery bit set above is not in it.
  EXPECT_TRUE(log.second->contains(spdlog::level::err, "fault into MR:1"));
  EXPECT_EQ(info.mode.cartState.load(), CartState::MR);
  // Standby is tolerated while the fault stays; person following is not.
  enter(CartState::SB);
  // The count was parked at 10000 when MR was forced, so standby is past the 1000 to 5000 range
  // that would force it.
  cycles(30);
  EXPECT_EQ(info.mode.cartState.load(), CartState::SB);
  // The fault check still sees the old mode SB in this cycle, so VTK is entered and forced out one
  // cycle later.
  enter(CartState::VTK);
  EXPECT_EQ(info.mode.cartState.load(), CartState::VTK);
  cycles(1);
  EXPECT_EQ(info.mode.cartState.load(), CartState::MR);
  // A fault that is only the low battery forces nothing.
  info.box.carrumStatus.store(bits(CarrumBit::LowBattery));
  enter(CartState::VTK);
  cycles(30);
  EXPECT_EQ(info.mode.cartState.load(), CartState::VTK);
}

// Unlike standby chosen after a forced MR, standby that is active when the fault appears is left
// after 1 s.
TEST_F(ModeFixture, ACarrumFaultInStandbyForcesMotorRelease) {
  enter(CartState::SB);
  info.box.carrumStatus.store(bits(CarrumBit::RightMotorOverTemperature));
  cycles(9);
  EXPECT_EQ(info.mode.cartState.load(), CartState::SB);
  cycles(1);
  EXPECT_EQ(info.mode.cartState.load(), CartState::MR);
  EXPECT_TRUE(log.second->contains("fault into MR:128"));
}

TEST_F(ModeFixture, OwnFaultsForceStandby) {
  enter(CartState::MR);
  set_bits(info.mode.ownFault, OwnBit::ImuInitFail | OwnBit::VisionLost);
  cycles(9);
  EXPECT_EQ(info.mode.cartState.load(), CartState::MR);
  cycles(1);
  EXPECT_EQ(info.mode.cartState.load(), CartState::SB);
  // Only the IMU fault is logged; VisionLost is outside the forcing mask, or no vision mode could
  // last after its own entry sets it.
  EXPECT_TRUE(log.second->contains(spdlog::level::err, "fault into SB:32 0"));
  // Motor release is tolerated once SB has been forced, while VTK is sent back after one cycle.
  enter(CartState::MR);
  cycles(5);
  EXPECT_EQ(info.mode.cartState.load(), CartState::MR);
  enter(CartState::VTK);
  cycles(1);
  EXPECT_EQ(info.mode.cartState.load(), CartState::SB);
}

TEST_F(ModeFixture, TheUpdateModeSuspendsFaultForcing) {
  enter(CartState::VTK);
  info.mode.nextCartState.store(CartState::Update);
  info.box.carrumStatus.store(bits(CarrumBit::LeftHallFault));
  // The first cycle enters Update despite the fault, and the following 29 keep the counter at 0.
  cycles(30);
  EXPECT_EQ(info.mode.cartState.load(), CartState::Update);
  EXPECT_EQ(modes->carrumFaultTime(), 0u);
}

TEST_F(ModeFixture, PushDownTogglesStandbyAndMotorRelease) {
  enter(CartState::SB);
  // The idle bits are still clear, so the delay passes without arming the gesture.
  cycles(21);  // the start delay
  set_bits(info.mode.stateFlags, StateBit::ImuIdle);
  set_bits(info.box.carrumStatus, CarrumBit::CartIdle);
  info.inertial.casePitch.store(12);
  calls.clear();
  cycles(1);  // arms and zeroes the reference
  EXPECT_TRUE(modes->pushArmed());
  EXPECT_EQ(calls, (std::vector<std::string>{"setPitch"}));
  EXPECT_TRUE(log.second->contains("set Case Pitch with imu[1]:0"));
  // First tilted cycle: the count is 100, not enough to toggle.
  info.inertial.casePitch.store(5);
  cycles(1);
  EXPECT_EQ(info.mode.cartState.load(), CartState::SB);
  info.inertial.casePitch.store(3);  // back level: reference again, count kept
  cycles(1);
  // Second tilted cycle: 200 is above 199, so MR is requested now and applied in the next cycle.
  info.inertial.casePitch.store(6);
  cycles(1);
  EXPECT_TRUE(log.second->contains("Case Pitch with imu:6"));
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::MR);
  cycles(1);
  EXPECT_EQ(info.mode.cartState.load(), CartState::MR);

  // In MR with push_into_MR off, the case does nothing.
  info.inertial.casePitch.store(20);
  cycles(10);
  EXPECT_EQ(info.mode.cartState.load(), CartState::MR);

  // The config is copied, changed and set as a new object; the one the slot already handed out
  // stays as it was.
  auto cfg = std::make_shared<Config>(*config->get());
  cfg->imu.push_into_MR = true;
  config->set(cfg);
  cycles(1);  // arms (the reference is zeroed)
  info.inertial.casePitch.store(20);
  cycles(2);  // two tilted cycles ask for standby
  EXPECT_EQ(info.mode.nextCartState.load(), CartState::SB);
  cycles(1);
  EXPECT_EQ(info.mode.cartState.load(), CartState::SB);
}

TEST_F(ModeFixture, ARollingCartDisarmsThePushDown) {
  enter(CartState::SB);
  cycles(21);
  set_bits(info.mode.stateFlags, StateBit::ImuIdle);
  set_bits(info.box.carrumStatus, CarrumBit::CartIdle);
  cycles(1);
  ASSERT_TRUE(modes->pushArmed());
  clear_bits(info.box.carrumStatus, CarrumBit::CartIdle);
  // One moving cycle is enough to disarm.
  cycles(1);
  EXPECT_FALSE(modes->pushArmed());
  EXPECT_TRUE(log.second->contains(spdlog::level::debug, "clear set new pitch as cart move"));
  // An IMU that keeps moving for 2 s disarms too.
  set_bits(info.box.carrumStatus, CarrumBit::CartIdle);
  cycles(1);
  clear_bits(info.mode.stateFlags, StateBit::ImuIdle);
  // 19 cycles count to 1900, and the next reaches 2000, above 1999.
  cycles(19);
  EXPECT_TRUE(modes->pushArmed());
  cycles(1);
  EXPECT_FALSE(modes->pushArmed());
  EXPECT_TRUE(log.second->contains("clear set new pitch as imu move"));
}

TEST_F(ModeFixture, TheClearVisionFaultWindowStaysOpenFiveSecondsAfterMotorRelease) {
  enter(CartState::MR);
  EXPECT_TRUE(has_bits(info.mode.stateFlags, StateBit::ClearVisionFault));
  enter(CartState::VTK);
  // The entry cycle already counted 100, so 48 more give 4900 and the window is still open; the
  // next one closes it at 5000.
  cycles(48);
  EXPECT_TRUE(has_bits(info.mode.stateFlags, StateBit::ClearVisionFault));
  cycles(1);
  EXPECT_FALSE(has_bits(info.mode.stateFlags, StateBit::ClearVisionFault));
  EXPECT_EQ(modes->clearVisionFaultTime(), 5000);
  // The fault reader stores 0 while it is open.
  enter(CartState::RC);
  fifo->handleFault("0000001000");
  EXPECT_EQ(info.vision.visionFault.load(), 0);
}

TEST_F(ModeFixture, RouteFollowingSendsTheCartStatusEveryCycleAndDropsStaleTargets) {
  info.box.odo.store(1234);
  enter(CartState::VTR);
  // Together with the entry cycle this sends three status lines.
  cycles(2);
  EXPECT_EQ(drain("cart_status"),
            "0,0,0,0,0,0,0,1234,0\r\n0,0,0,0,0,0,0,1234,0\r\n0,0,0,0,0,0,0,1234,0\r\n");
  fifo->handleLine("LR:300,300\n");
  cycles(11);  // checked at 0 .. 1000 ms: still fresh
  EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 300);
  // The age is now 1100 ms, past the limit, so both targets drop to 0.
  cycles(1);
  EXPECT_EQ(info.wheels.wheelTargetLeft.load(), 0);
  EXPECT_EQ(info.wheels.wheelTargetRight.load(), 0);
  EXPECT_EQ(log.second->matching("LR timeout").size(), 1u);
  // The targets stay stale, but the timeout is not logged again.
  cycles(5);
  EXPECT_EQ(log.second->matching("LR timeout").size(), 1u);
  // A new line makes the targets fresh again, and they are no longer overwritten.
  fifo->handleLine("LR:-200,200\n");
  cycles(3);
  EXPECT_EQ(info.wheels.wheelTargetLeft.load(), -200);
}

}  // namespace
}  // namespace rollhub
