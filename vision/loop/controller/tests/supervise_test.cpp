// Workers that die: the controller's pass sets the role's fault bit while a worker is down
// and rebuilds its front end through the set-up's own code after a back-off, driven by a
// manual clock. The FIFO reader cases run the real reader worker on real FIFOs.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "fakes.hpp"
#include "platform/ipc/process.hpp"
#include "testkit/fifo.hpp"
#include "testkit/process.hpp"
#include "testkit/wait.hpp"

using fakes::ControllerTest;
using fakes::json;
using vision::Controller;
using vision::ERROR_BITPOS;
using namespace std::chrono_literals;

namespace {

class SuperviseTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    built->builder.clock = &clock;
  }
  void start(const json& doc) {
    c = std::make_unique<Controller>(load(doc), built->builder);
    c->_initialize();
    c->loop_start(pass);
    built->rec->clear();
    sink->clear();
  }
  // The document with the real FIFO reader: its worker's settings, and its own factory.
  json with_real_feed(bool runnable) {
    json doc = fakes::sample_document(dir.path(), false);
    if (runnable) {
      doc["pipe"]["affinity"] = json::array();
      doc["pipe"]["niceness"] = 0;
    }  // else its worker fails its set-up at once, every time
    doc["max_seconds_since_input_pipe_read"] = 0.01;
    built->builder.fifofeed = vision::ControllerBuilder::real().fifofeed;
    return doc;
  }
  std::size_t count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& t : sink->texts()) n += t == text;
    return n;
  }
  std::size_t count_matching(const std::string& fragment) const { return sink->matching(fragment).size(); }
  std::string last_matching(const std::string& fragment) const {
    const auto lines = sink->matching(fragment);
    return lines.empty() ? std::string() : lines.back().text;
  }
  // What the components were asked, without the pauses and machine calls of a pass.
  std::vector<std::string> component_events() const {
    auto events = built->rec->events();
    std::erase_if(events, [](const std::string& e) { return e.rfind("sleep", 0) == 0 || e.rfind("popen", 0) == 0; });
    return events;
  }
  // Writes a mode digit as rollhub does, once a reader holds the FIFO.
  bool write_mode(const char* digit) {
    const auto path = dir / "vision_in";
    return testkit::wait_until([&] { return testkit::write_fifo(path, digit); });
  }
  bool passes_until_mode(std::int64_t mode) {
    return testkit::wait_until([&] {
      c->cycle(pass);
      return c->current_cart_mode == mode;
    });
  }
  pid_t reader_worker() {
    std::vector<pid_t> pids;
    testkit::wait_until([&] {
      pids = testkit::children_of(::getpid(), "PipeInputProcess");
      return pids.size() == 1;
    });
    return pids.size() == 1 ? pids[0] : -1;
  }
  bool bit(ERROR_BITPOS b) const { return c->faulter.has_error(static_cast<int>(b)); }

  platform::ManualClock clock;
  vision::Pass pass;
  std::unique_ptr<Controller> c;
};

}  // namespace

