// The four control loops driven cycle by cycle on a private state record: person messages
// go in as the person reader stores them, wheel targets come out.

#include <gtest/gtest.h>

#include <thread>

#include "rollhub/driving.hpp"
#include "support.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/wait.hpp"

namespace rollhub {
namespace {

using namespace std::chrono_literals;

// What the person reader stores for one person message in person following.
void feedVTK(CommonInfo& s, const Config& c, int angle, int dist, int width = 0,
             int forbidden = 0, int ssim = 1, int predict = 0) {
  s.vision.vtkAngle.store(static_cast<int8_t>(angle));
  s.vision.vtkDist.store(static_cast<uint16_t>(dist));
  s.vision.vtkWidth.store(static_cast<uint8_t>(width));
  s.vision.vtkForbiddenDist.store(static_cast<uint16_t>(forbidden));
  s.vision.vtkSsim.store(static_cast<uint8_t>(ssim));
  s.vision.vtkPredict.store(static_cast<uint8_t>(predict));
  s.vision.vtkFresh.fetch_add(1);
  if (dist <= c.VTK.visionValidValue) s.vision.vtkInvalidTime.store(0);
  if (ssim == 1 && dist <= c.VTK.visionValidValue) {
    s.box.odoSum.store(0);
    s.inertial.yawSum.store(0);
  }
}

// ... and in march.
void feedVTM(CommonInfo& s, int angle, int dist) {
  s.box.odoSum.store(0);
  s.inertial.yawSum.store(0);
  s.vision.vtmAngle.store(static_cast<int8_t>(angle));
  s.vision.vtmDist.store(static_cast<uint16_t>(dist));
  s.vision.vtmInvalidTime.store(0);
}

// A table whose entry i is i times step, so an index can be read back from the speed.
Table ramp(int size, int step) {
  Table t;
  for (int i = 0; i < size; ++i) t.push_back(static_cast<uint16_t>(i * step));
  return t;
}

template <class Loop>
struct LoopFixture : test::RecordFixture {
  std::shared_ptr<Config> cfg = [] {
    auto c = std::make_shared<Config>();
    c->VTK.visionValidValue = 10000;
    c->VTK.visionFaultValue = 0;
    c->VTK.distTable = ramp(200, 20);
    c->VTK.angleTable = ramp(100, 3);
    c->VTM.distTable = ramp(200, 10);
    c->VTM.angleTable = ramp(100, 3);
    return c;
  }();
  std::unique_ptr<Loop> loop;
  CommonInfo& s() { return record.info(); }

