#pragma once
// The pieces of frame work that the capture worker and the copy thread share: turning one
// NV12 camera buffer into a resized frame, the frame-change measure, and the 26-character
// capture-time text that travels with every frame.

#include "vision/forms.hpp"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vision::boardcam {

inline constexpr std::size_t kCaptureTextLength = 26;

// NV12 bytes of camera_width x camera_height -> the frame at resize size. The conversion
// code is the one the downstream thresholds were tuned on (COLOR_YUV420sp2RGB applied to
// NV12, read as blue, green, red); keep it. Throws for a buffer of the wrong size.
cv::Mat convert_frame(const std::vector<std::uint8_t>& buffer, int camera_width, int camera_height,
                      int resize_width, int resize_height);

// The frame-change measure of the capture worker: previous written frame against the new
// one, gray levels, a pixel counts when its difference exceeds the threshold.
struct DifferenceMeasure {
  std::optional<cv::Mat> prev_frame;
  std::optional<cv::Mat> prev_gray, curr_gray, diff_gray;
  std::int64_t total_pixels = 0;
  std::int64_t diff_on_pixels = 0;
  std::optional<int> diff;

  // Runs inside the frame lock. Returns the flag to store, or nothing when it is not
  // measured (measure off, or no previous frame). Keeps the private copy of the frame.
  std::optional<int> measure(const cv::Mat& frame, const json& camera_conf);
};

// "%Y-%m-%d %H:%M:%S.%f" in local time: always 26 characters.
// The rate of new frames reaching the host: an average of the arrival intervals (0.8 old,
// 0.2 new, like the pass rate), or one over the time since the newest frame when that is
// lower. One long gap after which frames arrive again (this process held up, the camera
// pausing once) keeps most of the rate; a camera that stops reads as a rate falling to 0.
class ArrivalRate {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  void arrive(time_point now);
  // 0 before the first frame; after it and until the second, one over the time since.
  double at(time_point now) const;

 private:
  std::optional<time_point> last_;
  double average_ = 0;  // 0 until the second frame
};

std::string capture_text(std::chrono::system_clock::time_point t);
// Parses that text back; throws ValueError when it does not match the format.
std::chrono::system_clock::time_point parse_capture_text(const std::u32string& text);
std::chrono::system_clock::time_point parse_capture_text(const std::string& text);

}  // namespace vision::boardcam
