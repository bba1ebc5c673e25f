#include "vision/exhibitor.hpp"
#include "vision/exhibitor/overlay.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <mutex>
#include <tuple>

#include "testkit/stdout_capture.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "testkit/xvfb.hpp"
#include "x_tools.hpp"

using namespace vision;
using namespace std::chrono_literals;

namespace {

// A display that no server provides: the worker finds X down.
constexpr const char* kNoDisplay = ":59999";

class ExhibitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VISION_WORKER_PROGRAM");
    testkit::gui_child_environment();
    std::tie(logger_, sink_) = testkit::capture_logger("exhibitor");
    fifo_ = dir_ / "vision_pipe_input";
  }
  void TearDown() override {
    if (ex_ && ex_->_proc) ex_->stop();
    ex_.reset();
  }

  json conf_json(double period = 0.1) {
    return json{{"exhibit", {{"affinity", json::array()}, {"niceness", 0}, {"oom_adj", nullptr}, {"oom_score_adj", nullptr}}},
                {"max_seconds_since_X_checking_live", period},
                {"pipe", {{"inputs", {{"vision", {{"file", fifo_.string()}}}}}}}};
  }
  // Starts a front end whose worker shows on `display`.
  Exhibitor& start(const std::string& display, json c = nullptr) {
    if (c.is_null()) c = conf_json();
    ::setenv("DISPLAY", display.c_str(), 1);
    ex_ = std::make_shared<Exhibitor>(logger_, Conf::from_json(std::move(c)));
    // A worker built with the sanitizers takes a while to exit (the leak check) on a busy
    // machine: the stop waits for its end on the exit command, at most this long.
    ex_->stop_pause = 30.0;
    testkit::StdoutToFile redirect(out_);
    EXPECT_EQ(ex_->start(), ex_);
    return *ex_;
  }
  std::string printed() { return testkit::read_file(out_); }
  bool printed_line(const std::string& line) {
    const std::string all = "\n" + printed();
    return all.find("\n" + line + "\n") != std::string::npos;
  }
  std::string wid(const std::string& display, const std::string& name) {
    std::optional<std::string> id;
    // A window of a worker process on an Xvfb shared with other suites can take its time.
    EXPECT_TRUE(testkit::wait_until([&] { return (id = test::find_window(display, name)).has_value(); },
                                    std::chrono::seconds(60), std::chrono::milliseconds(50)))
        << "no window " << name;
    return id.value_or("");
  }
  static cv::Mat solid(int w, int h, cv::Scalar c) { return cv::Mat(h, w, CV_8UC3, c); }

  testkit::TempDir dir_;
  std::filesystem::path out_ = dir_ / "stdout.txt";
  std::filesystem::path fifo_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<testkit::CaptureSink> sink_;
  std::shared_ptr<Exhibitor> ex_;
};

std::vector<std::string> stop_lines(bool forced) {
  std::vector<std::string> v{"Exhibitor stop-0", "Exhibitor stop-1", "qOut.qsize: 0", "Exhibitor stop-2",
                             "Exhibitor stop-3", "Exhibitor stop-4"};
  if (!forced) v.push_back("Exhibitor stop-5");
  v.push_back("Exhibitor stop-e");
  return v;
}

std::vector<std::string> lines_from(const std::vector<std::string>& all, const std::string& first) {
  // The reader thread's own end line may fall anywhere in between.
  std::vector<std::string> out;
  for (auto it = std::find(all.begin(), all.end(), first); it != all.end(); ++it)
    if (it->find("_get") == std::string::npos) out.push_back(*it);
  return out;
}

}  // namespace