  void begin() {
    loop = std::make_unique<Loop>(record.context(cfg, log.first));
    loop->beginRun(*cfg);
  }
  bool step() { return loop->step(*cfg); }
  // Runs n cycles; false when the run ended on its own before.
  bool steps(int n) {
    for (int i = 0; i < n; ++i)
      if (!step()) return false;
    return true;
  }
  std::pair<int, int> wheels() { return {s().wheels.wheelTargetLeft.load(), s().wheels.wheelTargetRight.load()}; }
  // Feeds the soft start a target, n cycles; the linear outputs.
  std::vector<int> softStart(int target, int angular, int n) {
    std::vector<int> out;
    for (int i = 0; i < n; ++i) {
      loop->targetLinearSpeed.store(static_cast<int16_t>(target));
      loop->targetAngularSpeed.store(static_cast<int16_t>(angular));
      loop->motorSpeedSoftStart(*cfg);
      out.push_back(s().wheels.linearSpeedOut.load());
    }
    return out;
  }
};

// ---------------------------------------------------------------- person following

using VTKTest = LoopFixture<VTKControl>;

TEST_F(VTKTest, SoftStartRampsAndDecays) {
  begin();
  std::vector<int> up;
  for (int v = 50; v <= 1000; v += 50) up.push_back(v);
  for (int v = 1030; v <= 1180; v += 30) up.push_back(v);
  up.push_back(1200);
  EXPECT_EQ(softStart(1200, 0, static_cast<int>(up.size()) + 2),
            [&] { auto u = up; u.push_back(1200); u.push_back(1200); return u; }());

  s().wheels.linearSpeedOut.store(400);
  EXPECT_EQ(softStart(0, 0, 11), (std::vector<int>{240, 144, 86, 51, 30, 24, 19, 15, 12, 9, 0}));

  // A tilted cart ramps by 30 throughout; a lower target falls by 80, landing on it.
  s().wheels.linearSpeedOut.store(0);
  s().inertial.roll.store(-6);
  EXPECT_EQ(softStart(100, 0, 4), (std::vector<int>{30, 60, 90, 100}));
  EXPECT_EQ(softStart(-100, 0, 3), (std::vector<int>{20, -60, -100}));
}

TEST_F(VTKTest, WheelMixingSlowsOnlyTheInnerWheel) {
  begin();
  struct Case {
    int A;
    uint16_t dist;
    std::pair<int, int> wheels;
  };
  // L = 500 after the ramp from 450.
  const std::vector<Case> cases{
      {30, 600, {500, 500 - 314}},   // 314.1 -> 314, d = 157
      {-30, 600, {500 - 314, 500}},  // d = -157
      {-29, 600, {500 - 304, 500}},  // -303.6 -> -303, halved rounding down: -152
      {0, 600, {500, 500}},
      {30, 700, {500, 500 - 366}},  // 366.4 -> 366, d = 183
  };
  for (const auto& c : cases) {
    cfg->motor.motor_motor_dist = c.dist;
    s().wheels.linearSpeedOut.store(450);
    softStart(500, c.A, 1);
    EXPECT_EQ(wheels(), c.wheels) << c.A << " " << c.dist;
    EXPECT_EQ(s().wheels.angularSpeedOut.load(), c.A);
  }
}

TEST_F(VTKTest, PersonFromRestToFarAndBack) {
  begin();
  // A person standing still at 1500 mm straight ahead: index (1500 - 900) * 0.0625 = 37.
  std::vector<int> left;
  for (int i = 0; i < 17; ++i) {
    feedVTK(s(), *cfg, 0, 1500);
    ASSERT_TRUE(step());
    left.push_back(s().wheels.wheelTargetLeft.load());
    EXPECT_EQ(s().wheels.wheelTargetRight.load(), left.back());
  }
  std::vector<int> want;
  for (int v = 50; v <= 700; v += 50) want.push_back(v);
  want.insert(want.end(), {740, 740, 740});
  EXPECT_EQ(left, want);
  EXPECT_EQ(loop->work().smoothDist, 1500);
  EXPECT_EQ(loop->targetAngularSpeed.load(), 0);

  // The person comes up to 800 mm, inside stopDist: the cart slows to a stop.
  left.clear();
  for (int i = 0; i < 12; ++i) {
    feedVTK(s(), *cfg, 0, 800);
    ASSERT_TRUE(step());
    left.push_back(s().wheels.wheelTargetLeft.load());
  }
  EXPECT_EQ(left, (std::vector<int>{444, 266, 159, 95, 57, 34, 27, 21, 16, 12, 9, 0}));
  EXPECT_EQ(loop->work().smoothDist, 800);  // a closer person is taken at once
}

TEST_F(VTKTest, DistanceSmoothingRisesSlowlyAndForbiddenZoneCaps) {
  begin();
  const std::vector<std::pair<int, int>> seq{// distance, forbidden -> smoothed
                                             {1000, 0}, {2000, 0}, {2000, 0}, {1500, 0}};
  std::vector<int> smoothed;
  for (auto [d, f] : seq) {
    feedVTK(s(), *cfg, 0, d, 0, f);
    ASSERT_TRUE(step());
    smoothed.push_back(loop->work().smoothDist);
  }
  EXPECT_EQ(smoothed, (std::vector<int>{1000, 1600, 1840, 1500}));

  // A forbidden zone nearer than the person: driven as if the person stood at the zone.
  feedVTK(s(), *cfg, 0, 2000, 0, 1200);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->work().smoothDist, 1200);
  EXPECT_EQ(loop->work().linearCmd, 18 * 20);  // (1200 - 900) * 0.0625 = 18.75
}

TEST_F(VTKTest, BearingFilterAndAngularCommand) {
  begin();
  struct Row {
    int bearing;
    double filtered;
    int angular;  // target angular speed
  };
  // Gain about 0.9987: the filtered bearing follows closely. Index = 2 * |bearing|, entry
  // 3 per index, times the factor 0.8 + 0.001 * linear (at most 1).
  const std::vector<Row> rows{
      {10, 9.986684420772303, 57},    // index 19; linear 740 -> factor 1
      {10, 9.999982293081375, 57},    //
      {-4, -3.981382969348651, -21},  // index 7 -> -21
      {0, -0.00529440160876149, 0},   // below one degree: no turn
  };
  for (const auto& r : rows) {
    feedVTK(s(), *cfg, r.bearing, 1500);
    ASSERT_TRUE(step());
    EXPECT_NEAR(loop->bearingFilter().x, r.filtered, 1e-12) << r.bearing;
    EXPECT_EQ(loop->targetAngularSpeed.load(), r.angular) << r.bearing;
  }

  // Standing cart (linear 0) at 1000 mm: factor 0.8; a small turn is held back as dead band.
  // The filtered bearing comes up from below, so 2 * 4.99998 gives index 9.
  cfg->VTK.stopDist = 1600;
  struct Small {
    int bearing;
    int command;
    int target;
  };
  for (auto [b, command, target] : std::vector<Small>{{2, 7, 0}, {5, 21, 21}, {-5, -21, -21}}) {
    for (int i = 0; i < 3; ++i) feedVTK(s(), *cfg, b, 1000), step();
    EXPECT_EQ(loop->work().linearCmd, 0);
    EXPECT_EQ(loop->work().angularCmd, command) << b;  // entry times 0.8, truncated
    EXPECT_EQ(loop->targetAngularSpeed.load(), target) << b;
  }

  // The heading change since the message corrects the bearing; a person closer than 700 mm
  // in front of the standard cart gets no turn.
  feedVTK(s(), *cfg, 5, 1000);
  s().inertial.yawSum.store(-5.5);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->estimatedBearing(), 0);
  feedVTK(s(), *cfg, 20, 650);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->work().angularCmd, 0);
}

