#include "vision/boardcam.hpp"

#include "vision/boardcam_frames.hpp"
#include "vision/enums.hpp"

#include "testkit/stop_sequence.hpp"
#include "testkit/process.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <atomic>
#include <cmath>
#include <map>
#include <thread>

#include <filesystem>
#include <sched.h>
#include <unistd.h>

using namespace vision;

namespace {



std::vector<int> allowed_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  return cpus;
}

json camera_entry(json backend) {
  return json{{"resolution", {320, 240}},
              {"resize_resolution", {160, 120}},
              {"window_resolution", {80, 60}},
              {"framerate", 30},
              {"max_pipeline_pipe_id", 2},
              {"affinity", allowed_cpus()},
              {"niceness", 0},
              {"oom_adj", 0},
              {"oom_score_adj", 0},
              {"debug", false},
              {"loop_delay_seconds_1", 0.01},
              {"loop_delay_seconds_2", 0.005},
              {"difference_measure", {{"enable", true}, {"test_verify", false}, {"diff_gray_threshold", 10}}},
              {"sliding_window", {{"enable", true}, {"sliding_window_horizontal_moving_shift_scales", {2, 4}}}},
              {"backend", std::move(backend)}};
}

std::shared_ptr<Conf> whole_conf(const std::string& board_version = "2.1") {
  return Conf::from_json(json{{"camera", {{"index", "board"}, {"id_list", {{"2.1", 0}, {"1.0", 1}}}}},
                              {"settings", {{"board_version", board_version}}}});
}

// Frame blocks of this test process still in /dev/shm.
std::vector<std::string> my_blocks() {
  return testkit::shm_blocks("cart-boardcam-" + std::to_string(::getpid()) + "-");
}

std::vector<std::string> texts_from(const testkit::CaptureSink& sink, const std::string& first) {
  auto all = sink.texts();
  auto it = std::find(all.begin(), all.end(), first);
  return {it, all.end()};
}

// The scheduler state of one of this process's threads ('R' running, 'S' asleep, ...).
char thread_state(pid_t tid) {
  const std::string stat = testkit::read_file("/proc/self/task/" + std::to_string(tid) + "/stat");
  const auto end_of_name = stat.rfind(')');
  return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ? '?' : stat[end_of_name + 2];
}

// Whether the fake camera's call log (written by the worker) holds `text` yet.
bool camera_called(const std::filesystem::path& log, const std::string& text) {
  return std::filesystem::exists(log) && testkit::read_file(log).find(text) != std::string::npos;
}

// Stops the stream and waits until its copy thread has finished and let go of it.
void stop_and_release(std::shared_ptr<BoardCam>& cam) {
  cam->stop();
  std::weak_ptr<BoardCam> weak = cam;
  EXPECT_TRUE(testkit::wait_until([&] { return cam->finished(); }, std::chrono::seconds(30)));
  cam.reset();
  EXPECT_TRUE(testkit::wait_until([&] { return weak.expired(); }));
}

// The copy thread's end, then the front end's stop steps.
std::vector<std::string> camera_stop(bool signalled) {
  std::vector<std::string> out{"BoardCam update - while - finished", "BoardCam _close_camera"};
  const auto steps = testkit::stop_sequence("BoardCam", {.signalled = signalled});
  out.insert(out.end(), steps.begin(), steps.end());
  return out;
}
const std::vector<std::string> kCleanStop = camera_stop(false);
const std::vector<std::string> kForcedStop = camera_stop(true);

}  // namespace

