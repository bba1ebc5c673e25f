/*
 * Runs a Dimwinker front end against the worker process it starts, and checks its log lines,
 * readiness, frame hand-over, command callback and clean-up. The fixture gives the front end a
 * capturing logger and a callback that appends to a vector under a mutex, since events can arrive
 * off the test's thread. Worker and reader run on their own time, so tests poll with wait_until
 * instead of assuming that a change is immediate. A test that needs messages to stay queued uses
 * make(), the others started().
 */
#include "vision/dimwinker.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>

#include "testkit/stdout_capture.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "vision/enums.hpp"

using namespace vision;
using namespace std::chrono_literals;

namespace {

// Builds a fresh object per call, so a test can erase a key without touching the others. The
// bright duration of 0.3 s is the span that the 400 ms wait in the covering test has to exceed.
json section() {
  return json{{"enable", true},
              {"affinity", json::array()},
              {"niceness", 0},
              {"loop_delay_seconds_2", 0.02},
              {"loop_delay_seconds_1_0", 0.0},
              {"loop_delay_seconds_1", 0.01},
              {"roi_upper_ratio", 0.25},
              {"roi_bottom_ratio", 0.25},
              {"roi_center_side_ratio", 0.25},
              {"dark", {{"gray_mean_threshold", 20}, {"downsize_scale", 1}, {"duration", 0.2}, {"timeout", 30.0},
                        {"name", "dark"}}},
              {"bright", {{"gray_mean_threshold", 150}, {"downsize_scale", 1}, {"duration", 0.3}, {"timeout", 60.0},
                          {"name", "bright"}}},
              {"blurry", {{"gray_mean_threshold", 120}, {"downsize_scale", 1}, {"duration", 0.2}, {"name", "blurry"}}},
              {"dark_bright_counter",
               {{"name", "counter"}, {"standby_person", true}, {"motorrelease_standby", true},
                {"person_standby", true}, {"person_marching", false}, {"standby_marching", false},
                {"marching_standby", true}}}};
}

// Tiles of 16 pixels alternate by the parity of x / 16 + y / 16: pixel (0, 0) gives 0 and is 30,
// pixel (16, 0) gives 1 and is 220. With 600 tiles of each kind the mean is 125.
cv::Mat board() {
  cv::Mat m(480, 640, CV_8UC3);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      m.at<cv::Vec3b>(y, x) = ((x / 16 + y / 16) % 2) ? cv::Vec3b(220, 220, 220) : cv::Vec3b(30, 30, 30);
  return m;
}
// Uniform gray 12, below the dark threshold of 20 in section().
cv::Mat covered() { return cv::Mat(480, 640, CV_8UC3, cv::Scalar(12, 12, 12)); }

class DimwinkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VISION_WORKER_PROGRAM");
    std::tie(logger_, sink_) = testkit::capture_logger("dimwinker");
  }
  // The front end is built but not started. Its callback captures this fixture, so the front end
  // must not outlive the test.
  std::shared_ptr<Dimwinker> make(json s = section()) {
    auto d = std::make_shared<Dimwinker>(logger_, Conf::from_json(json{{"dim_wink", std::move(s)}}),
                                         static_cast<int>(MODE::STANDBY), std::nullopt, [this](const json& e) {
                                           std::lock_guard lk(mutex_);
                                           events_.push_back(e);
                                         });
    d->stop_pause = 2.0;  // generous: the worker ends well within it
    return d;
  }
  // The redirect covers start() only, but the worker inherits the redirected descriptor, so what
  // it prints later, up to its last line, also lands in stdout.txt.
  std::shared_ptr<Dimwinker> started(json s = section()) {
    auto d = make(std::move(s));
    testkit::StdoutToFile redirect(dir_ / "stdout.txt");
    EXPECT_EQ(d->start(), d);
    return d;
  }
  std::vector<json> events() {
    std::lock_guard lk(mutex_);
    return events_;
  }
  // Only debug lines are dropped. Errors stay in, so the missing-block error keeps its place in
  // the expected sequence.
  std::vector<std::string> info_lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines())
      if (l.level != spdlog::level::debug) out.push_back(l.text);
    return out;
  }
  std::string tag(const char* what) const { return "Dimwinker[" + std::to_string(::getpid()) + "] " + what; }

  testkit::TempDir dir_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<testkit::CaptureSink> sink_;
  std::mutex mutex_;
  std::vector<json> events_;
};

}  // namespace

