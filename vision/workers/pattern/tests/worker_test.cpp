#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "probe.hpp"
#include "testkit/child.hpp"
#include "testkit/process.hpp"
#include "testkit/stop_sequence.hpp"
#include "testkit/stdout_capture.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using namespace vision;
using vision::test::Probe;

namespace {


class WorkerPattern : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VISION_WORKER_PROGRAM", CART_BINARY_DIR "/vision/workers/pattern/vision_worker_probe", 1);
  }
  std::shared_ptr<Conf> conf(double period) {
    return Conf::from_json(json{{"probe", {{"affinity", json::array()}, {"niceness", 0}}}, {"probe_period", period}});
  }
  std::unique_ptr<Probe> start(std::unique_ptr<Probe> p) {
    testkit::StdoutToFile redirect(out_);
    p->start();
    return p;
  }
  std::string printed() { return testkit::read_file(out_); }

  testkit::TempDir dir_;
  std::filesystem::path out_ = dir_ / "stdout.txt";
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<testkit::CaptureSink> sink_;
  void make_logger() { std::tie(logger_, sink_) = testkit::capture_logger("probe"); }
};

}  // namespace

TEST_F(WorkerPattern, StopEndsALiveWorkerBySignalsWithTheirLines) {
  make_logger();
  // A pause far longer than the stop's: the worker is still inside it when the signals come,
  // however slow the machine.
  auto p = start(std::make_unique<Probe>(logger_, conf(600.0), json::object()));
  p->stop_pause = 1.0;
  ASSERT_TRUE(testkit::wait_until([&] { return p->received().size() == 1; }));
  sink_->clear();
  p->stop();
  EXPECT_EQ(sink_->texts(), testkit::stop_sequence("Probe", {.reader = true, .signalled = true}));
  EXPECT_FALSE(p->_proc.has_value());
  const std::string out = printed();
  EXPECT_NE(out.find("ProbeProcess[" + std::to_string(::getpid()) + "] __init__"), std::string::npos) << out;
  EXPECT_NE(out.find("] run"), std::string::npos) << out;
  EXPECT_EQ(out.find("update - while - finished"), std::string::npos) << out;
}

TEST_F(WorkerPattern, BlockOfAKilledWorkerIsRemovedByItsFrontEnd) {
  make_logger();
  auto p = start(std::make_unique<Probe>(logger_, conf(3.0), json{{"make_block", true}}));
  p->stop_pause = 1.0;
  ASSERT_TRUE(testkit::wait_until([&] { return p->received().size() == 1; }));
  ASSERT_TRUE(std::filesystem::exists("/dev/shm" + p->block_name));
  p->stop();  // the worker is killed, so its own clean-up never runs
  EXPECT_TRUE(sink_->contains("stop-5-2 exitcode: -15/False"));
  EXPECT_FALSE(std::filesystem::exists("/dev/shm" + p->block_name));
}

TEST_F(WorkerPattern, WorkerThatEndsOnExitGetsNoSignal) {
  make_logger();
  auto p = start(std::make_unique<Probe>(logger_, conf(0.05), json::object(), /*reader=*/false));
  p->stop_pause = 30.0;  // the stop waits for the end on the exit command, at most this long
  ASSERT_TRUE(testkit::wait_until([&] { return printed().find("] run") != std::string::npos; }));
  sink_->clear();
  p->stop();
  // Without a reader thread the exit command goes before "stop-1".
  EXPECT_EQ(sink_->texts(), testkit::stop_sequence("Probe", {.qsize = 1}));
  EXPECT_NE(printed().find("ProbeProcess update - while - finished"), std::string::npos);
}

TEST_F(WorkerPattern, WorkerWhoseSetupFailedIsFoundEnded) {
  make_logger();
  auto p = start(std::make_unique<Probe>(logger_, conf(0.05), json{{"fail_setup", true}}));
  ASSERT_TRUE(testkit::wait_until([&] { return !p->_proc->is_alive(); }));
  EXPECT_EQ(p->_proc->exitcode(), 1);
  p->stop();
  EXPECT_TRUE(sink_->contains("Probe stop-5"));
  EXPECT_TRUE(sink_->matching("exitcode").empty());
  EXPECT_TRUE(sink_->contains("Probe stop-e"));
}