TEST(BoardCam, ConstructionReadsTheEntryAndCounts) {
  auto [logger, sink] = testkit::capture_logger();
  const int before = BoardCam::count.load();
  auto cam = std::make_shared<BoardCam>(whole_conf(), camera_entry(nullptr), logger);
  EXPECT_EQ(cam->id, before + 1);
  const std::vector<std::string> expected = {"BoardCam _init_camera CAMID: " + std::to_string(cam->id),
                                             repr(camera_entry(nullptr)),
                                             "[INFO] pid: " + std::to_string(::getpid())};
  EXPECT_EQ(sink->texts(), expected);
  const auto r = cam->read();
  EXPECT_FALSE(r.resized_frame || r.window_frame || r.capture_timestamp);
  EXPECT_EQ(r.resize_resolution, json({160, 120}));
  EXPECT_EQ(r.lefttop, boardcam::LeftTop(40, 60));
  EXPECT_EQ(r.frames_difference_measure_ratio, 0);
  EXPECT_EQ(cam->get_fps(), 0.0);
  EXPECT_EQ(cam->get_camera_fps(), 0.0f);
  // The capture-time text holds the construction time.
  const std::u32string text(cam->shared->datetimeCameraImageCaptured, boardcam::kCaptureTextLength);
  EXPECT_NO_THROW(boardcam::parse_capture_text(text));

  cam->move_sliding_window(-100, 0);
  EXPECT_EQ(cam->read().lefttop, boardcam::LeftTop(36, 60));

  // A failing construction still takes its number.
  auto broken = camera_entry(nullptr);
  broken.erase("window_resolution");
  EXPECT_THROW(BoardCam(whole_conf(), broken, logger), std::exception);
  for (json bad : {json(-0.5), json("0.1"), json(nullptr)}) {
    auto e = camera_entry(nullptr);
    e["loop_delay_seconds_1"] = bad;
    EXPECT_THROW(BoardCam(whole_conf(), e, logger), ValueError);
  }
  EXPECT_EQ(std::make_shared<BoardCam>(whole_conf(), camera_entry(nullptr), logger)->id, before + 6);
}

TEST(BoardCam, VideoFileFlowsThroughTheFrameBlock) {
  testkit::TempDir dir;
  const auto path = (dir / "walk.avi").string();
  const cv::Scalar colours[] = {{200, 40, 40}, {40, 200, 40}, {40, 40, 200}};
  {
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, cv::Size(320, 240));
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 30; ++i) writer.write(cv::Mat(240, 320, CV_8UC3, colours[i / 10]));
  }
  auto [logger, sink] = testkit::capture_logger();
  Faulter faulter;
  faulter.update_error_code(ERROR_BITPOS::CAMERA, true);
  faulter.update_error_code(ERROR_BITPOS::IMAGE, true);
  auto cam = std::make_shared<BoardCam>(whole_conf(), camera_entry({{"type", "video"}, {"path", path}}), logger);
  cam->stop_pause = 2.0;  // time to end on the exit command, even slowed by the sanitizers
  const auto started = std::chrono::system_clock::now();
  EXPECT_EQ(cam->start(), cam);
  ASSERT_TRUE(testkit::wait_until([&] { return cam->read().resized_frame.has_value(); }));
  EXPECT_EQ(my_blocks().size(), 1u);
  EXPECT_FALSE(faulter.has_error(ERROR_BITPOS::CAMERA));
  EXPECT_TRUE(testkit::wait_until([&] { return !faulter.has_error(ERROR_BITPOS::IMAGE); }));
  EXPECT_FALSE(faulter.has_error(ERROR_BITPOS::CAMERASTREAM));

  // Frames change with the video, the change flag follows, both rates are measured.
  ASSERT_TRUE(testkit::wait_until([&] { return cam->read().frames_difference_measure_ratio == 1; }));
  ASSERT_TRUE(testkit::wait_until([&] { return cam->get_camera_fps() > 0 && cam->get_fps() > 0; }));
  const auto r = cam->read();
  ASSERT_TRUE(r.resized_frame && r.window_frame && r.capture_timestamp);
  EXPECT_EQ(r.resized_frame->size(), cv::Size(160, 120));
  EXPECT_EQ(r.resized_frame->type(), CV_8UC3);
  // Stamped on the wall clock when the frame was taken: after the start, not after now.
  EXPECT_GE(*r.capture_timestamp, started);
  EXPECT_LE(*r.capture_timestamp, std::chrono::system_clock::now());
  // The window is a view into the frame of the same pass (sliding window on).
  std::optional<BoardCam::ReadResult> same;
  ASSERT_TRUE(testkit::wait_until([&] {
    auto x = cam->read();
    if (x.window_frame && x.window_frame->datastart == x.resized_frame->datastart) same = x;
    return same.has_value();
  }));
  EXPECT_EQ(same->window_frame->size(), cv::Size(80, 60));
  EXPECT_EQ(same->window_frame->data, same->resized_frame->ptr(60, 40));

  // Every colour of the clip shows up (read as blue, green, red through the tuned code).
  std::set<int> seen;
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto f = cam->read().resized_frame;
    if (f) {
      const cv::Scalar m = cv::mean(*f);
      for (int c = 0; c < 3; ++c)
        if (m[c] > 120) seen.insert(c);
    }
    return seen.size() == 3;
  }));

  stop_and_release(cam);
  EXPECT_EQ(texts_from(*sink, "BoardCam update - while - finished"), kCleanStop);
  EXPECT_TRUE(sink->contains(spdlog::level::info, "BoardCam stop"));
  EXPECT_TRUE(my_blocks().empty());
}

