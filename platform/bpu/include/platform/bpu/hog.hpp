#pragma once
// The built-in CPU person model: OpenCV's HOG people detector (it needs no weight file),
// whose detections are written into the output tensors a YOLOv3 or an FCOS decoder reads,
// so the cart can follow a person on a machine without the board's model.
//
// Path: "builtin:hog-person-yolov3" (input 416 x 416, three outputs) or
// "builtin:hog-person-fcos" (input 512 x 512, fifteen outputs), optionally followed by
// "?" and options (PersonOptions below), e.g. "?work=640x480&detector=inria". The work size
// restores a camera frame's 4:3 proportions so people keep their shape.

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

// How the search runs (the path's options, "name=value" joined by "&"):
//   detector=inria|daimler  OpenCV's 64x128 people detector or its 48x96 Daimler detector
//   work=WxH                the size the input is stretched to before the search
//   scale=S                 the step between pyramid levels (> 1)
//   stride=N                the window step in pixels (a multiple of 8)
//   hit=T                   the SVM margin a window needs
//   group=N                 how many overlapping windows make one person
// The defaults find the most walkers of Debian's vtest.avi at 10 frames per second on four
// cores (platform/bpu/README.md): its walkers stand 60 to 130 pixels tall in a 640x480
// frame, below the 64x128 detector's window, so the smaller Daimler window searches the
// input enlarged 1.5 times.
struct PersonOptions {
  enum class Detector { inria, daimler };
  Detector detector = Detector::daimler;
  cv::Size work{960, 720};
  double scale = 1.1;
  int stride = 8;
  double hit = 0.5;
  int group = 2;
};

// Which of the search's windows hold two smaller windows, each at least 80% inside: the
// search seeing two people side by side as one at a coarser level. The model drops them;
// the decoder's containment suppression would otherwise keep such a window and drop the
// two people in it. (On vtest.avi: precision 0.85 -> 0.88 at the same recall, 14 -> 13
// losses of the followed walker in 92 s.)
std::vector<bool> spanning_windows(const std::vector<cv::Rect>& rects);

// Options from the text after "?" (empty: the defaults); throws BpuError on a bad one.
PersonOptions parse_person_options(const std::string& text);

class HogPersonModel final : public Model {
 public:
  HogPersonModel(Layout layout, const PersonOptions& options);
  InputShape input_shape() const override { return layout_input_shape(layout_); }
  std::vector<Tensor> forward(std::span<const std::uint8_t> nv12) override;

  // The search alone, on a BGR image of the input size: people in input pixels.
  std::vector<PersonBox> detect(const cv::Mat& bgr) const;

 private:
  Layout layout_;
  PersonOptions options_;
  cv::HOGDescriptor hog_;
};

// Parses a "builtin:hog-person-..." path; throws BpuError for an unknown one.
ModelList load_builtin(const std::string& path);

}  // namespace platform::bpu