TEST_F(DimwinkerTest, LifeCycleWithItsExactLines) {
  auto d = started();
  ASSERT_TRUE(testkit::wait_until([&] { return d->is_ready(); }));
  // The worker's first message is the counter at 0.
  ASSERT_TRUE(testkit::wait_until([&] { return (*d)["counter"].has_value(); }));
  // An entry pairs the reported value (first) with a text (second) that the covering test uses to
  // tell one report from the next.
  EXPECT_EQ((*d)["counter"]->first, 0);
  EXPECT_FALSE((*d)["dark"]);
  d->stop();
  EXPECT_FALSE(d->is_ready());
  // The order is part of the check: the reader's last line must fall between stop-0 and stop-1.
  // The release finds no block because no frame was put.
  EXPECT_EQ(info_lines(),
            (std::vector<std::string>{tag("__init__"), tag("start"), tag("_get"), "Dimwinker stop-0",
                                      "Dimwinker _get - while - finished", "Dimwinker stop-1", "qOut.qsize=0",
                                      "Dimwinker stop-2", "Dimwinker stop-3", "Dimwinker stop-4", "Dimwinker stop-5",
                                      "no frame block to release", "Dimwinker stop-e"}));
  EXPECT_TRUE(sink_->contains(spdlog::level::err, "no frame block to release"));
  const std::string printed = testkit::read_file(dir_ / "stdout.txt");
  // This line carries the pid of the test process, not the worker's.
  EXPECT_NE(printed.find("DimwinkProcess[" + std::to_string(::getpid()) + "] __init__\n"), std::string::npos);
  EXPECT_NE(printed.find("DimwinkProcess update - while - finished\n"), std::string::npos);
}

TEST_F(DimwinkerTest, NotReadyWhenTheWorkerOrTheReaderHasEnded) {
  {
    auto d = started();
    ASSERT_TRUE(testkit::wait_until([&] { return d->is_ready(); }));
    ::kill(d->_proc->pid(), SIGKILL);
    EXPECT_TRUE(testkit::wait_until([&] { return !d->is_ready(); }));
    d->stop();
    EXPECT_TRUE(sink_->contains("Dimwinker stop-5"));
    EXPECT_FALSE(d->_proc.has_value());
  }
  {
    sink_->clear();
    auto d = started();
    ASSERT_TRUE(testkit::wait_until([&] { return d->is_ready(); }));
    // A reader pause that cannot be read ends the reader thread; the worker still runs.
    json s = section();
    s.erase("loop_delay_seconds_1");
    d->conf->set("dim_wink", s);
    EXPECT_TRUE(testkit::wait_until([&] { return !d->is_ready(); }));
    // Readiness needs both halves: here the worker is alive and only the reader has ended.
    EXPECT_TRUE(d->_proc->is_alive());
    d->stop();
  }
  {  // a worker that cannot set itself up never becomes ready
    json s = section();
    s.erase("affinity");
    auto d = started(s);
    // The worker's end is awaited first, because is_ready() could also be false merely while the
    // worker is still starting.
    EXPECT_TRUE(testkit::wait_until([&] { return !d->_proc->is_alive(); }));
    EXPECT_FALSE(d->is_ready());
    d->stop();
  }
}