TEST(BoardCam, WorkerIgnoringTheExitCommandIsEndedByForce) {
  // close_cam fails on the exit command, so the worker goes on capturing.
  testkit::TempDir dir;
  const auto calls = dir / "calls.log";
  auto [logger, sink] = testkit::capture_logger();
  auto cam = std::make_shared<BoardCam>(
      whole_conf(), camera_entry({{"type", "fake"}, {"close", "error"}, {"record", calls.string()}}), logger);
  cam->start();
  ASSERT_TRUE(testkit::wait_until([&] { return cam->read().resized_frame.has_value(); }));
  EXPECT_EQ(my_blocks().size(), 1u);
  stop_and_release(cam);
  EXPECT_EQ(texts_from(*sink, "BoardCam update - while - finished"), kForcedStop);
  EXPECT_FALSE(sink->contains("BoardCam stop-5"));
  EXPECT_TRUE(my_blocks().empty());  // removed by the front end after the forced end
  // Seven-argument form for board 2.1: pipeline 1 for an odd stream count.
  const std::string log = testkit::read_file(calls);
  EXPECT_EQ(log.rfind("open_cam(", 0), 0u);
  EXPECT_NE(log.find(", 0, 30, 160, 120, 240, 320) -> 0"), std::string::npos);
  const auto close_at = log.find("close_cam() -> error");
  ASSERT_NE(close_at, std::string::npos);
  EXPECT_NE(log.find("get_img(2, 320, 240) -> image", close_at), std::string::npos);
}

TEST(BoardCam, UnreadableCaptureTimeSetsTheImageBit) {
  // One image, then the grab never returns: the block keeps its first frame and the text
  // the front end wrote at construction.
  auto [logger, sink] = testkit::capture_logger();
  auto cam = std::make_shared<BoardCam>(whole_conf(), camera_entry({{"type", "fake"}, {"frames", {"image", "block"}}}),
                                        logger);
  cam->start();
  ASSERT_TRUE(testkit::wait_until([&] { return cam->read().capture_timestamp.has_value(); }));
  const auto good_time = cam->read().capture_timestamp;
  {
    std::lock_guard lock(cam->shared->lock);
    cam->shared->datetimeCameraImageCaptured[4] = U'/';
  }
  Faulter faulter;
  ASSERT_TRUE(testkit::wait_until([&] { return faulter.has_error(ERROR_BITPOS::IMAGE); }));
  const auto errors = sink->matching("does not match format");
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.front().level, spdlog::level::err);
  EXPECT_EQ(cam->read().capture_timestamp, good_time);
  EXPECT_TRUE(cam->read().resized_frame.has_value());
  {
    std::lock_guard lock(cam->shared->lock);
    cam->shared->datetimeCameraImageCaptured[4] = U'-';
  }
  ASSERT_TRUE(testkit::wait_until([&] { return !faulter.has_error(ERROR_BITPOS::IMAGE); }));
  stop_and_release(cam);
  EXPECT_EQ(texts_from(*sink, "BoardCam update - while - finished"), kForcedStop);
  EXPECT_TRUE(my_blocks().empty());
}

