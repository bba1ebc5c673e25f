#pragma once
// The person detector. Each detector loads its network on a background thread of its own
// (construction never waits); `process` runs one frame through it and returns the people
// found as FigureMark records with distance and bearing from the calibrated pixel maps.
// Load failures show in the fault bits X3BPU and X3BPULOADNETWORK, frame failures in
// INFERENCE.

#include "platform/bpu/bpu.hpp"
#include "vision/conf.hpp"
#include "vision/faulter.hpp"
#include "vision/figure_mark.hpp"
#include "vision/figurer_decode.hpp"
#include "vision/util.hpp"

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vision {

// The result record of `process`.
struct FigurerResult {
  bool ret_result = false;
  std::vector<std::shared_ptr<FigureMark>> ret_bboxs;
  std::optional<cv::Mat> ret_frame;
  std::optional<cv::Mat> ret_frame_original;
  double ret_timeexecuted = 0;  // seconds; 0 on the early return
};

class Figurer {
 public:
  using Pair = std::pair<int, int>;

  // What the loading thread publishes, all at once and only when the load succeeded, so a
  // frame never finds the model without its limits.
  struct Loaded {
    std::shared_ptr<platform::bpu::Model> model;
    json model_info;
    std::int64_t MIN_PERSON_WIDTH_X = 0;
    std::int64_t MAX_PERSON_WIDTH_X = 0;
    std::int64_t MIN_PERSON_HEIGHT_Y = 0;
    std::int64_t MAX_PERSON_HEIGHT_Y = 0;
    json MIN_PERSON_HEIGHT_WIDTH_RATION;
  };

  // Throws (before any thread exists) when the section has no "name" or the pinhole table
  // or its selected entry is incomplete.
  Figurer(std::shared_ptr<Conf> conf, Conf::Section self_conf, std::shared_ptr<spdlog::logger> logger,
          util::PixelMapPtr DISTANCE_PIXELS_FUN, util::PixelMapPtr HORZ_ANGLE_PIXELS_FUN,
          util::PixelMapPtr VERT_ANGLE_PIXELS_FUN);
  ~Figurer();
  Figurer(const Figurer&) = delete;
  Figurer& operator=(const Figurer&) = delete;

  // One frame: `image` is searched when its size equals the model entry's
  // image_resolution; `image_lefttop_delta` is where it lies in the full frame the pixel
  // maps take. Returns at once (false, nothing else) while no model is loaded.
  FigurerResult process(const std::optional<cv::Mat>& image, Pair image_lefttop_delta,
                        Pair full_image_resolution);

  // Scales the frame to model_resolution, converts it to NV12, runs the network and
  // decodes its outputs; nothing when postprocess_module names no decoding. Throws.
  std::optional<Rows> _infer(const cv::Mat& image);
  // One detection row to a person record with distance and bearing; null when the row is
  // of another class or fails the shape and size limits. Throws like a frame failure.
  std::shared_ptr<FigureMark> _build_mark(const Row& det, const Loaded& l, Pair image_lefttop_delta,
                                          Pair full_image_resolution) const;
  static std::vector<std::uint8_t> _bgr2nv12_opencv(const cv::Mat& image) { return bgr2nv12_opencv(image); }

  // The loaded model and what goes with it; null until the load succeeded.
  std::shared_ptr<const Loaded> loaded() const;
  std::shared_ptr<platform::bpu::Model> model() const;
  // True once the loading thread has ended, whatever the outcome.
  bool load_finished() const;

  Faulter faulter;
  std::shared_ptr<Conf> conf;
  Conf::Section self_conf;
  std::shared_ptr<spdlog::logger> logger;
  util::PixelMapPtr DISTANCE_PIXELS_FUN;
  util::PixelMapPtr HORZ_ANGLE_PIXELS_FUN;
  util::PixelMapPtr VERT_ANGLE_PIXELS_FUN;
  std::string name;
  json distance_target_camera_index;
  json FOCAL_LENGTH;
  json TARGET_REAL_HEIGHT;
  json CAMERA_HEIGHT;

  struct State;  // shared with the loading thread, which may outlive the detector

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vision