TEST_F(SuperviseTest, AKilledFifoReaderIsReplacedAndModeDigitsFlowAgain) {
  start(with_real_feed(true));
  ASSERT_TRUE(write_mode("2"));
  ASSERT_TRUE(passes_until_mode(2));

  // Killed twice while young (1 s, then 2 s), then once after living over a minute (1 s again).
  const std::pair<std::chrono::seconds, const char*> deaths[] = {{0s, "1.0"}, {0s, "2.0"}, {61s, "1.0"}};
  std::int64_t mode = 2;
  std::size_t n = 0;
  for (const auto& [lived, backoff] : deaths) {
    ++n;
    SCOPED_TRACE(n);
    clock.advance(lived);
    const pid_t old = reader_worker();
    ASSERT_GT(old, 0);
    ASSERT_EQ(::kill(old, SIGKILL), 0);
    const std::string death =
        "worker PipeInputProcess (pid " + std::to_string(old) + ") ended unasked: killed by signal SIGKILL";
    ASSERT_TRUE(testkit::wait_until([&] { return sink->contains(spdlog::level::err, death); }));
    EXPECT_TRUE(testkit::reaped_child(old));  // no zombie, before any pass has looked

    c->cycle(pass);
    EXPECT_EQ(count_matching("input_pipes_procstream is down"), n);
    EXPECT_EQ(last_matching("input_pipes_procstream is down"),
              std::string("input_pipes_procstream is down: restarting it in ") + backoff + " s");
    EXPECT_EQ(count("input_pipes_procstream restarted"), n - 1);
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(std::stod(backoff))));
    c->cycle(pass);
    ASSERT_EQ(count("input_pipes_procstream restarted"), n);

    // The new reader serves the mode FIFO: a digit changes the mode again.
    mode = mode == 2 ? 0 : 2;
    ASSERT_TRUE(write_mode(mode == 2 ? "2" : "0"));
    ASSERT_TRUE(passes_until_mode(mode));
    EXPECT_NE(reader_worker(), old);
  }
  EXPECT_EQ(built->rec->matching("input_pipes_procstream").size(), 0u);  // the fake never built
  EXPECT_EQ(count_matching("ended unasked"), 3u);

  // A normal stop is no death. Ends are told in the order they come, so once a later
  // process's end is told, the stopped reader's has been too.
  c->_finalize();
  EXPECT_TRUE(sink->contains("FifoFeed stop-e"));
  auto sentinel = platform::ipc::Process::spawn({"/bin/sleep", {"60"}, {}});
  std::atomic<bool> told{false};
  sentinel.on_end([&](const platform::ipc::ProcessEnd&) { told = true; });
  ::kill(sentinel.pid(), SIGKILL);
  ASSERT_TRUE(testkit::wait_until([&] { return told.load(); }));
  EXPECT_EQ(count_matching("ended unasked"), 3u);
  EXPECT_TRUE(testkit::children_of(::getpid(), "PipeInputProcess").empty());
}

TEST_F(SuperviseTest, AWorkerThatDiesAtOnceBacksOffDoublingToThirtySeconds) {
  start(with_real_feed(false));
  const double expected[] = {1, 2, 4, 8, 16, 30, 30};
  std::size_t k = 0;
  for (double backoff : expected) {
    ++k;
    SCOPED_TRACE(k);
    // Each worker fails its set-up; the pass notices it once its front end is down. (Not
    // judged by the death's log line: the first may come before start() clears the lines.)
    ASSERT_TRUE(testkit::wait_until([&] { return c->input_pipes_procstream->worker_down(); }));
    c->cycle(pass);
    EXPECT_EQ(count_matching("input_pipes_procstream is down"), k);
    EXPECT_EQ(last_matching("input_pipes_procstream is down"),
              "input_pipes_procstream is down: restarting it in " + vision::real_text(backoff) + " s");
    // Not before its back-off, at once after it.
    clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(backoff - 0.5)));
    c->cycle(pass);
    EXPECT_EQ(count("input_pipes_procstream restarted"), k - 1);
    clock.advance(500ms);
    c->cycle(pass);
    EXPECT_EQ(count("input_pipes_procstream restarted"), k);
  }
}

