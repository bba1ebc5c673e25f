#pragma once
// The main loop's on-screen display: the texts of one pass drawn onto its drawing image
// (`canvas`), and the windows to hand to the display front end. The main loop fills a
// DisplayPass from its own state, calls draw_display_first_half and
// draw_display_second_half (or draw_display for both) inside its frame-part guard, and
// passes every returned SlideCommand to Exhibitor::put_slide right away, in order.
//
// Values a gesture worker has not published yet, and cart-status or inertial fields not
// received yet, are shown as None.

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vision/enums.hpp"
#include "vision/forms.hpp"

namespace vision {

// One window to show: hand it to put_slide (which copies the image) before drawing on the
// canvas again.
struct SlideCommand {
  std::string win_title;
  cv::Mat image;
  std::optional<std::pair<int, int>> win_position;
};

// The cover-the-lens worker's entries by their configured names ("dim_wink"
// "dark_bright_counter"/"dark"/"bright"/"blurry" "name"): the first item of each entry, or
// nothing while it has not been published.
struct DimwinkerEntries {
  std::optional<json> dark_bright_counter, dark, bright, blurry;
};

// The hand-gesture worker's entry named by "finger" "hand" "name".
struct FingerEntries {
  std::optional<json> hand;
};

// Everything the two halves read, named as the main loop names it.
struct DisplayPass {
  // Configuration, looked up by the main loop for the pass.
  bool debug = false;            // "debug" is true (truthy); off: nothing is drawn or shown
  bool tape_more_debug = false;  // "tape_more_debug" is exactly the boolean true
  json camera_id;                // the "camera" "id_list" entry of "settings" "board_version"
  json version_detail;           // "settings" "version_detail"

  // Values of the pass.
  std::string dev_get_buf_timeout = "0";  // the camera time-out runner's latest text
  std::string fps_label, sysinfo_label;
  std::vector<std::int64_t> image_resized_resolution;
  std::pair<std::int64_t, std::int64_t> image_resized_sliding_window_lefttop{0, 0};
  std::int64_t freezing_FPS_timeout_count = 0, freezing_duration_timeout_count = 0;
  double figurer_timeexecuted = 0, tracker_timeexecuted = 0, waysider_timeexecuted = 0;
  std::optional<std::string> output_pipe_info;  // the person message of the pass
  cv::Mat ret_frame_outline;                    // empty: nothing

  // Controller attributes.
  MODE current_cart_mode = MODE::STANDBY;
  MODE current_cartroad_mode = MODE::NONE;
  std::string faulter;             // the fault-bit set's text form
  std::int64_t faulter_value = 0;  // and its integer value
  std::optional<DimwinkerEntries> dimwinker;  // nothing: no cover-the-lens front end
  std::optional<FingerEntries> finger;        // nothing: no hand-gesture front end
  std::optional<std::int64_t> vs_id;          // the camera stream's id; nothing: no stream
  std::int64_t current_vision_follow_count_person = 0, current_vision_follow_count_fakeperson = 0;
  std::string FIGURER_name;
  std::optional<std::int64_t> previous_p_miss_count;  // nothing: no previous target
  bool waysider = false;                               // a road follower exists
  std::vector<std::pair<double, double>> cartpose;     // (odometer, heading in degrees)
  // current_cart_status fields CARTSTATE, PAUSE, ODO, STATIONCHK (nothing: not received).
  std::array<std::optional<std::string>, 4> current_cart_status;
  // inertor fields TEMP, ROLL, PITCH, YAW; nothing: no inertial front end.
  std::optional<std::array<std::optional<std::string>, 4>> inertor;
};

// The time-out lines, the fault-bit word, the camera and version label, and the labels of
// standby and motor release. Shows nothing itself: the list is always empty.
std::vector<SlideCommand> draw_display_first_half(cv::Mat& canvas, const DisplayPass& v);
// The labels of person following, march and route following, the pose window, and the
// windows to show: "cartposes" (no position), "outline" at (520, 30), "main" at (0, 30).
std::vector<SlideCommand> draw_display_second_half(cv::Mat& canvas, const DisplayPass& v);
// Both halves; the windows of the second.
std::vector<SlideCommand> draw_display(cv::Mat& canvas, const DisplayPass& v);

// A value as a "{}" placeholder shows it: texts unchanged, nothing as None, others in their
// standard form.
std::string placeholder_text(const std::optional<json>& value);

}  // namespace vision
