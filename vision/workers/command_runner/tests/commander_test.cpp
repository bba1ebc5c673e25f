/*
 * Runs real shell commands through a Commander and its worker, and checks the kept text after
 * success, failure, blank output, a time-out and a missing section. Commands wrapped by counted()
 * add a line to a "runs" file, so the tests wait for a number of runs instead of sleeping for a
 * fixed time. The worker's standard output goes to a file and the front end's log to a sink, and
 * both are searched for the expected lines.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "testkit/stop_sequence.hpp"
#include "testkit/process.hpp"
#include "testkit/stdout_capture.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "vision/commander.hpp"

using namespace vision;

namespace {

class CommanderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VISION_WORKER_PROGRAM");
    std::tie(logger_, sink_) = testkit::capture_logger("cpu_temp");
  }
  // Holds the keys the worker reads for its tuning; delay becomes its pause between runs.
  std::shared_ptr<Conf> conf(double delay) {
    return Conf::from_json(json{{"command",
                                 {{"affinity", json::array()}, {"niceness", 0}, {"oom_adj", 0},
                                  {"oom_score_adj", 0}, {"loop_delay_seconds_2", delay}}}});
  }
  std::unique_ptr<Commander> start(const std::string& command, std::shared_ptr<Conf> c) {
    auto r = std::make_unique<Commander>(command, logger_, std::move(c));
    testkit::StdoutToFile redirect(out_);
    r->start();
    return r;
  }
  std::string printed() { return testkit::read_file(out_); }
  // A file that does not exist yet cannot be opened and counts as 0 runs.
  int runs() {
    std::ifstream f(dir_ / "runs");
    std::string s;
    int n = 0;
    while (std::getline(f, s)) ++n;
    return n;
  }
  // The line is written before the body, so a count of n means that n runs have begun, not that n
  // have ended.
  std::string counted(const std::string& body) { return "echo x >> " + (dir_ / "runs").string() + "; " + body; }

  testkit::TempDir dir_;
  std::filesystem::path out_ = dir_ / "stdout.txt";
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<testkit::CaptureSink> sink_;
};

}  // namespace

TEST_F(CommanderTest, KeepsTheLatestNonEmptyOutput) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"printf '  42\\n'", "42"},             // stripped
      {"echo 7; exit 3", "7"},                // a failing command's output counts
      {"echo oops >&2", "0"},                 // standard error only: nothing stored
      {"printf '\\377\\376'", "0"},           // not UTF-8: nothing stored
      {"true", "0"},                          // nothing printed
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir_ / "runs");
    auto r = start(counted(c.body), conf(0.05));
    EXPECT_EQ(r->get_result(), c.expected == "0" ? "0" : r->get_result());
    // turn() stores a result before the next run begins, so once the third has begun, the first
    // two are fully handled.
    ASSERT_TRUE(testkit::wait_until([&] { return runs() >= 3; })) << c.body;
    EXPECT_EQ(r->get_result(), c.expected) << c.body;
    r->stop();
    EXPECT_EQ(r->get_result(), c.expected);  // kept after stop
  }
  // check_utf8 throws on the byte 0xff (octal 377) and turn() prints the message, so the failure
  // shows here while the kept text stays as it was.
  EXPECT_NE(printed().find("'utf-8' codec can't decode byte 0xff in position 0"), std::string::npos) << printed();
  EXPECT_EQ(printed().find("oops"), std::string::npos);
  EXPECT_TRUE(sink_->matching("oops").empty());
}

TEST_F(CommanderTest, BlankOutputLeavesThePreviousText) {
  const std::string n = (dir_ / "n").string();
  // The first run finds no marker file, creates it and prints "first"; later runs find it and
  // print white space alone, which strips to nothing and is not stored.
  auto r = start(counted("if [ -e " + n + " ]; then printf '  \\n\\n'; else touch " + n + "; echo first; fi"), conf(0.05));
  ASSERT_TRUE(testkit::wait_until([&] { return runs() >= 4; }));
  EXPECT_EQ(r->get_result(), "first");
  // Worker ends on the exit command well within the first pause: no signals.
  r->stop_pause = 30.0;  // the stop waits for that end, at most this long
  sink_->clear();
  r->stop();
  EXPECT_EQ(sink_->texts(), testkit::stop_sequence("Commander"));
  EXPECT_NE(printed().find("CommandProcess update - while - finished"), std::string::npos);
}

TEST_F(CommanderTest, TimeOutEndsTheWholeCommandAndStopSignalsABusyWorker) {
  const std::string pidfile = (dir_ / "bg.pid").string();
  auto r = start(counted("sleep 30 & echo $! > " + pidfile + "; echo late; sleep 30"), conf(0.05));
  // The shell creates the file before echo writes to it, so existence alone could let an empty
  // file through to stoi.
  ASSERT_TRUE(testkit::wait_until([&] { return std::filesystem::exists(pidfile) && std::filesystem::file_size(pidfile) > 0; }));
  pid_t bg = std::stoi(testkit::read_file(pidfile));
  // After five seconds the shell and its background sleep are both ended and collected,
  // before the next run begins.
  ASSERT_TRUE(testkit::wait_until([&] { return runs() >= 2; }, std::chrono::seconds(30)));
  // Signal 0 only probes, and still succeeds on a zombie; its failure shows that the process was
  // reaped as well as killed.
  EXPECT_TRUE(testkit::gone_or_zombie(bg) && ::kill(bg, 0) != 0);
  EXPECT_EQ(r->get_result(), "0");  // what a killed command printed is dropped
  // Well below the five seconds the second run can last, so the wait expires while the command is
  // still running.
  r->stop_pause = 1.0;
  sink_->clear();
  r->stop();  // the worker is inside its second run: alive at the signal steps
  EXPECT_EQ(sink_->texts(), testkit::stop_sequence("Commander", {.signalled = true}));
}

TEST_F(CommanderTest, MissingSectionEndsTheWorkerAtItsSetUp) {
  // With no "command" section the worker fails when it looks up its tuning, but the front end is
  // still built and answers with its initial "0".
  auto r = start("echo 1", Conf::from_json(json::object()));
  EXPECT_TRUE(sink_->contains("Commander[" + std::to_string(::getpid()) + "] __init__"));
  ASSERT_TRUE(testkit::wait_until([&] { return !r->_proc->is_alive(); }));
  EXPECT_EQ(r->_proc->exitcode(), 1);
  EXPECT_EQ(r->get_result(), "0");
  r->stop();
  EXPECT_TRUE(sink_->contains("Commander stop-5"));
}