TEST_F(VTKTest, NoMessageCountsAsLostThenLostIntoStandby) {
  cfg->VTK.lost_into_sb_timeout = 2000;
  begin();
  feedVTK(s(), *cfg, 0, 1500);
  // Cycles 1..19 track on the last message; cycle 20 reaches 1000 ms without a message.
  ASSERT_TRUE(steps(19));
  EXPECT_GT(loop->targetLinearSpeed.load(), 0);
  EXPECT_FALSE(has_bits(s().mode.ownFault, OwnBit::VisionLost));
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->targetLinearSpeed.load(), 0);
  EXPECT_EQ(loop->estimatedDistance(), 65535);
  EXPECT_EQ(s().vision.vtkInvalidTime.load(), 1000);
  EXPECT_TRUE(has_bits(s().mode.ownFault, OwnBit::VisionLost));
  // Lost timer 50 now; standby once it exceeds 2000: the 41st lost cycle ends the run.
  ASSERT_TRUE(steps(39));
  EXPECT_EQ(s().mode.nextCartState.load(), CartState::None);
  EXPECT_FALSE(step());
  EXPECT_EQ(s().mode.nextCartState.load(), CartState::SB);
  EXPECT_FALSE(loop->keepRunning());
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "lost into sb"));
  loop->endRun();
  EXPECT_FALSE(has_bits(s().mode.ownFault, OwnBit::VisionLost));
  EXPECT_TRUE(log.second->contains(spdlog::level::debug, "exit VTKOperate_Thread"));
}

TEST_F(VTKTest, LostCloseByOnEitherSideIsNearLost) {
  cfg->VTK.near_lost_into_sb_limit_angle = 10;
  struct Case {
    int bearing;
    int dist;
    int cartType;
    bool nearLost;
  };
  const std::vector<Case> cases{
      {0, 600, 0, true},   {8, 600, 0, true},   {-8, 600, 0, true},  // both sides alike
      {-12, 600, 0, false}, {12, 600, 0, false}, {0, 800, 0, false}, {0, 600, 1, false},
  };
  for (const auto& c : cases) {
    log.second->clear();
    record.info().mode.nextCartState.store(CartState::None);
    s().settings.cartType.store(c.cartType);
    begin();
    feedVTK(s(), *cfg, c.bearing, c.dist);
    ASSERT_TRUE(step());
    feedVTK(s(), *cfg, 0, 65535);  // the vision side reports the person lost
    // More than 500 ms lost: the 11th lost cycle.
    ASSERT_TRUE(steps(10));
    const bool ended = !step();
    EXPECT_EQ(ended, c.nearLost) << c.bearing << " " << c.dist << " " << c.cartType;
    EXPECT_EQ(log.second->contains(spdlog::level::info, "near lost into sb"), c.nearLost);
    EXPECT_EQ(s().mode.nextCartState.load(), c.nearLost ? CartState::SB : CartState::None);
  }
}

