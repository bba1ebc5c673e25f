#pragma once
// The USB camera stream: an OpenCV V4L2 capture asked for MJPG at a configured rate and
// size, read by one capture thread of its own that publishes the newest frame, a resized
// copy, a second copy as captured and the capture time. Callers read them without waiting.
//
// Hold it in a std::shared_ptr: the capture thread keeps the stream alive until it has
// released the camera, so dropping the last outside reference never cuts a capture short.

#include "platform/clock.hpp"
#include "vision/forms.hpp"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace vision {

class PlugCam : public std::enable_shared_from_this<PlugCam> {
 public:
  using time_point = std::chrono::system_clock::time_point;
  // Opens the capture on a device value of the camera entry; the default opens an index or
  // a path with the V4L2 back end and rejects anything else.
  using CaptureOpener = std::function<std::shared_ptr<cv::VideoCapture>(const json& device)>;

  struct ReadResult {
    std::optional<cv::Mat> frame;
    std::optional<cv::Mat> resized_frame;
    std::optional<cv::Mat> frame_original_distort;
    std::optional<time_point> capture_timestamp;
  };

  // Throws for a missing key, and for a "loop_delay_seconds" that is not a non-negative
  // number (it would otherwise end the capture thread without releasing the camera).
  PlugCam(json self_conf, std::shared_ptr<spdlog::logger> logger, CaptureOpener opener = {},
          platform::Clock* clock = nullptr);
  PlugCam(const PlugCam&) = delete;
  PlugCam& operator=(const PlugCam&) = delete;

  // Launches the capture thread; the stream must be owned by a std::shared_ptr.
  std::shared_ptr<PlugCam> start();
  void stop();
  ReadResult read() const;
  double get_fps() const { return fps.load(); }

  // The capture thread's body and the camera release; public for the stream's own thread.
  void update();
  void _close_camera();

  json self_conf;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<cv::VideoCapture> camera;  // null when creating the capture failed
  std::atomic<bool> stopped{false};
  std::atomic<double> fps{0.0};
  json sensor_id;
  json resolution;
  json resize_resolution;  // null: no resizing
  json framerate;
  json flip_method;
  json driver;

 private:
  void _init_camera();
  void clear_frames();
  static std::shared_ptr<cv::VideoCapture> open_v4l2(const json& device);

  CaptureOpener opener_;
  platform::Clock& clock_;
  mutable std::mutex frames_mutex_;  // held only to swap or copy the four frame values
  std::optional<cv::Mat> frame_;
  std::optional<cv::Mat> resized_frame_;
  std::optional<cv::Mat> frame_original_distort_;
  std::optional<time_point> capture_timestamp_;
};

}  // namespace vision
