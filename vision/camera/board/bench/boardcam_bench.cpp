// Frames per second from a video file through BoardCam.read(), with the whole chain (this
// process, its copy thread and the capture worker) pinned to one core. A frame counts when
// read() hands out a new capture time. Uses Debian's vtest.avi when it is installed,
// otherwise a clip of the synthetic scene written here.

#include "platform/camera/camera.hpp"
#include "vision/boardcam.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/videoio.hpp>
#include <spdlog/sinks/null_sink.h>

#include <filesystem>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kVtest = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// The process id in the name keeps parallel runs from writing the same clip. The writer closes the
// file as it goes out of scope, so the clip is complete before the caller opens it.
std::string clip_path() {
  if (std::filesystem::exists(kVtest)) return kVtest;
  const auto path = std::filesystem::temp_directory_path() / ("boardcam-bench-" + std::to_string(::getpid()) + ".avi");
  cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 25, cv::Size(640, 480));
  for (int i = 0; i < 200; ++i) writer.write(platform::camera::synthetic_frame(i, 640, 480));
  return path.string();
}

// Narrows the calling thread to the lowest core it may already use: a mask of cores 2 and 3 gives
// 2. Threads started later inherit this, so it has to run before the stream starts.
int pin_to_one_core() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof set, &set);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &set)) ++cpu;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
  return cpu;
}

void BoardCamRead(benchmark::State& state) {
  const int cpu = pin_to_one_core();
  const std::string clip = clip_path();
  // With the sliding window on, the 320x240 window is a view into the copied frame, not a resize.
  // It starts centred at the bottom: (640-320)/2 = 160 and 480-240 = 240.
  const vision::json entry = {
      {"resolution", {640, 480}},
      {"resize_resolution", {640, 480}},
      {"window_resolution", {320, 240}},
      {"framerate", 30},
      {"max_pipeline_pipe_id", 2},
      {"affinity", {cpu}},
      {"niceness", 0},
      {"oom_adj", 0},
      {"oom_score_adj", 0},
      {"debug", false},
      {"loop_delay_seconds_1", 0.001},
      {"loop_delay_seconds_2", 0},
      {"difference_measure", {{"enable", true}, {"test_verify", false}, {"diff_gray_threshold", 30}}},
      {"sliding_window", {{"enable", true}, {"sliding_window_horizontal_moving_shift_scales", {2, 4, 8, 16}}}},
      {"backend", {{"type", "video"}, {"path", clip}, {"paced", false}}}};
  auto conf = vision::Conf::from_json(
      {{"camera", {{"id_list", {{"2.1", 0}}}}}, {"settings", {{"board_version", "2.1"}}}});
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  auto cam = std::make_shared<vision::BoardCam>(conf, entry, logger);
  cam->start();
  while (!cam->read().capture_timestamp) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The first frame is awaited before timing begins, so the worker's start-up is not counted.
  auto last = cam->read().capture_timestamp;
  std::int64_t frames = 0;
  for (auto _ : state) {
    for (;;) {
      auto r = cam->read();
      if (r.capture_timestamp != last) {
        last = r.capture_timestamp;
        benchmark::DoNotOptimize(r.window_frame);
        break;
      }
      // Sleeping frees the shared core for the copy thread and the worker, which must run before a
      // new frame can appear.
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ++frames;
  }
  state.SetItemsProcessed(frames);
  // Read before stop(), which pauses 3 seconds: the rate falls as the time since the last frame
  // grows.
  state.counters["camera_fps"] = cam->get_camera_fps();
  cam->stop();
  while (!cam->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Compared by content, so the installed video stays in place and just the written clip is
  // removed.
  if (clip != kVtest) std::filesystem::remove(clip);
}

}  // namespace

// Wall time is used because much of the work happens outside the benchmark thread.
BENCHMARK(BoardCamRead)->Iterations(600)->UseRealTime()->Unit(benchmark::kMillisecond);
