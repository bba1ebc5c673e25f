#pragma once
// The main loop's state: the frame record of a pass, the per-pass values every step of a
// pass reads and writes (the mode branches, the frame-rate step, the display), and the
// values kept from pass to pass. One `Pass` lives for the whole main loop; between passes
// every value keeps what it held last.

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "vision/forms.hpp"
#include "vision/repeats.hpp"

namespace vision {

struct Pass {
  using wall_time = std::chrono::system_clock::time_point;
  using steady_time = std::chrono::steady_clock::time_point;
  using Pair = std::pair<int, int>;

  // ---- the frame record, as the camera stream's read() gave it ----
  std::optional<cv::Mat> image_resized;      // newest frame at the resize resolution, or nothing
  std::optional<cv::Mat> window_frame;       // the sliding-window view cut from it, or nothing
  json image_resized_resolution;             // [width, height] of the resized frame
  Pair image_resized_sliding_window_lefttop{0, 0};  // the window's top-left in the resized frame
  std::optional<wall_time> image_captured_timestamp;
  int image_frames_difference_measure_ratio = 0;

  // ---- per-pass values (set by the frame part of each pass that has a frame) ----
  std::optional<std::string> output_pipe_info;  // the FIFO message of the pass, if one was written
  double figurer_timeexecuted = 0, tracker_timeexecuted = 0, waysider_timeexecuted = 0;
  cv::Mat canvas;         // drawing image of the pass; the display shows it as "main"
  std::optional<cv::Mat> ret_frame_outline;  // route following's map view; the display shows it as "outline"
  cv::Mat frame_resized;  // copy handed to the cover-the-lens worker
  cv::Mat frame_window;   // copy handed to the hand-gesture worker and the detectors

  // ---- set by the frame-rate step (or the no-camera handling) for the display ----
  double vs_fps = 0, vs_camera_fps = 0;
  std::string fps_label, fps_info, sysinfo_label;
  std::int64_t cpu_temperature = 0;
  std::string bpu0_ratio, bpu1_ratio, dev_get_buf_timeout;

  // ---- kept across passes ----
  steady_time t0{};     // pass timer (the frame-rate steps measure against it)
  wall_time t0_wall{};  // the same moment on the wall clock, for the start and stop lines
  double main_fps = 0;
  cv::Mat main_window;  // black image of the window size: the display's background without a camera
  std::int64_t force_process_with_latest_camera_image_retrieval_null_count = 0;
  std::int64_t freezing_FPS_timeout_count = 0;
  // The frame-rate freeze test skipped the pass before: the loop itself had been held up.
  bool freeze_test_deferred = false;
  std::int64_t freezing_duration_timeout_count = 0;
  Repeats no_image_passes;  // passes without an image since the last one that had it
  // The last drawing a mode branch made, with its frame's capture time and the cart mode: a
  // pass of that mode that finds the same frame again shows it instead of the plain picture,
  // so the person boxes stay on screen until the next frame brings new ones.
  cv::Mat held_drawing;
  std::optional<wall_time> held_drawing_stamp;
  std::int64_t held_drawing_mode = -1;
};

}  // namespace vision