TEST_F(VTKTest, PersonWalkingUpToTheStandingCartIsNear) {
  cfg->VTK.near_into_sb_limit_diff_imu_angle = 20;
  begin();
  set_bits(s().box.carrumStatus, CarrumBit::CartIdle);
  s().inertial.yaw.store(350);
  // First seen at 700 mm, 30 % wide; then 40 % wide: grown by 10 %.
  feedVTK(s(), *cfg, 0, 700, 30);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->work().nearTimer, 0);
  feedVTK(s(), *cfg, 0, 700, 40);
  ASSERT_TRUE(steps(10));
  EXPECT_EQ(loop->work().nearTimer, 500);

  // A heading change of 20 degrees across 0/360 restarts the rule.
  s().inertial.yaw.store(10);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->work().refYaw, -1);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->work().nearTimer, 0);

  // Growing again from the new smallest width: standby after more than 1000 ms.
  feedVTK(s(), *cfg, 0, 700, 30);
  ASSERT_TRUE(step());
  for (int i = 0; i < 20; ++i) {  // fresh messages, so the person is never lost
    feedVTK(s(), *cfg, 0, 700, 45);
    ASSERT_TRUE(step());
  }
  feedVTK(s(), *cfg, 0, 700, 45);
  EXPECT_FALSE(step());
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "near into sb"));
  EXPECT_EQ(s().mode.nextCartState.load(), CartState::SB);
}

TEST_F(VTKTest, NearRuleOfTheSecondCaseAndOfPlainDistance) {
  cfg->VTK.near_into_sb_limit_diff_imu_angle = 20;
  begin();
  set_bits(s().box.carrumStatus, CarrumBit::CartIdle);
  // Seen first at 800 mm (largest distance >= 750), then at 600 mm (<= 650) 10 % wider.
  feedVTK(s(), *cfg, 0, 800, 20);
  ASSERT_TRUE(step());
  feedVTK(s(), *cfg, 0, 600, 30);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->work().nearTimer, 50);
  // Off to the side (10 degrees or more) the rule does not look.
  feedVTK(s(), *cfg, 12, 600, 30);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->work().nearTimer, 50);

  cfg->func.VTK.useWidthIntoSB = false;
  cfg->func.VTK.useDistIntoSB = true;
  cfg->VTK.near_into_sb_dist = 800;
  begin();
  for (int i = 0; i < 20; ++i) {  // 1000 ms: not more than the time-out yet
    feedVTK(s(), *cfg, 0, 750);
    ASSERT_TRUE(step());
  }
  feedVTK(s(), *cfg, 0, 750);
  EXPECT_FALSE(step());
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "near into sb"));
}

TEST_F(VTKTest, ApproachOffsetRampsIn) {
  begin();
  s().box.realLinearSpeed.store(500);  // offset 0.1 * 500 = 50
  std::vector<int> est;
  for (int d : {2000, 1900, 1800, 1700}) {
    feedVTK(s(), *cfg, 0, d);
    ASSERT_TRUE(step());
  }
  EXPECT_TRUE(loop->work().offsetActive);
  EXPECT_EQ(loop->work().approachOffset, 50);
  for (int i = 0; i < 6; ++i) {
    est.push_back(loop->estimatedDistance());
    ASSERT_TRUE(step());
  }
  // The ramp restarted at the third approach and rises 0.2 per cycle, in single precision
  // (0.6f * 50 is a hair above 30).
  EXPECT_EQ(est, (std::vector<int>{1690, 1680, 1669, 1660, 1650, 1650}));
}

TEST_F(VTKTest, FrozenImageLocksAndDeadReckons) {
  begin();
  feedVTK(s(), *cfg, 0, 3000);
  ASSERT_TRUE(step());
  // Frozen frames: the estimate falls by what the cart drove, consumed cycle by cycle.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(has_bits(s().mode.ownFault, OwnBit::VisionImageLock)) << i;
    feedVTK(s(), *cfg, 0, 3000, 0, 0, /*ssim=*/0);
    s().box.odoSum.fetch_add(100.7);
    ASSERT_TRUE(step());
    EXPECT_EQ(loop->estimatedDistance(), 3000 - 100 * (i + 1));
    EXPECT_EQ(s().box.odoSum.load(), 0.0);
  }
  EXPECT_TRUE(has_bits(s().mode.ownFault, OwnBit::VisionImageLock));
  // The fault distance dead-reckons too; a good frame releases the lock.
  feedVTK(s(), *cfg, 0, 0);
  s().box.odoSum.fetch_add(50);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->estimatedDistance(), 2650);
  feedVTK(s(), *cfg, 0, 2600);
  ASSERT_TRUE(step());
  EXPECT_FALSE(has_bits(s().mode.ownFault, OwnBit::VisionImageLock));
  EXPECT_EQ(loop->estimatedDistance(), 2600);
}

TEST_F(VTKTest, DeadReckoningLosesNoOdometerIncrement) {
  begin();
  feedVTK(s(), *cfg, 0, 9000);
  ASSERT_TRUE(step());
  feedVTK(s(), *cfg, 0, 9000, 0, 0, 0);
  constexpr int kAdds = 5000;
  std::atomic<bool> done{false};
  std::thread link([&] {
    for (int i = 0; i < kAdds; ++i) s().box.odoSum.fetch_add(1.0);
    done = true;
  });
  while (!done) {
    s().vision.vtkInvalidTime.store(0);
    step();
  }
  link.join();
  s().vision.vtkInvalidTime.store(0);
  step();
  EXPECT_EQ(loop->estimatedDistance(), 9000 - kAdds);
}