TEST(BoardCam, CopiesOnlyFramesWithANewCaptureTime) {
  // One image, then the grab never returns: the block keeps its frame and capture time.
  auto [logger, sink] = testkit::capture_logger();
  auto cam = std::make_shared<BoardCam>(whole_conf(), camera_entry({{"type", "fake"}, {"frames", {"image", "block"}}}),
                                        logger);
  cam->start();
  ASSERT_TRUE(testkit::wait_until([&] { return cam->read().capture_timestamp.has_value(); }));
  const auto first = cam->read();
  ASSERT_TRUE(first.resized_frame && first.window_frame);

  // A moved window is cut anew from the frame already copied: passes run, copying nothing.
  // read() reports the corner with the window cut at it, so the new corner shows with it.
  cam->move_sliding_window(-100, 0);
  const auto corner = cam->lefttop();
  ASSERT_NE(corner, first.lefttop);
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto r = cam->read();
    return r.window_frame && r.window_frame->data == first.resized_frame->ptr(corner.second, corner.first);
  }));
  EXPECT_EQ(cam->read().lefttop, corner);
  EXPECT_EQ(cam->read().resized_frame->datastart, first.resized_frame->datastart);
  EXPECT_EQ(cam->read().capture_timestamp, first.capture_timestamp);

  // A new capture time (the last microsecond digit changed) brings a new copy and its time.
  {
    std::lock_guard lock(cam->shared->lock);
    char32_t& digit = cam->shared->datetimeCameraImageCaptured[boardcam::kCaptureTextLength - 1];
    digit = digit == U'9' ? U'0' : digit + 1;
  }
  ASSERT_TRUE(testkit::wait_until([&] { return cam->read().capture_timestamp != first.capture_timestamp; }));
  const auto second = cam->read();
  EXPECT_NE(second.resized_frame->datastart, first.resized_frame->datastart);
  EXPECT_LT(std::chrono::abs(*second.capture_timestamp - *first.capture_timestamp), std::chrono::microseconds(10));
  ASSERT_TRUE(testkit::wait_until(
      [&] { return cam->read().window_frame->data == second.resized_frame->ptr(corner.second, corner.first); }));
  stop_and_release(cam);
  EXPECT_TRUE(my_blocks().empty());
}

TEST(BoardCam, EveryReadHoldsOneFramesValues) {
  // Frames that say which they are: picture k is an even gray of level 24 + 12 k, so the
  // frame, its window view and its capture time can be checked against each other. The
  // camera runs unpaced through the pictures again and again while another thread reads.
  testkit::TempDir dir;
  constexpr int kPictures = 16;
  for (int k = 0; k < kPictures; ++k)
    cv::imwrite((dir / fmt::format("{:02d}.png", k)).string(), cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(24 + 12 * k)));
  auto picture = [](const cv::Mat& m) { return static_cast<int>(std::lround((cv::mean(m)[0] - 24) / 12)); };
  auto entry = camera_entry({{"type", "folder"}, {"path", dir.str()}, {"paced", false}});
  entry["loop_delay_seconds_1"] = 0.001;
  entry["loop_delay_seconds_2"] = 0.001;
  auto [logger, sink] = testkit::capture_logger();
  auto cam = std::make_shared<BoardCam>(whole_conf(), entry, logger);
  cam->start();

  std::atomic<bool> done{false};
  std::atomic<std::size_t> frames_seen{0};
  std::vector<std::string> faults;
  std::map<BoardCam::time_point, int> picture_at;  // capture time -> the picture it came with
  std::atomic<bool> gave_up{false};
  std::thread reader([&] {
    while (!done && !gave_up) {
      gave_up = faults.size() >= 5;
      const auto r = cam->read();
      if (!r.resized_frame) continue;
      if (!r.window_frame || !r.capture_timestamp) {
        faults.push_back("a frame without its window or capture time");
        continue;
      }
      const int k = picture(*r.resized_frame);
      // The window is cut from this very frame, at the corner read() reports.
      if (r.window_frame->data != r.resized_frame->ptr(r.lefttop.second, r.lefttop.first))
        faults.push_back(fmt::format("window of another frame or corner, picture {}", k));
      if (picture(*r.window_frame) != k)
        faults.push_back(fmt::format("window shows picture {}, frame {}", picture(*r.window_frame), k));
      // One capture time, one picture.
      const auto [it, fresh] = picture_at.emplace(*r.capture_timestamp, k);
      frames_seen = picture_at.size();
      if (!fresh && it->second != k)
        faults.push_back(fmt::format("capture time of picture {} with picture {}", it->second, k));
    }
  });
  // Meanwhile the window moves to and fro, so corners change under the reader too.
  int turn = 0;
  const bool enough = testkit::wait_until(
      [&] {
        cam->move_sliding_window(++turn % 8 < 4 ? 100 : -100, 0);
        return frames_seen >= 400 || gave_up;
      },
      std::chrono::seconds(60));
  done = true;
  reader.join();
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, the first: " << faults.front();
  EXPECT_TRUE(enough) << "only " << frames_seen << " frames arrived";
  stop_and_release(cam);
  EXPECT_TRUE(my_blocks().empty());
}