TEST_F(SuperviseTest, EachRoleHasItsFaultBitAndIsRebuiltAsTheSetUpBuildsIt) {
  start(fakes::sample_document(dir.path(), true));
  c->current_cart_status->update("1,1,0,0,0,0,0,123,0");  // paused, as rollhub reports it
  for (const char* name : {"dimwinker", "finger", "exhibitor", "cpu_temp", "input_pipes_procstream"})
    built->rec->kill(name);
  c->cycle(pass);
  // Down: the gesture workers' bits are set; the others have none.
  EXPECT_TRUE(bit(ERROR_BITPOS::DIMWINKERNOTREADY));
  EXPECT_TRUE(bit(ERROR_BITPOS::FINGERNOTREADY));
  EXPECT_EQ(count_matching("is down: restarting it in 1.0 s"), 5u);
  EXPECT_TRUE(component_events().empty()) << testing::PrintToString(component_events());

  built->rec->clear();
  clock.advance(1s);
  c->cycle(pass);
  const std::vector<std::string> rebuilt = {
      "dimwinker mode 0 pause 0", "dimwinker.start", "dimwinker.pause 1",
      "finger mode 0 pause 0", "finger.start", "finger.pause 1",
      "input_pipes_procstream", "input_pipes_procstream.start",
      "exhibitor", "exhibitor.start", "name_slide outline 17", "name_slide cartposes 17",
      "setmousecallback_slide outline true", "name_slide main 17",
      "cpu_temp", "cpu_temp.start"};
  EXPECT_EQ(component_events(), rebuilt);  // the dead ones are dropped, not stopped
  for (const char* name : {"dimwinker", "finger", "input_pipes_procstream", "exhibitor", "cpu_temp"})
    EXPECT_EQ(count(std::string(name) + " restarted"), 1u) << name;
  EXPECT_FALSE(bit(ERROR_BITPOS::DIMWINKERNOTREADY));
  EXPECT_FALSE(bit(ERROR_BITPOS::FINGERNOTREADY));
  c->_finalize();
}

// A dead capture worker: the stream is replaced in the pass that finds it down, through the
// freeze test's replacement but without its waits (the old stream stopped, a new one
// started); a new stream
// whose worker dies young again waits its back-off with the camera bit set. Without
// replacement enabled the stream is left as the freeze test would leave it.
TEST_F(SuperviseTest, ADeadCaptureWorkerIsReplacedAtOnce) {
  json doc = fakes::sample_document(dir.path(), false);
  doc["camera"]["sim"]["reset"] = {{"enable", true},
                                   {"freezing_FPS_timeout", 1},
                                   {"freezing_duration_timeout", 10},
                                   {"stop_waiting_duration", 0.25},
                                   {"grace_period", 5}};
  start(doc);
  built->rec->kill("vs");
  c->cycle(pass);
  EXPECT_EQ(component_events(), (std::vector<std::string>{"vs.stop_after_worker_end", "vs", "vs.start"}));
  EXPECT_TRUE(built->rec->matching("sleep 0.25").empty());
  EXPECT_EQ(count("vs is down: restarting it now"), 1u);
  EXPECT_EQ(count("vs restarted"), 1u);
  EXPECT_EQ(count("[INFO] creating camera instance..."), 1u);
  EXPECT_FALSE(bit(ERROR_BITPOS::CAMERA));

  // The new worker dies at once too: 1 s of back-off, the bit set meanwhile.
  built->rec->clear();
  built->rec->kill("vs");
  c->cycle(pass);
  EXPECT_TRUE(component_events().empty()) << testing::PrintToString(component_events());
  EXPECT_EQ(count("vs is down: restarting it in 1.0 s"), 1u);
  EXPECT_TRUE(bit(ERROR_BITPOS::CAMERA));
  clock.advance(1s);
  c->cycle(pass);
  EXPECT_EQ(component_events(), (std::vector<std::string>{"vs.stop_after_worker_end", "vs", "vs.start"}));
  EXPECT_EQ(count("vs restarted"), 2u);

  c->conf->modify("camera", [](json& camera) { camera["sim"]["reset"]["enable"] = 1; });
  built->rec->clear();
  sink->clear();
  built->rec->kill("vs");
  clock.advance(120s);
  for (int n = 0; n < 3; ++n) c->cycle(pass);
  EXPECT_TRUE(component_events().empty()) << testing::PrintToString(component_events());
  EXPECT_EQ(count_matching("vs is down"), 0u);
  EXPECT_EQ(count_matching("creating camera instance"), 0u);
  EXPECT_TRUE(bit(ERROR_BITPOS::CAMERA));
  c->_finalize();
}