TEST_F(VTKTest, FaultPauseAndPredictionGiveZeroTargets) {
  begin();
  for (int i = 0; i < 5; ++i) feedVTK(s(), *cfg, 0, 1500), step();
  ASSERT_GT(loop->targetLinearSpeed.load(), 0);
  s().vision.visionFault.store(bits(VisionBit::Inference));
  feedVTK(s(), *cfg, 0, 1500);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->targetLinearSpeed.load(), 0);
  EXPECT_EQ(loop->work().linearCmd, 740);  // computed all the same
  s().vision.visionFault.store(1u << 10);         // beyond the ten vision bits: ignored
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->targetLinearSpeed.load(), 740);
  s().vision.visionFault.store(0);
  set_bits(s().mode.stateFlags, StateBit::CartPause);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->targetLinearSpeed.load(), 0);
  clear_bits(s().mode.stateFlags, StateBit::CartPause);

  // Only predicted while the cart stands: lost; predicted while driving: followed.
  feedVTK(s(), *cfg, 0, 1500, 0, 0, 1, 1);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->work().lostTimer, 0);
  feedVTK(s(), *cfg, 0, 800);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->work().linearCmd, 0);
  feedVTK(s(), *cfg, 0, 1500, 0, 0, 1, 1);
  ASSERT_TRUE(step());
  EXPECT_EQ(loop->work().lostTimer, 50);
  EXPECT_TRUE(has_bits(s().mode.ownFault, OwnBit::VisionLost));
}

TEST_F(VTKTest, LogsOfOneCycle) {
  begin();
  s().settings.VTK_log.store(true);
  s().settings.driving_log.store(true);
  s().box.realSpeedLeft.store(11);
  s().box.realSpeedRight.store(12);
  feedVTK(s(), *cfg, 0, 1500);
  ASSERT_TRUE(step());
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "VTKControl run"));
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "VTK ctl:1500 0 | 740 0 | 740 0"));
  EXPECT_TRUE(log.second->contains(spdlog::level::info,
                                   "driving info:11 12 | 740 0 | 50 0 | 0 | 50 0 | 50 50"));
}

// ---------------------------------------------------------------- march

using VTMTest = LoopFixture<VTMControl>;

TEST_F(VTMTest, SoftStartSequences) {
  begin();
  std::vector<int> up{30, 60, 90, 120, 160, 200, 220, 240, 260, 280, 300};
  for (int v = 310; v <= 350; v += 10) up.push_back(v);
  for (int v = 355; v <= 400; v += 5) up.push_back(v);
  EXPECT_EQ(softStart(400, 0, static_cast<int>(up.size())), up);
  EXPECT_EQ(softStart(100, 0, 5), (std::vector<int>{300, 230, 160, 110, 100}));  // 400 -> 100
  s().wheels.linearSpeedOut.store(8);
  EXPECT_EQ(softStart(0, 0, 3), (std::vector<int>{6, 4, 0}));
  s().wheels.linearSpeedOut.store(130);
  EXPECT_EQ(softStart(100, 0, 1), (std::vector<int>{100}));
}

TEST_F(VTMTest, MarchDrivesBackwards) {
  begin();
  s().wheels.linearSpeedOut.store(300);
  softStart(300, 30, 1);  // L = 300, d = 157
  EXPECT_EQ(wheels(), std::make_pair(157 - 300, -(157 + 300)));
  softStart(300, -30, 1);
  EXPECT_EQ(wheels(), std::make_pair(-157 - 300, -(-157 + 300)));
}

