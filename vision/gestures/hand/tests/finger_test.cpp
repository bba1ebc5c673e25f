/*
 * Exercises a Finger front end, mostly with a live worker process behind it, and checks what
 * passes between them: shared values, the frame block and its queue note, status entries,
 * controller events and log lines. The fixture's make() builds a Finger whose callback appends to
 * a list, and got() copies that list for polling. Tests that need the worker call start(), wait
 * for a condition while frames go in through put_photo(), then call stop() and judge the log. Two
 * tests never start a worker and inspect the shared state and queue directly.
 */
#include "gesture_conf.hpp"

#include "platform/camera/hand_scene.hpp"
#include "testkit/xvfb.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/wait.hpp"
#include "vision/finger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

using namespace finger_test;
using vision::Finger;
using vision::json;

namespace {

class FingerFrontEnd : public ::testing::Test {
 protected:
  // Drops a value inherited from the calling environment, so each test begins with the variable
  // unset.
  void SetUp() override { ::unsetenv("VISION_WORKER_PROGRAM"); }

  // Each call replaces logger and sink, so the sink holds the lines of the newest Finger. The
  // callback captures the fixture, which therefore has to outlive the Finger.
  std::shared_ptr<Finger> make(json doc = gesture_conf()) {
    std::tie(logger, sink) = testkit::capture_logger();
    auto f = std::make_shared<Finger>(logger, vision::Conf::from_json(std::move(doc)), 0, std::nullopt,
                                      [this](const json& e) {
                                        // Appending and copying take the same mutex, so got() can
                                        // be polled while events still arrive.
                                        std::lock_guard lk(m);
                                        events.push_back(e);
                                      });
    f->stop_pause = 0.5;
    return f;
  }
  std::vector<json> got() {
    std::lock_guard lk(m);
    return events;
  }

  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<testkit::CaptureSink> sink;
  std::mutex m;
  std::vector<json> events;
};

TEST_F(FingerFrontEnd, SharedValuesAreWrittenOnlyWhenTheyChange) {
  auto f = make();
  EXPECT_EQ(sink->texts(), std::vector<std::string>{"Finger[" + std::to_string(::getpid()) + "] __init__"});
  EXPECT_FALSE(f->is_ready());
  EXPECT_FALSE((*f)["hand"]);
  f->update_cart_mode(2);
  EXPECT_EQ(f->cart_mode(), 2);
  // The status holds one character: "10" is refused and leaves "1" in place, while nullopt is
  // stored as "0".
  f->update_pause_status("1");
  EXPECT_EQ(f->pause_status(), "1");
  EXPECT_THROW(f->update_pause_status("10"), vision::ValueError);
  EXPECT_EQ(f->pause_status(), "1");
  f->update_pause_status(std::nullopt);
  EXPECT_EQ(f->pause_status(), "0");
  f->update_person_position(1, 2, 3, 4);
  // Zeros must replace the earlier box; they are not taken to mean "no update".
  f->update_person_position(0, 0, 0, 0);
  EXPECT_EQ(f->person_box(), (std::array<std::int32_t, 4>{0, 0, 0, 0}));
  // 1LL << 40 does not fit a 32-bit slot. The values are stored in order, so 5 and 6 land before
  // the third throws, and the last two keep their earlier zeros.
  EXPECT_THROW(f->update_person_position(5, 6, 1LL << 40, 0), vision::OverflowError);
  EXPECT_EQ(f->person_box(), (std::array<std::int32_t, 4>{5, 6, 0, 0}));  // written before the refused one
}

TEST_F(FingerFrontEnd, FramesGoThroughOneBlockAnnouncedOnce) {
  auto f = make();
  // Same shape but different colours, so the block's content tells which frame was written last.
  const cv::Mat a(48, 64, CV_8UC3, cv::Scalar(1, 2, 3)), b(48, 64, CV_8UC3, cv::Scalar(9, 8, 7));
  f->put_photo(a);
  f->put_photo(b);
  // Two frames but one note: the second frame reuses the block that the first one announced.
  ASSERT_EQ(f->qIn->qsize(), 1);
  // Read as the worker would, from the queue's other end.
  auto worker_side = platform::ipc::Queue::attach(platform::ipc::Fd(::dup(f->qIn->peer_fd())),
                                                  platform::ipc::Fd(::dup(f->qIn->counter_fd())));
  const json note = worker_side->take(std::chrono::seconds(5));
  // After the code come the block's name, the shape as rows, columns and channels, and the element
  // type, which is what a reader needs to map the frame.
  EXPECT_EQ(note, json::array({102, f->shm->name(), json::array({48, 64, 3}), "uint8"}));
  EXPECT_EQ(f->shm->size(), 48u * 64 * 3);
  EXPECT_EQ(cv::norm(f->shm_framebuffer, b, cv::NORM_INF), 0);
  // Another shape is refused; the lock is free again and the block keeps the last frame.
  EXPECT_THROW(f->put_photo(cv::Mat(10, 10, CV_8UC3)), vision::ValueError);
  // A successful try_lock takes the lock, so the unlock after it is needed before the next
  // put_photo.
  EXPECT_TRUE(f->shared->shm_lock.try_lock());
  f->shared->shm_lock.unlock();
  EXPECT_EQ(cv::norm(f->shm_framebuffer, b, cv::NORM_INF), 0);
  EXPECT_EQ(f->qIn->qsize(), 0);
  // With the view lost (a failed first hand-over), the next frame makes and announces a new block.
  const std::string first = f->shm->name();
  f->shm_framebuffer = cv::Mat();
  f->put_photo(a);
  EXPECT_NE(f->shm->name(), first);
  EXPECT_EQ(worker_side->take(std::chrono::seconds(5))[1], f->shm->name());
  // Never started: stop fails after its first line.
  EXPECT_THROW(f->stop(), std::logic_error);
  EXPECT_EQ(sink->texts().back(), "Finger stop-0");
}

TEST_F(FingerFrontEnd, WorkerOnTheHandSceneCommandsTheControllerCallback) {
  auto f = make();
  f->start();
  // The scene's open palm, frame after frame, until the worker asks for following.
  const cv::Mat palm = platform::camera::hand_frame(platform::camera::HandPose::palm, 640, 480);
  // The frame is put inside the condition because one palm is not enough: the sign has to be seen
  // on several passes before a command is given.
  const bool commanded = testkit::wait_until(
      [&] {
        f->put_photo(palm);
        for (const auto& e : got())
          if (e == json::array({101, "ModeChange:VTK"})) return true;
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  ASSERT_TRUE(commanded);
  EXPECT_TRUE(f->is_ready());
  ASSERT_TRUE(testkit::wait_until([&] {
    // The entry can be empty, so it is tested before its text is read. The status recorded with
    // the command still ends in False; True appears on a later pass.
    auto e = (*f)["hand"];
    return e && e->data.get<std::string>().find("True") != std::string::npos;  // waiting for the hand to leave
  }));
  f->stop();
  EXPECT_FALSE(f->is_ready());
  f->put_photo(palm);  // after the stop: refused quietly
  const auto lines = sink->texts();
  auto has = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) != lines.end(); };
  for (const char* s : {"Finger stop-0", "Finger stop-1", "Finger stop-2", "Finger stop-3", "Finger stop-4", "Finger stop-e"})
    EXPECT_TRUE(has(s)) << s;
  EXPECT_EQ(lines.back(), "Finger stop-e");
  for (const auto& l : sink->lines()) EXPECT_NE(l.level, spdlog::level::err) << l.text;  // the block closed cleanly
  // On Linux a POSIX shared memory block shows up as a file under /dev/shm, so a failing access
  // means that the name was unlinked, not just unmapped.
  EXPECT_EQ(::access(("/dev/shm" + f->shm->name()).c_str(), F_OK), -1);
  // The palm was held over many frames, yet it may give one command only.
  EXPECT_EQ(std::count(events.begin(), events.end(), json::array({101, "ModeChange:VTK"})), 1);
}

TEST_F(FingerFrontEnd, WorkerWithoutHandsStaysUnready) {
  // No model exists at this path, so the worker has no detector and reports NOMP as its status.
  auto f = make(gesture_conf("dnn:/no/such/model.onnx"));
  f->start();
  ASSERT_TRUE(testkit::wait_until([&] {
    auto e = (*f)["hand"];
    return e && e->data == "NOMP";
  }));
  // This frame makes the block exist. Without it, stop() would log an error for having nothing to
  // close.
  f->put_photo(cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 0)));
  EXPECT_FALSE(f->is_ready());
  f->stop();
  // No frame was ever examined: stop still closes the one block that was made.
  for (const auto& l : sink->lines()) EXPECT_NE(l.level, spdlog::level::err) << l.text;
}