TEST_F(DimwinkerTest, FramesGoThroughOneBlockAnnouncedOnce) {
  auto d = make();  // not started: the announcement stays on qIn
  d->put_photo(board());
  const std::string name = d->block_name();
  // A second mapping of 921600 bytes, attached once. Later frames show up in it without attaching
  // again, which shows that the block is reused.
  auto view = platform::ipc::FrameBlock::attach(name, 640 * 480 * 3);
  EXPECT_EQ(cv::norm(view.view(480, 640, CV_8UC3), board(), cv::NORM_INF), 0);
  EXPECT_EQ(d->qIn->qsize(), 1);
  d->put_photo(covered());
  EXPECT_EQ(d->qIn->qsize(), 1);  // announced once
  EXPECT_EQ(cv::norm(view.view(480, 640, CV_8UC3), covered(), cv::NORM_INF), 0);
  EXPECT_THROW(d->put_photo(cv::Mat(240, 320, CV_8UC3, cv::Scalar(1))), ValueError);
  d->put_photo(board());  // the lock was released after the refused frame
  EXPECT_EQ(cv::norm(view.view(480, 640, CV_8UC3), board(), cv::NORM_INF), 0);
  // Plays the worker's end of qIn. Duplicated descriptors let this queue and qIn be closed
  // independently.
  auto worker_side = platform::ipc::Queue::attach(platform::ipc::dup_fd(d->qIn->peer_fd()),
                                                  platform::ipc::dup_fd(d->qIn->counter_fd()));
  const json announcement = worker_side->take(5s);
  // The shape is rows, columns, channels, so the height comes first.
  EXPECT_EQ(announcement, json::array({static_cast<int>(PROCESS_CMD::DIMWINK), name, {480, 640, 3}, "uint8"}));
  // Values the worker shares follow the gesture rules.
  d->update_pause_status("1");
  EXPECT_EQ(d->pause_status(), "1");
  d->update_pause_status(std::nullopt);
  EXPECT_EQ(d->pause_status(), "0");
  EXPECT_THROW(d->update_pause_status("10"), ValueError);
  d->update_cart_mode(7);
  EXPECT_EQ(d->cart_mode(), 7);
  // The cast makes the shift 64 bits wide; 2^40 then exceeds what a 32-bit integer holds.
  EXPECT_THROW(d->update_cart_mode(std::int64_t(1) << 40), OverflowError);
}

// Uncovered long enough to arm the gesture, then covered: the worker counts the cover and
// asks for person following, which reaches the callback as (CALLBACK, command) once.
TEST_F(DimwinkerTest, CoveringTheLensAfterItWasUncoveredSendsTheCommand) {
  auto d = started();
  ASSERT_TRUE(testkit::wait_until([&] { return d->is_ready(); }));
  const cv::Mat open = board(), hand = covered();
  d->put_photo(open);
  // Armed once the worker has reported bright for longer than bright.duration: a bright
  // report that is new after our own clock passed that span since the first one we saw.
  ASSERT_TRUE(testkit::wait_until([&] {
    auto b = (*d)["bright"];
    return b && b->first[0] == true;
  }));
  const auto first_seen = std::chrono::steady_clock::now();
  std::string last = (*d)["bright"]->second;
  ASSERT_TRUE(testkit::wait_until([&] {
    d->put_photo(open);
    auto b = (*d)["bright"];
    // During the first 400 ms the newest stamp is only remembered. After that a report counts only
    // if its stamp differs, so a stale entry from before the span cannot end the wait.
    if (std::chrono::steady_clock::now() - first_seen < 400ms) {
      last = b->second;
      return false;
    }
    return b->second != last && b->first[0] == true;
  }));
  EXPECT_TRUE(events().empty());
  // The covered frame is put again on each poll until the command arrives; the dark duration alone
  // is 0.2 s.
  ASSERT_TRUE(testkit::wait_until([&] {
    d->put_photo(hand);
    return !events().empty();
  }, 60s));
  EXPECT_EQ(events()[0], json::array({static_cast<int>(PROCESS_CMD::CALLBACK), "ModeChange:VTK"}));
  EXPECT_TRUE(testkit::wait_until([&] { return (*d)["counter"]->first == 0; }));
  d->put_photo(open);  // uncovered again: no further command
  d->stop();
  // Counted after stop(), when worker and reader have ended and no late command can still be
  // added.
  EXPECT_EQ(events().size(), 1u);
  EXPECT_TRUE(sink_->contains("Dimwinker stop-e"));
  EXPECT_FALSE(sink_->contains(spdlog::level::err, "no frame block to release"));
  EXPECT_FALSE(platform::ipc::FrameBlock::unlink_name(d->block_name()));  // already removed
}

TEST_F(DimwinkerTest, DroppingAStartedFrontEndEndsItsReaderWorkerAndBlock) {
  pid_t pid = -1;
  std::string block;
  {
    auto d = started();
    ASSERT_TRUE(testkit::wait_until([&] { return d->is_ready(); }));
    d->put_photo(board());
    // Both values are saved now because the front end is gone after this scope, which ends without
    // a call to stop().
    pid = d->_proc->pid();
    block = d->block_name();
  }
  // Signal 0 only tests for existence. A killed but unreaped child would still make the call
  // succeed, so -1 shows that it was also waited for.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped: no such process
  EXPECT_TRUE(sink_->contains("Dimwinker _get - while - finished"));
  EXPECT_FALSE(platform::ipc::FrameBlock::unlink_name(block));
}