TEST_F(VTMTest, ArmsWhenThePersonStepsBackThenDrives) {
  begin();
  feedVTM(s(), 0, 1000);
  ASSERT_TRUE(step());
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "lastVisionDist:1000"));
  feedVTM(s(), 0, 1150);
  ASSERT_TRUE(step());
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "diffVisionDist:150 1000 1150 | false"));
  EXPECT_FALSE(loop->work().armed);
  feedVTM(s(), 0, 1250);
  ASSERT_TRUE(step());
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "diffVisionDist:250 1000 1250 | true"));
  EXPECT_TRUE(loop->work().armed);
  EXPECT_EQ(s().wheels.linearSpeedOut.load(), 0);

  // 1500 mm: smoothed 0.6 * 1500 + 0.4 * smoothed; index (2500 - smoothed) * 0.0625.
  std::vector<int> smoothed, linear, left;
  for (int i = 0; i < 4; ++i) {
    feedVTM(s(), 0, 1500);
    ASSERT_TRUE(step());
    smoothed.push_back(loop->work().smoothDist);
    linear.push_back(loop->work().linearCmd);
    left.push_back(s().wheels.wheelTargetLeft.load());
  }
  // smoothed 1000 -> 1090 -> 1186 -> 1374 -> ...
  EXPECT_EQ(smoothed, (std::vector<int>{1374, 1449, 1479, 1491}));
  EXPECT_EQ(linear, (std::vector<int>{700, 650, 630, 630}));
  EXPECT_EQ(left, (std::vector<int>{-30, -60, -90, -120}));
}

TEST_F(VTMTest, ArmsAfterTheFirstSecondWhenLost) {
  begin();
  ASSERT_TRUE(steps(19));  // start timer 950
  EXPECT_FALSE(loop->work().armed);
  EXPECT_TRUE(has_bits(s().mode.ownFault, OwnBit::VisionLost));
  ASSERT_TRUE(step());  // 1000
  EXPECT_TRUE(loop->work().armed);
  feedVTM(s(), 0, 2000);
  ASSERT_TRUE(step());
  // Lost cycles leave the smoothed distance at 0: 0.6 * 2000 = 1200, index 81.
  EXPECT_EQ(loop->work().smoothDist, 1200);
  EXPECT_EQ(loop->work().linearCmd, 810);
  EXPECT_FALSE(has_bits(s().mode.ownFault, OwnBit::VisionLost));
}

TEST_F(VTMTest, InfoLostThenLostIntoStandby) {
  cfg->VTM.lost_into_sb_timeout = 500;
  begin();
  feedVTM(s(), 0, 1000);
  ASSERT_TRUE(steps(20));  // 1000 ms: not more than the time-out
  EXPECT_FALSE(log.second->contains("VTM info is lost"));
  ASSERT_TRUE(step());
  EXPECT_EQ(log.second->matching("VTM info is lost").size(), 1u);
  EXPECT_EQ(s().vision.vtmInvalidTime.load(), 1000);
  ASSERT_TRUE(steps(9));  // lost timer 500
  EXPECT_EQ(log.second->matching("VTM info is lost").size(), 10u);
  EXPECT_FALSE(step());
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "lost into sb"));
  EXPECT_EQ(s().mode.nextCartState.load(), CartState::SB);
  loop->endRun();
  EXPECT_TRUE(log.second->contains(spdlog::level::debug, "exit VTM RUN"));
}

TEST_F(VTMTest, StandingCartFarAndStepBackRules) {
  struct Case {
    std::vector<int> dists;  // one per cycle, the last repeated
    uint16_t farDist;
    int cycles;              // the cycle that ends the run
    std::string line;
  };
  cfg->VTM.step_backward_into_sb_dist = 300;
  cfg->VTM.step_backward_into_sb_timeout = 500;
  const std::vector<Case> cases{
      {{2000}, 1500, 21, "far into sb : 1050 | 1000"},
      // closest 2600; 3000 is 400 farther: 11 cycles beyond 500 ms
      {{2600, 3000}, 5000, 12, "step backward into sb : 550 | 500"},
      // a step back of 300 or less leaves the timer alone
      {{2600, 2900, 2900}, 5000, 0, ""},
  };
  for (const auto& c : cases) {
    cfg->VTM.far_into_sb_dist = c.farDist;
    log.second->clear();
    begin();
    set_bits(s().box.carrumStatus, CarrumBit::CartIdle);
    int ended = 0;
    for (int i = 0; i < 40 && !ended; ++i) {
      feedVTM(s(), 0, c.dists[std::min<size_t>(i, c.dists.size() - 1)]);
      if (!step()) ended = i + 1;
    }
    EXPECT_EQ(ended, c.cycles) << c.line;
    if (!c.line.empty()) {
      EXPECT_TRUE(log.second->contains(spdlog::level::info, c.line));
    }
  }
  // A driving cart (not idle) never asks.
  cfg->VTM.far_into_sb_dist = 1500;
  begin();
  clear_bits(s().box.carrumStatus, CarrumBit::CartIdle);
  for (int i = 0; i < 40; ++i) {
    feedVTM(s(), 0, 2000);
    ASSERT_TRUE(step());
  }
}