TEST_F(FingerFrontEnd, AKilledWorkerIsNotReady) {
  auto f = make();
  f->start();
  ASSERT_TRUE(testkit::wait_until([&] { return f->is_ready(); }));
  f->_proc->kill();
  // The worker had no chance to clear its flag; the front end still answers false.
  ASSERT_TRUE(testkit::wait_until([&] { return !f->is_ready(); }));
  // The flag alone still says ready, so is_ready() must also take the state of the process into
  // account. stop() clears the flag on the dead worker's behalf.
  EXPECT_TRUE(f->shared->is_proc_ready.load());
  f->stop();
  EXPECT_FALSE(f->shared->is_proc_ready.load());
  const auto lines = sink->texts();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Finger stop-5"), lines.end());
}

TEST_F(FingerFrontEnd, DebugViewOpensItsWindow) {
  // A display of our own.
  testkit::Xvfb xvfb;
  ::setenv("DISPLAY", xvfb.display().c_str(), 1);
  // The environment has to be complete before start(), because a child process receives it at
  // creation.
  testkit::gui_child_environment();
  json doc = gesture_conf();
  doc["finger"]["debug"] = true;
  auto f = make(doc);
  f->start();
  const cv::Mat palm = platform::camera::hand_frame(platform::camera::HandPose::palm, 640, 480);
  // xdotool exits with 0 when a window matches, and the anchored pattern demands the exact title.
  // The exit code is read after join(), once the process has ended.
  auto window_found = [] {
    auto p = platform::ipc::Process::spawn({"/usr/bin/xdotool", {"search", "--name", "^fingers$"}, {}});
    p.join();
    return p.exitcode() == 0;
  };
  EXPECT_TRUE(testkit::wait_until([&] {
    f->put_photo(palm);
    return window_found();
  }, std::chrono::seconds(60), std::chrono::milliseconds(100)));
  // An event shows that recognition still reaches the callback with the window open.
  EXPECT_TRUE(testkit::wait_until([&] {
    f->put_photo(palm);
    return !got().empty();
  }, std::chrono::seconds(60), std::chrono::milliseconds(20)));
  f->stop();
  ::unsetenv("DISPLAY");
}

TEST_F(FingerFrontEnd, StopWithoutAFrameBlockLogsOneError) {
  auto f = make();
  f->start();
  // No frame was put, so there is no block to close: that costs one error line, but the stop
  // sequence still runs to its end.
  f->stop();
  int errors = 0;
  for (const auto& l : sink->lines()) errors += l.level == spdlog::level::err;
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(sink->texts().back(), "Finger stop-e");
  // A second stop (the stop sequence after a failed set-up): two lines, no error.
  const std::size_t before = sink->texts().size();
  // The line count taken beforehand separates the second stop's output from the first's.
  f->stop();
  const auto lines = sink->texts();
  const std::vector<std::string> second(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end());
  EXPECT_EQ(second, (std::vector<std::string>{"Finger stop-0", "Finger was stopped already"}));
}

}  // namespace