TEST_F(ExhibitorTest, ConstructionStartsNothingAndTwoFrontEndsShareNothing) {
  auto a = std::make_shared<Exhibitor>(logger_, Conf::from_json(conf_json()), json{{"unused", 1}});
  auto b = std::make_shared<Exhibitor>(logger_, Conf::from_json(conf_json()));
  const std::string init = "Exhibitor[" + std::to_string(::getpid()) + "] __init__";
  EXPECT_EQ(sink_->texts(), (std::vector<std::string>{init, init}));
  EXPECT_FALSE(a->isXRunning());
  EXPECT_FALSE(a->stopped);
  EXPECT_FALSE(a->_proc);
  EXPECT_NE(a->qIn, b->qIn);
  // Commands before start wait on the queue for the worker.
  a->name_slide("main", 17);
  a->start_x();
  EXPECT_EQ(a->qIn->qsize(), 2);
  EXPECT_EQ(b->qIn->qsize(), 0);
  // Stop before start fails after its first line.
  sink_->clear();
  EXPECT_THROW(a->stop(), std::logic_error);
  EXPECT_EQ(sink_->texts(), (std::vector<std::string>{"Exhibitor stop-0"}));
  EXPECT_TRUE(a->stopped);
}

TEST_F(ExhibitorTest, WorkerWithoutDisplayRunsItsLoopAndEndsOnTheExitCommand) {
  auto& ex = start(kNoDisplay);
  const std::string host = std::to_string(::getpid());
  EXPECT_TRUE(sink_->contains("Exhibitor[" + host + "] start"));
  EXPECT_TRUE(testkit::wait_until([&] { return sink_->contains("Exhibitor[" + host + "] _get"); }));
  const pid_t worker = ex._proc->pid();
  EXPECT_TRUE(testkit::wait_until([&] { return printed_line("MovieProcess[" + std::to_string(worker) + "] run"); }));
  EXPECT_TRUE(printed_line("MovieProcess[" + host + "] __init__"));
  // Window commands while X is down are taken and dropped; malformed packets print their
  // error and the loop goes on.
  ex.name_slide("main", 17);
  ex.put_slide("main", solid(64, 48, {0, 0, 255}), std::pair{0, 30});
  ex.qIn->put(json::array({static_cast<int>(PROCESS_CMD::CV2IMSHOW), "main"}));  // too short
  ex.qIn->put("text");
  ex.qIn->put(nullptr);
  EXPECT_TRUE(testkit::wait_until([&] { return ex.qIn->qsize() == 0; }));
  EXPECT_FALSE(ex.isXRunning());

  sink_->clear();
  ex.stop();
  EXPECT_EQ(lines_from(sink_->texts(), "Exhibitor stop-0"), stop_lines(false));
  EXPECT_FALSE(ex._proc);
  EXPECT_TRUE(printed_line("MovieProcess update - while - finished"));
  const std::string out = printed();
  // One error line, for the show record without its image.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4) << out;
  EXPECT_TRUE(testkit::wait_until([&] { return sink_->contains("Exhibitor _get - while - finished"); }));

  // A second stop (the controller's stop sequence after a failed set-up) says so and
  // returns, so the components after the display are still stopped.
  sink_->clear();
  ex.stop();
  EXPECT_EQ(sink_->texts(), (std::vector<std::string>{"Exhibitor stop-0", "Exhibitor was stopped already"}));
}

TEST_F(ExhibitorTest, AWorkerThatEndedEarlyStopsThroughTheEndedPathAndOneStillAliveIsForced) {
  // Without its "exhibit" section the worker ends right after its start line.
  json c = conf_json();
  c.erase("exhibit");
  auto& ex = start(kNoDisplay, c);
  // Its end is told on the reaper's thread: the line comes before the stop's, not among them.
  const std::string ended = "worker MovieProcess (pid " + std::to_string(ex._proc->pid()) +
                            ") ended unasked: exited with 1: missing configuration key 'exhibit'";
  ASSERT_TRUE(testkit::wait_until([&] { return sink_->contains(spdlog::level::err, ended); }));
  EXPECT_FALSE(ex._proc->is_alive());
  ex.stop_pause = 0.5;  // with no worker to wait for, the pause runs its whole length
  sink_->clear();
  ex.stop();
  EXPECT_EQ(lines_from(sink_->texts(), "Exhibitor stop-0"), stop_lines(false));

  // A stalled worker does not take the exit command: it is ended by the signals.
  auto& ex2 = start(kNoDisplay);
  ex2.stop_wait = 0.1;
  // A stopped worker ends on neither the exit command nor the termination request: those
  // waits run to their limit, kept short.
  ex2.stop_pause = 3.0;
  ASSERT_TRUE(testkit::wait_until([&] { return printed().find("] run") != std::string::npos; }));
  ::kill(ex2._proc->pid(), SIGSTOP);
  sink_->clear();
  ex2.stop();
  auto lines = lines_from(sink_->texts(), "Exhibitor stop-0");
  ASSERT_EQ(lines.size(), 9u);
  // A stopped process keeps the termination request pending; the kill ends it.
  EXPECT_EQ(lines[6], "stop-5-1 exitcode: None/True");
  EXPECT_EQ(lines[7], "stop-5-2 exitcode: -9/False");
  EXPECT_EQ(lines[8], "Exhibitor stop-e");
}

