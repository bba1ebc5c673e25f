#pragma once
// Models that OpenCV's dnn module reads (ONNX, Darknet cfg + weights), run on the CPU.
//
// An optional sidecar "<model path>.json" says how to feed and read the network:
//   {
//     "input":   {"width": 416, "height": 416,      // required for ONNX; Darknet reads [net]
//                 "scale": 0.00392156862745098,      // pixel factor, default 1/255
//                 "mean": [0, 0, 0],                 // subtracted before scaling, default 0
//                 "rgb": true},                      // channel order fed, default true
//     "outputs": ["layer_a", "layer_b"],             // default: the unconnected outputs
//     "layout":  "nchw",                             // of 4-axis outputs: "nchw" (default,
//                                                    // turned into NHWC) or "nhwc"
//     "weights": "other.weights"                     // Darknet only; default: the .cfg path
//   }                                                // with ".weights"
// Relative paths in the sidecar are taken from the sidecar's folder.

#include "platform/bpu/bpu.hpp"

#include <opencv2/dnn.hpp>

namespace platform::bpu {

struct DnnOptions {
  InputShape input;
  double scale = 1.0 / 255.0;
  std::array<double, 3> mean{0, 0, 0};
  bool rgb = true;
  std::vector<std::string> outputs;
  bool nhwc_outputs = false;
};

class DnnModel final : public Model {
 public:
  DnnModel(cv::dnn::Net net, DnnOptions options);
  InputShape input_shape() const override { return options_.input; }
  std::vector<Tensor> forward(std::span<const std::uint8_t> nv12) override;

 private:
  cv::dnn::Net net_;
  DnnOptions options_;
};

ModelList load_dnn(const std::string& path);

}  // namespace platform::bpu