TEST(BoardCam, StopBeforeTheFirstFrame) {
  struct Case {
    json backend;
    std::string reached;  // the worker's last call before the stop, in the fake camera's log
    std::vector<std::string> closing;
  };
  const Case cases[] = {
      // The camera does not open: the worker ends by itself.
      {{{"type", "fake"}, {"open_result", -1}}, ") -> -1", kCleanStop},
      // The first grab never returns: the worker is ended by force.
      {{{"type", "fake"}, {"frames", {"block"}}}, "get_img(2, 320, 240) -> block", kForcedStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend.dump());
    testkit::TempDir dir;
    json backend = c.backend;
    backend["record"] = (dir / "calls.log").string();
    auto [logger, sink] = testkit::capture_logger();
    auto cam = std::make_shared<BoardCam>(whole_conf("1.0"), camera_entry(backend), logger);
    cam->start();
    Faulter faulter;
    // The copy thread reports the closed camera at once; the stop waits for the worker itself
    // to get where the case puts it (and, for the clean case, to have ended).
    ASSERT_TRUE(testkit::wait_until([&] { return sink->matching("camera opened failed").size() >= 2; }));
    ASSERT_TRUE(testkit::wait_until([&] { return camera_called(dir / "calls.log", c.reached); }, std::chrono::seconds(60)));
    if (c.closing == kCleanStop) {
      ASSERT_TRUE(testkit::wait_until([&] { return !cam->_proc->is_alive(); }));
    }
    EXPECT_TRUE(faulter.has_error(ERROR_BITPOS::CAMERA));
    EXPECT_FALSE(cam->read().resized_frame.has_value());
    // A worker that ended by itself is a death the reaper logs once, on its own thread, so
    // anywhere among the closing lines; a worker the stop ended is none.
    const std::string death = "worker BoardCamProcess (pid " + std::to_string(cam->_proc->pid()) + ") ended unasked";
    if (c.closing == kCleanStop) {
      EXPECT_TRUE(testkit::wait_until([&] { return !sink->matching(death).empty(); }));
    }
    stop_and_release(cam);
    std::vector<std::string> closing = texts_from(*sink, "BoardCam update - while - finished");
    std::erase_if(closing, [&](const std::string& line) { return line.find(death) != std::string::npos; });
    EXPECT_EQ(closing, c.closing);
    EXPECT_EQ(sink->matching(death).size(), c.closing == kCleanStop ? 1u : 0u);
    EXPECT_TRUE(faulter.has_error(ERROR_BITPOS::CAMERA));  // a stop changes no bit
    EXPECT_TRUE(my_blocks().empty());
    // Five-argument form for board 1.0, sensor 1 from the id list.
    const std::string first_call = testkit::read_file(dir / "calls.log");
    EXPECT_NE(first_call.find(", 1, 30, [320], [240]) -> "), std::string::npos) << first_call;
  }
}