TEST_F(ExhibitorTest, ShowsNamedWindowsWhereAskedAndStopClosesThem) {
  testkit::Xvfb x;
  auto& ex = start(x.display());
  ASSERT_TRUE(testkit::wait_until([&] { return ex.isXRunning(); }));
  ex.name_slide("main", 17);
  ex.put_slide("main", solid(320, 240, {255, 0, 0}), std::pair{40, 30});
  // A window named without flags gets none from its name command; its first show makes it.
  ex.name_slide("cartposes");
  ex.put_slide("cartposes", solid(200, 200, {0, 255, 0}));
  ex.move_slide("cartposes", {500, 300});

  const std::string main_id = wid(x.display(), "main");
  EXPECT_TRUE(testkit::wait_until([&] {
    auto g = test::window_geometry(x.display(), main_id);
    return g.x == 40 && g.y == 30 && g.width == 320 && g.height == 240;
  }));
  const std::string poses_id = wid(x.display(), "cartposes");
  EXPECT_TRUE(testkit::wait_until([&] {
    auto g = test::window_geometry(x.display(), poses_id);
    return g.x == 500 && g.y == 300;
  }));
  // The picture is the one handed over, drawn on later by the caller or not.
  cv::Mat shot;
  EXPECT_TRUE(testkit::wait_until([&] {
    shot = test::screenshot(x.display());
    return !shot.empty() && shot.at<cv::Vec3b>(30 + 120, 40 + 160) == cv::Vec3b(255, 0, 0);
  }));

  ex.stop();
  EXPECT_FALSE(test::find_window(x.display(), "main"));
  EXPECT_FALSE(test::find_window(x.display(), "cartposes"));
  EXPECT_TRUE(ex.isXRunning());  // the last answer stays
}

// The windows of route following as the controller names them: each opens on its name, before
// any picture; one shown without a position then goes where the others leave it uncovered.
TEST_F(ExhibitorTest, EveryNamedWindowOpensAndOneShownWithoutAPositionStaysUncovered) {
  testkit::Xvfb x;
  auto& ex = start(x.display());
  ASSERT_TRUE(testkit::wait_until([&] { return ex.isXRunning(); }));
  for (const char* title : {"outline", "cartposes", "main"}) ex.name_slide(title, 17);
  for (const char* title : {"outline", "cartposes", "main"}) EXPECT_FALSE(wid(x.display(), title).empty()) << title;

  ex.put_slide("main", solid(640, 480, {0, 0, 255}), std::pair{0, 30});
  ex.put_slide("outline", solid(480, 720, {0, 255, 255}), std::pair{520, 30});
  ex.put_slide("cartposes", solid(200, 200, {0, 255, 0}));
  const std::string poses = wid(x.display(), "cartposes");
  test::WindowGeometry g;
  EXPECT_TRUE(testkit::wait_until([&] {
    g = test::window_geometry(x.display(), poses);
    return g.width == 200 && g.height == 200 && g.x == 0 && g.y == 30 + 480;
  })) << g.x << "," << g.y << " " << g.width << "x" << g.height;
  // Later pictures keep the place; the screen shows the whole picture.
  ex.put_slide("cartposes", solid(200, 200, {255, 0, 0}));
  EXPECT_TRUE(testkit::wait_until([&] {
    cv::Mat shot = test::screenshot(x.display());
    if (shot.empty()) return false;
    cv::Mat diff;
    cv::absdiff(shot(cv::Rect(0, 510, 200, 200)), cv::Mat(200, 200, CV_8UC3, cv::Scalar(255, 0, 0)), diff);
    return cv::countNonZero(diff.reshape(1)) == 0;
  }));
  ex.stop();
}