TEST_F(VTMTest, SteeringDeadBand) {
  begin();
  feedVTM(s(), 0, 400);
  step();
  feedVTM(s(), 0, 650);  // 250 farther: armed
  step();
  ASSERT_TRUE(loop->work().armed);
  struct Row {
    int bearing;
    bool centred;
    int angular;
  };
  // Smoothed distance about 600: lateral offset 600 tan(bearing).
  const std::vector<Row> rows{
      {10, false, 50},  // 105 mm, not centred: steer; index 17 -> 51, capped at 50
      {3, true, 0},     // 31 mm: centred
      {6, true, 0},     // 63 mm: within the band
      {-6, true, 0},
      {10, false, 50},  // beyond 100 mm: released
      {-10, false, -50},
  };
  for (const auto& r : rows) {
    for (int i = 0; i < 3; ++i) feedVTM(s(), r.bearing, 600), step();
    EXPECT_EQ(loop->work().centred, r.centred) << r.bearing;
    EXPECT_EQ(loop->targetAngularSpeed.load(), r.angular) << r.bearing;
  }
  // Beyond far_into_sb_dist no steering.
  for (int i = 0; i < 6; ++i) feedVTM(s(), 10, 1200), step();
  EXPECT_EQ(loop->targetAngularSpeed.load(), 0);
  // A paused cart: zero targets.
  set_bits(s().mode.stateFlags, StateBit::CartPause);
  feedVTM(s(), 0, 1000);
  step();
  EXPECT_EQ(loop->targetLinearSpeed.load(), 0);
  EXPECT_GT(loop->work().linearCmd, 0);
}

// ---------------------------------------------------------------- remote control

using RCTest = LoopFixture<RCControl>;

TEST_F(RCTest, HeadingCorrectionFromTheSummedYaw) {
  begin();
  set_bits(s().box.carrumStatus, CarrumBit::RcSign);
  struct Row {
    double azimuth;
    int left;
  };
  for (auto [az, left] : std::vector<Row>{{10, 104}, {-10, -105}, {0.2, 2}, {0, 0}}) {
    s().inertial.azimuthAngle.store(az);
    ASSERT_TRUE(step());
    EXPECT_EQ(s().wheels.wheelTargetLeft.load(), left) << az;
    EXPECT_EQ(s().inertial.azimuthAngle.load(), az);
  }
  s().inertial.azimuthAngle.store(10);
  clear_bits(s().box.carrumStatus, CarrumBit::RcSign);
  ASSERT_TRUE(step());
  EXPECT_EQ(s().wheels.wheelTargetLeft.load(), 0);
  EXPECT_EQ(s().inertial.azimuthAngle.load(), 0.0);
}

TEST_F(RCTest, TiltCorrectionAfterFiveCycles) {
  begin();
  struct Row {
    int roll;
    int right;
  };
  const std::vector<Row> rows{{8, 0}, {8, 0}, {8, 0}, {8, 0}, {8, 8},  {9, 9},
                              {5, 0}, {-8, 0}, {-8, 0}, {-8, 0}, {-8, 0}, {-8, -8}, {-20, -22}};
  for (size_t i = 0; i < rows.size(); ++i) {
    s().inertial.roll.store(static_cast<int16_t>(rows[i].roll));
    ASSERT_TRUE(step());
    EXPECT_EQ(s().wheels.wheelTargetRight.load(), rows[i].right) << i;
  }
}

// ---------------------------------------------------------------- move

using MoveTest = LoopFixture<moveControl>;

struct MoveRun {
  int linear;
  int angular;
  std::pair<int, int> wheels;
  bool going;
};

TEST_F(MoveTest, ForwardRunByOdometer) {
  cfg->motor.motor_motor_dist = 600;
  loop = std::make_unique<moveControl>(record.context(cfg, log.first));
  s().box.odo.store(4294967000u);  // the counter wraps during the run
  loop->start(MoveType::MOVE_FORWARD, 300, 1000);  // starts a thread: stop it, drive by hand
  loop->finish();
  ASSERT_TRUE(testkit::wait_until([&] { return !loop->running(); }));
  s().wheels.linearSpeedOut.store(0);
  loop->beginRun(*cfg);
  std::vector<int> speeds;
  for (int i = 0; i < 17; ++i) {
    ASSERT_TRUE(step());
    speeds.push_back(s().wheels.linearSpeedOut.load());
    s().box.odo.fetch_add(60);  // 17 * 60 = 1020
  }
  std::vector<int> want;
  for (int v = 20; v <= 300; v += 20) want.push_back(v);
  want.insert(want.end(), {300, 300});
  EXPECT_EQ(speeds, want);
  EXPECT_EQ(wheels(), std::make_pair(300, 300));
  EXPECT_FALSE(step());  // progress 1020 > 1000
  EXPECT_EQ(s().wheels.linearSpeedOut.load(), 0);
  EXPECT_EQ(wheels(), std::make_pair(0, 0));
  EXPECT_TRUE(log.second->contains(spdlog::level::info,
                                   "move forward [true] : 1020 724 -296 | 1000 0 0"));
}