TEST(BoardCam, WaitsForTheNextFrameAndRatesTheFramesThatArrive) {
  // Three images, then the camera stalls inside a grab until the test releases it.
  testkit::TempDir dir;
  const auto release = dir / "release";
  auto [logger, sink] = testkit::capture_logger();
  auto cam = std::make_shared<BoardCam>(
      whole_conf(),
      camera_entry({{"type", "fake"},
                    {"frames", {"image", "image", "image", "wait"}},
                    {"release", release.string()},
                    {"record", (dir / "calls.log").string()}}),
      logger);
  EXPECT_EQ(cam->get_camera_fps(), 0.0f);
  cam->start();
  ASSERT_TRUE(cam->wait_for_frame(std::nullopt, std::chrono::seconds(60)));
  ASSERT_TRUE(testkit::wait_until([&] { return camera_called(dir / "calls.log", "-> wait"); }));
  // Stalled: the worker's own rate keeps its last figure, the rate of frames reaching this
  // side falls towards 0, and a wait for the next frame ends empty-handed.
  ASSERT_TRUE(testkit::wait_until([&] { return cam->get_camera_fps() < 1.0f; }));
  EXPECT_GT(cam->shared->camera_fps.load(), 0.0f);
  const auto last = cam->read().capture_timestamp;
  ASSERT_TRUE(last);
  EXPECT_FALSE(cam->wait_for_frame(last, std::chrono::milliseconds(50)));
  // Released once this thread waits: the next frame ends the wait at once, not at its limit,
  // and the rate rises again.
  const pid_t waiter = ::gettid();
  std::thread releaser([&] {
    testkit::wait_until([&] { return thread_state(waiter) == 'S'; });
    testkit::write_file(release, "");
  });
  constexpr auto kLimit = std::chrono::seconds(20);
  const auto t0 = std::chrono::steady_clock::now();
  const bool came = cam->wait_for_frame(last, kLimit);
  const auto waited = std::chrono::steady_clock::now() - t0;
  releaser.join();
  ASSERT_TRUE(came);
  EXPECT_LT(waited, kLimit / 2) << "the wait ran to its limit instead of ending with the frame";
  EXPECT_NE(cam->read().capture_timestamp, last);
  EXPECT_TRUE(testkit::wait_until([&] { return cam->get_camera_fps() > 1.0f; }));
  stop_and_release(cam);
  EXPECT_TRUE(my_blocks().empty());
}

TEST(BoardCam, StopBeforeTheAnnouncementWasTakenDrainsIt) {
  // stop() right after start(): the copy thread never runs a pass; the worker announces its
  // block while the stop sequence waits for it, and what it put is drained.
  auto [logger, sink] = testkit::capture_logger();
  auto cam = std::make_shared<BoardCam>(whole_conf(), camera_entry({{"type", "fake"}}), logger);
  cam->start();
  stop_and_release(cam);
  const std::vector<std::string> opening = {"[INFO] pid: " + std::to_string(::getpid()),
                                            "BoardCam update - beginning", "BoardCam update - while - finished"};
  auto texts = sink->texts();
  auto first = std::find(texts.begin(), texts.end(), opening[0]);
  ASSERT_NE(first, texts.end());
  // How many of its three items the worker has announced by the drain depends on how fast
  // its process started; whatever it put is drained and its block is gone either way.
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("qOut.qsize: "); }));
  EXPECT_FALSE(sink->contains("camera opened failed"));
  EXPECT_TRUE(my_blocks().empty());
}

TEST(BoardCam, StopAfterTheWorkerLoopFailed) {
  // The grab fails after a few frames: the worker ends its loop, removes its block and
  // ends; the copy thread goes on copying its last frame until the stop.
  // The worker holds before its failing grab until a frame has reached the main side, so the
  // test never depends on which side runs first.
  auto [logger, sink] = testkit::capture_logger();
  testkit::TempDir dir;
  const auto release = (dir / "release").string();
  auto cam = std::make_shared<BoardCam>(
      whole_conf(),
      camera_entry({{"type", "fake"}, {"frames", {"image", "image", "wait", "error"}}, {"release", release}}),
      logger);
  cam->start();
  ASSERT_TRUE(testkit::wait_until([&] { return cam->read().resized_frame.has_value(); }));
  testkit::write_file(release, "");
  ASSERT_TRUE(testkit::wait_until([&] { return my_blocks().empty(); }));
  EXPECT_FALSE(cam->shared->isCameraOpened.load());
  // The copy thread may still be finishing the frame it took just before the block went;
  // after that the stamp stays where the last frame left it.
  EXPECT_TRUE(testkit::wait_until([&] {
    const auto last = cam->read().capture_timestamp;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return cam->read().capture_timestamp == last;
  }));
  EXPECT_TRUE(cam->read().resized_frame.has_value());
  stop_and_release(cam);
  EXPECT_EQ(texts_from(*sink, "BoardCam update - while - finished"), kCleanStop);
  EXPECT_TRUE(my_blocks().empty());
}