TEST_F(ExhibitorTest, TheMainWindowShowsThePersonBoxesAndTheDisplayTexts) {
  testkit::Xvfb x;
  auto& ex = start(x.display());
  ASSERT_TRUE(testkit::wait_until([&] { return ex.isXRunning(); }));
  // A pass of person following: two person boxes on the frame, then the display halves.
  cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar(60, 60, 60));
  const cv::Rect target(100, 120, 80, 200), other(400, 100, 90, 220);
  cv::rectangle(canvas, target, cv::Scalar(0, 255, 0), 2);
  cv::rectangle(canvas, other, cv::Scalar(0, 0, 255), 2);
  DisplayPass v;
  v.debug = true;
  v.current_cart_mode = MODE::VISIONFOLLOW;
  v.faulter = "00000000000";
  v.fps_label = "FPS: 15.00";
  v.output_pipe_info = "-3,1200,1180,25,2,800,0,0";
  v.vs_id = 1;
  ex.name_slide("main", 17);
  for (const auto& s : draw_display(canvas, v)) ex.put_slide(s.win_title, s.image, s.win_position);
  const cv::Mat shown = canvas.clone();
  canvas.setTo(cv::Scalar(0, 0, 0));  // what the worker shows is the copy handed over

  wid(x.display(), "main");
  cv::Mat window;
  EXPECT_TRUE(testkit::wait_until([&] {
    cv::Mat shot = test::screenshot(x.display());
    if (shot.empty()) return false;
    window = shot(cv::Rect(0, 30, 640, 480)).clone();
    cv::Mat diff;
    cv::absdiff(window, shown, diff);
    return cv::countNonZero(diff.reshape(1)) == 0;
  }));
  ASSERT_FALSE(window.empty());
  EXPECT_EQ(window.at<cv::Vec3b>(target.y, target.x + 40), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(window.at<cv::Vec3b>(other.y + 100, other.x), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(window.at<cv::Vec3b>(target.y + 100, target.x + 40), cv::Vec3b(60, 60, 60));
  ex.stop();
}

TEST_F(ExhibitorTest, CommandKeysGoIntoTheVisionFifoAsTheirDisplayText) {
  testkit::Xvfb x;
  ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  const int reader = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto& ex = start(x.display());
  ASSERT_TRUE(testkit::wait_until([&] { return ex.isXRunning(); }));
  ex.name_slide("main", 17);
  ex.put_slide("main", solid(160, 120, {0, 0, 0}), std::pair{0, 30});
  const std::string id = wid(x.display(), "main");

  auto read_all = [&] {
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::read(reader, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    return got;
  };
  // Keys that are no command keys ("w", "9") write nothing; the others do.
  // Each key's text arrives whole before the next key is pressed.
  std::string got;
  for (const auto& [key, text] : std::vector<std::pair<std::string, std::string>>{
           {"w", ""}, {"0", "0\n"}, {"9", ""}, {"q", "q\n"}, {"8", "8\n"}, {"h", "h\n"}, {"y", "y\n"}}) {
    testkit::run_x_tool(x.display(), {"xdotool", "key", "--window", id, key});
    if (text.empty()) continue;
    ASSERT_TRUE(testkit::wait_until([&] { return (got += read_all()).size() >= text.size(); })) << key;
    EXPECT_EQ(got, text) << key;
    got.clear();
  }
  ::close(reader);

  // Without a reader the key is dropped with one line, and a regular file in the FIFO's place
  // is neither written nor truncated.
  testkit::run_x_tool(x.display(), {"xdotool", "key", "--window", id, "1"});
  EXPECT_TRUE(testkit::wait_until([&] { return printed().find("key '1' dropped: ") != std::string::npos; }));
  std::filesystem::remove(fifo_);
  testkit::write_file(fifo_, "keep");
  testkit::run_x_tool(x.display(), {"xdotool", "key", "--window", id, "2"});
  EXPECT_TRUE(testkit::wait_until([&] { return printed_line(fmt::format("key '2' dropped: {}: not a FIFO", fifo_.string())); }));
  EXPECT_EQ(testkit::read_file(fifo_), "keep");
  std::filesystem::remove(fifo_);
  testkit::run_x_tool(x.display(), {"xdotool", "key", "--window", id, "3"});
  EXPECT_TRUE(testkit::wait_until([&] { return printed().find("key '3' dropped: ") != std::string::npos; }));
  EXPECT_FALSE(std::filesystem::exists(fifo_));
  ex.stop();
}

TEST_F(ExhibitorTest, AClickInTheOutlineWindowReachesTheCallbackWithItsPosition) {
  testkit::Xvfb x;
  auto& ex = start(x.display());
  std::mutex m;
  std::vector<std::tuple<int, int, int>> first, second;
  ASSERT_TRUE(testkit::wait_until([&] { return ex.isXRunning(); }));
  ex.name_slide("outline", 17);
  ex.setmousecallback_slide("outline", [&](int e, int x_, int y_) {
    std::lock_guard lk(m);
    first.emplace_back(e, x_, y_);
  });
  ex.put_slide("outline", solid(120, 100, {0, 255, 255}), std::pair{520, 30});
  ex.name_slide("main", 17);
  ex.setmousecallback_slide("main", [&](int e, int x_, int y_) {
    // A callback that fails costs one error line and that event only.
    if (e == 0) throw std::runtime_error("no station for a move");
    std::lock_guard lk(m);
    second.emplace_back(e, x_, y_);
  });
  ex.put_slide("main", solid(120, 100, {0, 0, 0}), std::pair{0, 30});
  const std::string id = wid(x.display(), "outline");
  wid(x.display(), "main");
  // The one slot holds the latest callback: a click in "outline" reaches the second one.
  ASSERT_TRUE(testkit::wait_until([&] { return ex.qIn->qsize() == 0 && ex.waiting() == 0; }));
  auto has_press = [&] {
    std::lock_guard lk(m);
    return std::find(second.begin(), second.end(), std::tuple{1, 17, 23}) != second.end();
  };
  // A click that reaches a window not yet ready to take it is lost: click again until one lands.
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        testkit::run_x_tool(x.display(), {"xdotool", "mousemove", "--window", id, "17", "23", "click", "1"});
        return testkit::wait_until(has_press, std::chrono::seconds(2));
      },
      std::chrono::seconds(60)));
  {
    std::lock_guard lk(m);
    EXPECT_TRUE(first.empty());
  }
  EXPECT_TRUE(sink_->contains(spdlog::level::debug, "[Exhibitor]: (1, 17, 23)"));
  EXPECT_TRUE(sink_->contains(spdlog::level::err, "no station for a move"));
  ex.stop();
}