TEST_F(MoveTest, RunsAndSpinsThroughTheDrivingThread) {
  struct Case {
    std::string action;
    int odoStep;  // per 20 ms of the test's own "world"
    int yawStep;
    int16_t startYaw;
    MoveRun running;
  };
  const std::vector<Case> cases{
      // backward: target -300, ends when the odometer fell by more than 500
      {"move:2:300:500", -4, 0, 0, {-300, 0, {-300, -300}, true}},
      // spin up by yaw: -30 deg/s, d = -157
      {"move:4:30:90", 0, 2, 100, {0, -30, {-157, 157}, true}},
      // spin down across 0/360: 30 -> 0 -> 350 ... ends past 60 degrees
      {"move:3:30:60", 0, -2, 30, {0, 30, {157, -157}, true}},
      // spin up across 360/0
      {"move:4:30:45", 0, 2, 340, {0, -30, {-157, 157}, true}},
  };
  for (const auto& c : cases) {
    log.second->clear();
    s().inertial.yaw.store(c.startYaw);
    s().box.odo.store(100000);
    Driving_Thread driving{record.context(cfg, log.first), false};
    driving.addAction(c.action, -1);
    ASSERT_TRUE(driving.runPass());
    auto& mv = driving.move();
    bool seen = false;
    int16_t yaw = c.startYaw;
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          if (!mv.running()) return true;
          if (s().wheels.linearSpeedOut.load() == c.running.linear &&
              s().wheels.angularSpeedOut.load() == c.running.angular && wheels() == c.running.wheels)
            seen = true;
          s().box.odo.fetch_add(static_cast<uint32_t>(c.odoStep));
          yaw = static_cast<int16_t>((yaw + c.yawStep + 360) % 360);
          s().inertial.yaw.store(yaw);
          std::this_thread::sleep_for(20ms);
          return false;
        },
        std::chrono::seconds(30)))
        << c.action;
    EXPECT_TRUE(seen) << c.action;
    // Ended by itself soon after passing the amount, speeds and wheel targets at 0.
    EXPECT_GT(mv.progress(), mv.moveAmount()) << c.action;
    EXPECT_LT(mv.progress(), mv.moveAmount() + 40) << c.action;
    EXPECT_EQ(wheels(), std::make_pair(0, 0)) << c.action;
    EXPECT_EQ(s().wheels.linearSpeedOut.load(), 0);
    EXPECT_EQ(s().wheels.angularSpeedOut.load(), 0);
    EXPECT_TRUE(log.second->contains(spdlog::level::debug, "exit MOVE RUN")) << c.action;
  }
}

TEST_F(MoveTest, UnknownTypeEndsAfterOneCycle) {
  for (int type : {0, 5}) {
    begin();
    loop->start(static_cast<MoveType>(type), 300, 100);
    ASSERT_TRUE(testkit::wait_until([&] { return !loop->running(); }));
    EXPECT_TRUE(log.second->contains(spdlog::level::info, "moveControl run"));
    EXPECT_EQ(wheels(), std::make_pair(0, 0));
  }
}

// ---------------------------------------------------------------- on their threads

TEST(ControlLoopThreads, PersonFollowingEndsByStandbyAndByFinish) {
  test::Record record;
  auto [logger, sink] = testkit::capture_logger("rollhub");
  auto cfg = std::make_shared<Config>();
  cfg->VTK.visionValidValue = 10000;
  cfg->VTK.lost_into_sb_timeout = 200;
  VTKControl vtk{record.context(cfg, logger)};
  vtk.start();
  ASSERT_TRUE(testkit::wait_until([&] { return !vtk.running(); }));
  EXPECT_TRUE(sink->contains("lost into sb"));
  EXPECT_EQ(record.info().mode.nextCartState.load(), CartState::SB);
  EXPECT_FALSE(has_bits(record.info().mode.ownFault, OwnBit::VisionLost));

  auto patient = std::make_shared<Config>(*cfg);
  patient->VTK.lost_into_sb_timeout = 60000;
  vtk.setConfig(patient);
  vtk.start();
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(vtk.running());
  vtk.finish();
  ASSERT_TRUE(testkit::wait_until([&] { return !vtk.running(); }));
  EXPECT_EQ(sink->matching("exit VTKOperate_Thread").size(), 2u);
}

}  // namespace
}  // namespace rollhub
