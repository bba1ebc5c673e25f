#pragma once
// The on-board camera library's role: open a camera pipeline (in its two call forms), get
// one NV12 image of exactly width * height * 3 / 2 bytes (full luma plane, then the
// interleaved U/V plane) or nothing, close it. Which camera answers is chosen by
// configuration (make_camera): a video file, a V4L2 device, an image folder, a synthetic
// moving pattern, or a scripted fake for tests.

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::camera {

using Bytes = std::vector<std::uint8_t>;

class Camera {
 public:
  virtual ~Camera() = default;

  // Seven-argument form (board version 2.x): the output size, then the sensor size height
  // first. Returns 0 when the camera is open, anything else on failure.
  virtual int open_cam(int pipe_id, int video_index, int fps, int width, int height, int raw_height,
                       int raw_width) = 0;
  // Five-argument form (other boards): sizes as one-element lists.
  virtual int open_cam(int pipe_id, int video_index, int fps, const std::vector<int>& width,
                       const std::vector<int>& height) = 0;
  // One NV12 image of width x height, or nothing when no image is available. May throw.
  virtual std::optional<Bytes> get_img(int module, int width, int height) = 0;
  virtual int close_cam() = 0;
};

// Builds the camera named by a backend description (README: "Camera backends"); a null or
// absent description gives the synthetic pattern. Throws std::invalid_argument for an
// unknown type or a malformed description.
std::unique_ptr<Camera> make_camera(const nlohmann::ordered_json& backend);

// Byte size of one NV12 image; throws std::invalid_argument for odd or non-positive sizes.
std::size_t nv12_size(int width, int height);
// Converts an 8-bit BGR image of even size into NV12 bytes (U before V), written into out;
// the one conversion of the project (camera backends and the detectors' network input).
void bgr_to_nv12(const cv::Mat& bgr, Bytes& out);
// The synthetic scene: a shaded floor with a dark figure walking sideways and back, and the
// frame number; frame i is always the same picture.
cv::Mat synthetic_frame(std::int64_t index, int width, int height);

}  // namespace platform::camera