TEST_F(ExhibitorTest, TheQueueBoundHoldsWhileTheWorkerIsStalledAndTheNewestPictureWins) {
  testkit::Xvfb x;
  auto& ex = start(x.display());
  ASSERT_TRUE(testkit::wait_until([&] { return ex.isXRunning(); }));
  ex.name_slide("main", 17);
  ex.put_slide("main", solid(100, 80, {0, 0, 0}), std::pair{10, 30});
  wid(x.display(), "main");
  ASSERT_TRUE(testkit::wait_until([&] { return ex.qIn->qsize() == 0; }));

  ::kill(ex._proc->pid(), SIGSTOP);
  for (int i = 1; i <= 60; ++i) {
    ex.put_slide("main", solid(100, 80, {0, double(i), 0}));
    if (i == 30) ex.name_slide("late", 17);  // never dropped
    EXPECT_LE(ex.qIn->qsize(), ex.queue_limit);
    EXPECT_LE(static_cast<std::int64_t>(ex.waiting()), ex.queue_limit + 1);
  }
  ::kill(ex._proc->pid(), SIGCONT);
  ASSERT_TRUE(testkit::wait_until([&] { return ex.waiting() == 0 && ex.qIn->qsize() == 0; }));
  EXPECT_FALSE(wid(x.display(), "late").empty());
  EXPECT_TRUE(testkit::wait_until([&] {
    cv::Mat shot = test::screenshot(x.display());
    return !shot.empty() && shot.at<cv::Vec3b>(30 + 40, 10 + 50) == cv::Vec3b(0, 60, 0);
  }));
  ex.stop();
}