TEST_F(WorkerPattern, PacketsLeftAtStopAreCountedAndDroppedWithoutWaiting) {
  make_logger();
  auto probe = std::make_unique<Probe>(logger_, conf(1.5), json{{"burst", 5}}, true, "qOut.qsize={}");
  probe->hold = true;
  auto p = start(std::move(probe));
  ASSERT_TRUE(testkit::wait_until([&] { return p->qOut->qsize() == 6; }));
  p->stop();
  EXPECT_TRUE(sink_->contains("qOut.qsize=6"));
  EXPECT_TRUE(p->received().empty());
  EXPECT_EQ(p->qOut->qsize(), 0);
}

TEST_F(WorkerPattern, WorkerKeepsItsConfigurationAsItStoodAtStart) {
  make_logger();
  auto c = conf(0.05);
  auto p = start(std::make_unique<Probe>(logger_, c, json::object()));
  c->set("probe", json{{"affinity", json::array({0})}, {"niceness", 5}});
  p->qIn->put("bad");  // the reader thread logs the packet's error and goes on
  p->qIn->put("hello");
  ASSERT_TRUE(testkit::wait_until([&] { return p->received().size() == 2; }));
  EXPECT_TRUE(sink_->contains(spdlog::level::err, "bad packet"));
  auto got = p->received();
  EXPECT_EQ(got[0], json::array({"conf", {{"affinity", json::array()}, {"niceness", 0}}}));
  EXPECT_EQ(got[1], json::array({"echo", "hello"}));  // a command other than EXIT goes on
  EXPECT_TRUE(p->_proc->is_alive());
  p->stop();
}

TEST_F(WorkerPattern, ErrorsOfATurnArePrintedAndTheLoopGoesOn) {
  make_logger();
  auto p = start(std::make_unique<Probe>(logger_, conf(0.02), json{{"fail_turn", true}}));
  ASSERT_TRUE(testkit::wait_until([&] { return printed().find("turn error 3") != std::string::npos; }));
  p->stop();
}

TEST_F(WorkerPattern, ReaderThreadLogsItsStartAndStopNeedsAStart) {
  make_logger();
  auto p = start(std::make_unique<Probe>(logger_, conf(1.5), json::object()));
  EXPECT_TRUE(testkit::wait_until([&] { return sink_->contains("Probe[" + std::to_string(::getpid()) + "] _get"); }));
  EXPECT_TRUE(sink_->contains("Probe[" + std::to_string(::getpid()) + "] __init__"));
  EXPECT_TRUE(sink_->contains("Probe[" + std::to_string(::getpid()) + "] start"));
  p->stop();
  // Stopped already (the reader joined, the worker gone): a second stop logs and returns.
  sink_->clear();
  p->stop();
  EXPECT_EQ(sink_->texts(), (std::vector<std::string>{"Probe stop-0", "Probe was stopped already"}));

  Probe never(logger_, conf(1.0), json::object());
  EXPECT_THROW(never.stop(), std::logic_error);
  EXPECT_TRUE(never.stopped);
}

// The reader thread calls the derived front end's on_packet: dropping the front end must end
// it before any derived member goes. The hook holds the reader inside on_packet and watches,
// for a second, whether the probe's members are destroyed under it.
TEST_F(WorkerPattern, TheReaderEndsBeforeTheDerivedPartIsDestroyed) {
  make_logger();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto late = std::make_shared<std::atomic<bool>>(false);
  auto p = std::make_unique<Probe>(logger_, conf(0.05), json::object());
  p->witness = std::shared_ptr<void>(nullptr, [gone](void*) { gone->store(true); });
  p->on_packet_hook = [gone, entered, late](const json&) {
    if (entered->exchange(true)) return;
    // Copies: the hook itself is one of the members that must still be there.
    auto g = gone;
    auto l = late;
    testkit::wait_until([&] { return g->load(); }, std::chrono::seconds(1));
    if (g->load()) l->store(true);
  };
  p = start(std::move(p));
  ASSERT_TRUE(testkit::wait_until([&] { return entered->load(); }));
  p.reset();
  EXPECT_TRUE(gone->load());
  EXPECT_FALSE(late->load());
}

TEST_F(WorkerPattern, DroppingAStartedFrontEndLeavesNoWorkerBehind) {
  make_logger();
  pid_t pid;
  {
    auto p = start(std::make_unique<Probe>(logger_, conf(1.0), json::object()));
    pid = p->_proc->pid();
  }
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
}

namespace {

// Runs the worker program with `args`; its exit status and what it wrote to standard error.
std::pair<int, std::string> run_worker_program(const std::vector<std::string>& args) {
  testkit::TempDir dir("worker-program");
  std::vector<std::string> command{CART_BINARY_DIR "/vision/workers/pattern/vision-worker"};
  command.insert(command.end(), args.begin(), args.end());
  testkit::Child program(command, {.err = dir / "err", .argv0 = "vision-worker"});
  const int status = program.wait();
  return {status, testkit::read_file(dir / "err")};
}

}  // namespace

