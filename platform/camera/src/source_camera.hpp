#pragma once
// The pacing and frame conversion every drawn or read camera source shares (private to
// the camera library).

#include "platform/camera/camera.hpp"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace platform::camera::detail {

using steady = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

template <class T>
T value_or(const json& j, const char* key, T fallback) {
  if (!j.is_object() || !j.contains(key) || j.at(key).is_null()) return fallback;
  return j.at(key).get<T>();
}

// What the real sources share: the requested frame rate paces get_img like a sensor that
// delivers at that rate (unless "paced" is false), and every picture is scaled to the size
// asked for and turned into NV12.
class SourceCamera : public Camera {
 public:
  explicit SourceCamera(const json& desc, bool paced_by_default = true)
      : paced_(value_or<bool>(desc, "paced", paced_by_default)) {}

  int open_cam(int, int, int fps, int, int, int, int) override { return open_source(fps); }
  int open_cam(int, int, int fps, const std::vector<int>&, const std::vector<int>&) override {
    return open_source(fps);
  }

  std::optional<Bytes> get_img(int, int width, int height) override {
    const std::size_t size = nv12_size(width, height);
    if (!open_) return std::nullopt;
    pace();
    cv::Mat bgr = next_picture(width, height);
    if (bgr.empty()) return std::nullopt;
    if (bgr.channels() == 1) cv::cvtColor(bgr, bgr, cv::COLOR_GRAY2BGR);
    if (bgr.channels() == 4) cv::cvtColor(bgr, bgr, cv::COLOR_BGRA2BGR);
    if (bgr.cols != width || bgr.rows != height) {
      // Area averaging only where bilinear would alias (shrinking to half or less): for a
      // milder change, such as the sample video's 768x576 to 640x480, it costs about six
      // times as much per frame.
      const bool halving = bgr.cols >= 2 * width || bgr.rows >= 2 * height;
      cv::resize(bgr, bgr, cv::Size(width, height), 0, 0, halving ? cv::INTER_AREA : cv::INTER_LINEAR);
    }
    Bytes out;
    out.reserve(size);
    bgr_to_nv12(bgr, out);
    return out;
  }

  int close_cam() override {
    if (open_) release();
    open_ = false;
    return 0;
  }

 protected:
  virtual bool open_device(int fps) = 0;
  virtual cv::Mat next_picture(int width, int height) = 0;
  virtual void release() {}

 private:
  int open_source(int fps) {
    if (open_) return 0;
    period_ = fps > 0 ? std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(1.0 / fps))
                      : steady::duration::zero();
    open_ = open_device(fps);
    next_due_ = steady::now();
    return open_ ? 0 : -1;
  }

  void pace() {
    if (!paced_ || period_ == steady::duration::zero()) return;
    const auto now = steady::now();
    if (next_due_ > now) std::this_thread::sleep_for(next_due_ - now);
    // A slow reader does not make the source burst afterwards.
    next_due_ = std::max(next_due_, now) + period_;
  }

  bool paced_;
  bool open_ = false;
  steady::duration period_{};
  steady::time_point next_due_{};
};

}  // namespace platform::camera::detail
