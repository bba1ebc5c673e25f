#pragma once
// The built-in CPU road model: it needs no weight file. It takes the floor just ahead of the
// cart (a patch at the bottom middle of the picture) as a sample of the road, marks every
// pixel whose colour lies close to that sample, cleans the marks with morphology and keeps the
// region that holds the sample. The output is a road class map laid out as a segmentation
// model's: one tensor batch x rows x columns x 2 classes (0 other, 1 road), the winning class
// scoring 1 and the other 0.
//
// Path: "builtin:road-colour" (input 320 x 240, class map 160 x 120).

#include "platform/bpu/bpu.hpp"

#include <opencv2/core.hpp>

namespace platform::bpu {

class ColourRoadModel final : public Model {
 public:
  InputShape input_shape() const override { return {240, 320}; }
  std::vector<Tensor> forward(std::span<const std::uint8_t> nv12) override;

  // The segmentation alone, on a BGR picture of any size: 255 road, 0 other, at half its size.
  static cv::Mat road_mask(const cv::Mat& bgr);
};

// Parses a "builtin:road-..." path; throws BpuError for an unknown one.
ModelList load_builtin_road(const std::string& path);

}  // namespace platform::bpu
