#pragma once
// The built-in CPU person model: OpenCV's HOG people detector (it needs no weight file),
// whose detections are written into the output tensors a YOLOv3 or an FCOS decoder reads,
// so the cart can follow a person on a machine without the board's model.
//
// Path: "builtin:hog-person-yolov3" (input 416 x 416, three outputs) or
// "builtin:hog-person-fcos" (input 512 x 512, fifteen outputs), optionally followed by
// "?work=WxH": the size the network input is stretched to before the search (640x480 by
// default, which restores a camera frame's proportions so people keep their shape).

#include "platform/bpu/bpu.hpp"

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

namespace platform::bpu {

enum class Layout { yolov3, fcos };

// A person found, in pixels of the network input; score between 0 and 1.
struct PersonBox {
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  double score = 0;
};

// Input sizes the decoders assume: 416 for YOLOv3, 512 for FCOS.
InputShape layout_input_shape(Layout layout);

// Output tensors that decode back to the given boxes (class 0, 80 classes). Every other
// location carries logits far below any threshold.
std::vector<Tensor> encode_persons(Layout layout, const std::vector<PersonBox>& boxes);

class HogPersonModel final : public Model {
 public:
  HogPersonModel(Layout layout, cv::Size work_size);
  InputShape input_shape() const override { return layout_input_shape(layout_); }
  std::vector<Tensor> forward(std::span<const std::uint8_t> nv12) override;

  // The search alone, on a BGR image of the input size: people in input pixels.
  std::vector<PersonBox> detect(const cv::Mat& bgr) const;

 private:
  Layout layout_;
  cv::Size work_size_;
  cv::HOGDescriptor hog_;
};

// Parses a "builtin:hog-person-..." path; throws BpuError for an unknown one.
ModelList load_builtin(const std::string& path);

}  // namespace platform::bpu