TEST(WorkerProgram, HandsOverOnlyToARegisteredKind) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "Process : usage: vision-worker KIND --boot FD\n"},
      {{"PipeInputProcess", "--boot"}, "Process PipeInputProcess: usage: vision-worker KIND --boot FD\n"},
      {{"NoSuchProcess", "--boot", "3"}, "Process NoSuchProcess: unknown worker kind 'NoSuchProcess'\n"},
      // A name is never taken as a path.
      {{"../PipeInputProcess", "--boot", "3"}, "Process ../PipeInputProcess: unknown worker kind '../PipeInputProcess'\n"},
  };
  for (const auto& c : cases) {
    const auto [status, error] = run_worker_program(c.args);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(error, c.error);
  }
  // A registered kind runs its own program, which reads the boot descriptor and fails on
  // this one in its own words.
  const auto [status, error] = run_worker_program({"PipeInputProcess", "--boot", "not-a-number"});
  EXPECT_EQ(status, 1);
  EXPECT_EQ(error.rfind("Process PipeInputProcess: ", 0), 0u) << error;
  EXPECT_EQ(error.find("unknown worker kind"), std::string::npos);
  EXPECT_EQ(error.find("cannot run"), std::string::npos);
}

namespace {
std::string lines_text(const testkit::CaptureSink& sink) {
  std::string all;
  for (const auto& t : sink.texts()) all += t + "\n";
  return all;
}
}  // namespace

TEST_F(WorkerPattern, AWorkerThatEndsUnaskedIsLoggedOnceWithHowItEndedAndItsFrontEndIsDown) {
  struct Case {
    const char* name;
    json args;
    bool kill;
    std::string how;
  };
  const Case cases[] = {
      {"killed", json::object(), true, "killed by signal SIGKILL"},
      {"set-up failed", json{{"fail_setup", true}}, false, "exited with 1: probe set-up failed"},  // with its error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make_logger();
    auto p = start(std::make_unique<Probe>(logger_, conf(0.05), c.args));
    const pid_t pid = p->_proc->pid();
    if (c.kill) {
      ASSERT_TRUE(testkit::wait_until([&] { return p->received().size() == 1; }));
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    }
    // Noticed without anyone asking the handle: the reaper collects it and the line is logged.
    const std::string line = "worker ProbeProcess (pid " + std::to_string(pid) + ") ended unasked: " + c.how;
    ASSERT_TRUE(testkit::wait_until([&] { return sink_->contains(spdlog::level::err, line); })) << lines_text(*sink_);
    EXPECT_TRUE(p->worker_down());
    EXPECT_TRUE(testkit::reaped_child(pid));
    // The stop that follows finds the worker ended and logs no second death.
    p->stop_pause = 0.01;
    p->stop();
    EXPECT_TRUE(sink_->contains("Probe stop-5"));
    EXPECT_EQ(sink_->matching("ended unasked").size(), 1u) << lines_text(*sink_);
  }
}

TEST_F(WorkerPattern, AStoppedWorkerIsNoDeathWhicheverWayItEnds) {
  // Ended by the exit command, and ended by the stop's signals.
  for (double period : {0.05, 600.0}) {
    SCOPED_TRACE(period);
    make_logger();
    auto p = start(std::make_unique<Probe>(logger_, conf(period), json::object(), /*reader=*/false));
    ASSERT_TRUE(testkit::wait_until([&] { return printed().find("] run") != std::string::npos; }));
    p->stop_pause = period < 1 ? 2.0 : 0.2;
    const pid_t pid = p->_proc->pid();
    p->stop();
    EXPECT_TRUE(testkit::reaped_child(pid));
    // The reaper tells ends in the order they come: once a later worker's death is logged,
    // the stopped one's end has been told too, without a line.
    auto sentinel = start(std::make_unique<Probe>(logger_, conf(period), json::object(), /*reader=*/false));
    ASSERT_EQ(::kill(sentinel->_proc->pid(), SIGKILL), 0);
    const std::string line = "worker ProbeProcess (pid " + std::to_string(sentinel->_proc->pid()) +
                             ") ended unasked: killed by signal SIGKILL";
    ASSERT_TRUE(testkit::wait_until([&] { return sink_->contains(line); }));
    EXPECT_FALSE(p->worker_down());
    EXPECT_EQ(sink_->matching("ended unasked").size(), 1u) << lines_text(*sink_);
  }
}