TEST_F(ExhibitorTest, TheXStartCommandRunsOnlyWhileXIsDownAndEveryChildHasATimeLimit) {
  // X down: each start command runs the configured start program once.
  json c = conf_json(0.05);
  const auto marker = dir_ / "started";
  c["exhibit"]["startx_command"] = {"touch", marker.string()};
  auto& ex = start(kNoDisplay, c);
  ex.start_x();
  EXPECT_TRUE(testkit::wait_until([&] { return std::filesystem::exists(marker); }));
  ex.stop();

  // A start program that keeps running is ended at its limit.
  c["exhibit"]["startx_command"] = {"sleep", "600"};
  c["exhibit"]["startx_timeout_seconds"] = 0.2;
  auto& ex2 = start(kNoDisplay, c);
  ex2.start_x();
  EXPECT_TRUE(testkit::wait_until([&] { return printed().find("ended after 0.2 s") != std::string::npos; }));
  ex2.stop();

  // An X test that hangs counts as no answer once its limit has passed.
  testkit::write_file(dir_ / "bin/xset", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(dir_ / "bin/xset", std::filesystem::perms::owner_all);
  const std::string path = ::getenv("PATH");
  ::setenv("PATH", ((dir_ / "bin").string() + ":" + path).c_str(), 1);
  c["exhibit"]["xset_timeout_seconds"] = 0.2;
  auto& ex3 = start(":0", c);
  EXPECT_TRUE(testkit::wait_until([&] { return printed().find("xset -display :0 q: no answer within 0.2 s") != std::string::npos; }));
  EXPECT_FALSE(ex3.isXRunning());
  ::setenv("PATH", path.c_str(), 1);
  sink_->clear();
  ex3.stop();
  EXPECT_TRUE(sink_->contains("Exhibitor stop-5"));

  // X up: the start command is dropped.
  std::filesystem::remove(marker);
  testkit::Xvfb x;
  c["exhibit"]["startx_command"] = {"touch", marker.string()};
  // The default X-test limit again: a loaded machine must not make a live X look down.
  c["exhibit"].erase("xset_timeout_seconds");
  auto& ex4 = start(x.display(), c);
  ASSERT_TRUE(testkit::wait_until([&] { return ex4.isXRunning(); }));
  ex4.start_x();
  ASSERT_TRUE(testkit::wait_until([&] { return ex4.qIn->qsize() == 0; }));
  ex4.stop();
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(DisplayKeyText, CommandKeysAndOthers) {
  EXPECT_EQ(display_key_text('0'), "0\n");
  EXPECT_EQ(display_key_text('7'), "7\n");
  EXPECT_EQ(display_key_text('q'), "q\n");
  EXPECT_EQ(display_key_text('r'), "r\n");
  EXPECT_EQ(display_key_text(304 & 255), "0\n");  // a code above 255 counts by its low byte
  EXPECT_FALSE(display_key_text(255));            // no key pressed
  EXPECT_FALSE(display_key_text('9'));
  EXPECT_FALSE(display_key_text('Q'));
  EXPECT_FALSE(display_key_text('w'));
}
