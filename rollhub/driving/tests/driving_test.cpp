/*
 * Drives the action queue of Driving_Thread pass by pass: texts go in through addAction, runPass
 * takes one off and starts the loops it names, and the running flags, the queue and the captured
 * log show the result. The loops run on threads of their own, so the tests wait for running() to
 * turn false after finish or clearAction before they go on. The last tests let the driving thread
 * make its own passes and take ControlLoop through start, finish and restart with a loop that only
 * counts.
 */
#include <gtest/gtest.h>

#include "protocol/fifo_messages.hpp"
#include "rollhub/driving.hpp"
#include "rollhub/hash.hpp"
#include "support.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/wait.hpp"

namespace rollhub {
namespace {

using namespace std::chrono_literals;

struct DrivingFixture : test::RecordFixture {
  // The passes are driven by the test.
  Driving_Thread driving{record.context(std::make_shared<const Config>(), log.first), false};
};

TEST(Hash, KnownWords) {
  EXPECT_EQ(fnv1a("VTM"), 0x7c5b4719ea402e9eull);
  // Separators at either end or in a row, like the two commas or the CR LF pair, give no empty
  // tokens.
  EXPECT_EQ(protocol::split_tokens("::a,,b\r\nc:", ":,\r\n", ":,\r\n"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(DrivingFixture, QueueOrderAndInsertion) {
  driving.addAction("VTK", -1);
  driving.addAction("VTM", -1);
  // Position -1 appends and 0 puts the text in front of those waiting; 99 lies past the end and
  // appends too.
  driving.addAction("RC", 0);
  driving.addAction("X", 99);
  EXPECT_EQ(driving.actions(), (std::vector<std::string>{"RC", "VTK", "VTM", "X"}));
  EXPECT_TRUE(log.second->contains(spdlog::level::info, "add action:RC"));
  driving.clearAction();
  EXPECT_TRUE(driving.actions().empty());
  EXPECT_FALSE(driving.runPass());  // an empty queue only sleeps
}

TEST_F(DrivingFixture, OneTextStartsTwoLoopsAndWaitsForThemToEnd) {
  // The semicolon joins two actions in one queue entry, so a single pass starts both.
  driving.addAction("VTK;RC", -1);
  driving.addAction("VTM", -1);
  EXPECT_TRUE(driving.runPass());
  EXPECT_TRUE(driving.vtk().running());
  EXPECT_TRUE(driving.rc().running());
  EXPECT_TRUE(log.second->contains("actionBufferList[1]:RC"));
  EXPECT_TRUE(log.second->contains("bufferList[0]:VTK"));
  // VTM waits while a loop runs.
  EXPECT_FALSE(driving.runPass());
  // One bit for each of the two running loops; the refused pass added none.
  EXPECT_EQ(driving.runningMask(), 0b1001);
  EXPECT_FALSE(driving.vtm().running());

  driving.vtk().finish();
  driving.rc().finish();
  ASSERT_TRUE(testkit::wait_until([&] { return !driving.vtk().running() && !driving.rc().running(); }));
  EXPECT_TRUE(driving.runPass());
  EXPECT_TRUE(driving.vtm().running());
  EXPECT_EQ(driving.actions().size(), 0u);
}

TEST_F(DrivingFixture, ClearActionDropsTheQueueAndStopsTheRunningLoop) {
  driving.addAction("VTK", -1);
  ASSERT_TRUE(driving.runPass());
  driving.addAction("RC", -1);
  driving.clearAction();
  // Queued after the clear, so it survives, while RC queued before it is gone.
  driving.addAction("VTM", -1);
  ASSERT_TRUE(testkit::wait_until([&] { return !driving.vtk().running(); }));
  EXPECT_TRUE(driving.runPass());
  EXPECT_TRUE(driving.vtm().running());
  EXPECT_FALSE(driving.rc().running());
}

TEST_F(DrivingFixture, MoveWordNeedsExactlyThreeNumbers) {
  static_assert(fnv1a("move") == Driving_Thread::kMoveWordHash);
  driving.addAction("move:1:500", -1);  // two numbers: dropped
  // True although nothing starts: the malformed text was still taken off the queue, so it can't
  // block later ones.
  EXPECT_TRUE(driving.runPass());
  EXPECT_TRUE(driving.actions().empty());
  EXPECT_FALSE(log.second->contains("move:1 500 0"));

  driving.addAction("move,2,-300,2000", -1);
  EXPECT_TRUE(driving.runPass());
  // The speed is logged as an unsigned 16-bit value: -300 + 65536 = 65236.
  EXPECT_TRUE(log.second->contains(spdlog::level::debug, "move:2 65236 2000"));
  EXPECT_EQ(driving.move().moveType(), MoveType::MOVE_BACKWARD);
  EXPECT_EQ(driving.move().moveAmount(), 2000);
  // The move runs until the odometer has moved; end it here.
  driving.clearAction();
  ASSERT_TRUE(testkit::wait_until([&] { return !driving.move().running(); }));

  driving.addAction("BOGUS:1", -1);
  EXPECT_TRUE(driving.runPass());
  EXPECT_TRUE(driving.actions().empty());
}

TEST_F(DrivingFixture, SetConfigReachesEveryLoopInOrder) {
  auto cfg = std::make_shared<Config>();
  cfg->motor.motor_motor_dist = 700;
  driving.setConfig(cfg);
  EXPECT_EQ(driving.vtm().config()->motor.motor_motor_dist, 700);
  auto texts = log.second->texts();
  const std::vector<std::string> want{"set Driving_Thread config", "set VTKControl config",
                                      "set VTMControl config", "set moveControl config",
                                      "set RCControl config"};
  // Compares the whole captured log, so an extra line or another order fails as well.
  EXPECT_EQ(texts, want);
}

TEST(DrivingThread, TheThreadStartsQueuedActionsAndStopsCleanly) {
  test::Record record;
  auto [logger, sink] = testkit::capture_logger("rollhub");
  // Without the second argument the object runs its own thread, so no runPass is called here.
  Driving_Thread driving{record.context(std::make_shared<const Config>(), logger)};
  driving.addAction("RC", -1);
  ASSERT_TRUE(testkit::wait_until([&] { return driving.rc().running(); }));
  EXPECT_TRUE(sink->contains("enter Driving_Thread run"));
}

}  // namespace
}  // namespace rollhub

namespace rollhub {
namespace {

// A loop that counts its cycles and ends on its own after `limit` of them.
class CountingLoop final : public ControlLoop {
 public:
  CountingLoop(HubContext context, int limit)
      : ControlLoop("CountingLoop", "countingRun", std::move(context)),
        limit_(limit) {}
  // The thread must end here: once the base destructor runs, the counters are gone and calls no
  // longer reach these overrides.
  ~CountingLoop() { stopThread(); }
  void runStart(const Config&) override { ++starts; }
  // The cycle that reaches the limit is counted too: with 3 it returns true, true, false, and
  // cycles stays at 3.
  bool cycle(const Config&) override { return ++cycles < limit_; }
  void runEnd() override { ++ends; }
  std::atomic<int> starts{0}, cycles{0}, ends{0};

 private:
  int limit_;
};

TEST(ControlLoop, StartFinishAndEndingOnItsOwn) {
  test::Record record;
  auto [logger, sink] = testkit::capture_logger("rollhub");
  CountingLoop ends(record.context(nullptr, logger), 3);
  ends.start();
  ends.start();  // already running: no second thread
  ASSERT_TRUE(testkit::wait_until([&] { return !ends.running(); }));
  EXPECT_EQ(ends.starts.load(), 1);
  EXPECT_EQ(ends.cycles.load(), 3);
  // Waited for separately, so the test doesn't depend on runEnd being done when running() turns
  // false.
  ASSERT_TRUE(testkit::wait_until([&] { return ends.ends.load() == 1; }));

  CountingLoop runs(record.context(nullptr, logger), 1 << 30);
  runs.start();
  runs.finish();  // right after start: the run still ends (at most one cycle)
  ASSERT_TRUE(testkit::wait_until([&] { return !runs.running(); }));
  EXPECT_LE(runs.cycles.load(), 1);
  runs.start();  // a new run on a new thread
  // The counters carry over between runs; the first run added at most 1, so 3 proves that the
  // second one cycles.
  ASSERT_TRUE(testkit::wait_until([&] { return runs.cycles.load() >= 3; }));
  EXPECT_TRUE(runs.running());
  runs.setConfig(std::make_shared<const Config>());
  EXPECT_TRUE(sink->contains("set CountingLoop config"));
  runs.finish();
  ASSERT_TRUE(testkit::wait_until([&] { return !runs.running(); }));
  EXPECT_EQ(runs.starts.load(), 2);
}

}  // namespace
}  // namespace rollhub
