/*
 * Turns the raw output tensors of two person detectors into rows of corner box, score and class,
 * measured in pixels of the original frame. The FCOS and YOLOv3 chains share one course: check the
 * tensor shapes, drop low scores, map boxes from the model input to the frame, then hand the rows
 * to suppression. YOLOv3 exists twice, once through a full decoded table and once fused into a
 * single loop, and the two must give equal rows. No state outlives a call. Row order matters,
 * because suppression settles equal scores in favour of the earlier row.
 */
#include "vision/figurer_decode.hpp"

#include "platform/camera/camera.hpp"

#include "vision/forms.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <limits>

namespace vision {

using platform::bpu::Tensor;

namespace {

std::string shape_text(const Tensor& t) {
  return fmt::format("({}, {}, {}, {})", t.shape[0], t.shape[1], t.shape[2], t.shape[3]);
}

// Turns a missing shape into std::invalid_argument, so both chains fail in the same way when the
// caller leaves the optional empty.
FrameShape need_shape(const std::optional<FrameShape>& shape) {
  if (!shape) throw std::invalid_argument("the frame shape (height, width) is missing");
  return *shape;
}

// Kept in single precision because FCOS scores are computed and compared as floats. Going through
// the double sigmoid could change the last bits of a score, and with them a tie or a threshold
// decision.
inline float sigmoid_f(float x) { return 1.0f / (1.0f + std::exp(-x)); }

}  // namespace

// ---- FCOS ----------------------------------------------------------------------------

Rows _fcos_decode(const std::vector<Tensor>& outputs, double score_threshold, std::optional<FrameShape> origin_shape,
                  int input_size) {
  static constexpr int kStrides[5] = {8, 16, 32, 64, 128};
  // Level k reads outputs k, k + 5 and k + 10, so 15 tensors are the minimum. Further ones are
  // ignored.
  if (outputs.size() < 15)
    throw std::invalid_argument(fmt::format("FCOS decoding needs 15 outputs, got {}", outputs.size()));
  Rows bboxes;
  std::vector<float> scores;
  for (int level = 0; level < 5; ++level) {
    const Tensor& cls = outputs[static_cast<std::size_t>(level)];
    const Tensor& bbox = outputs[static_cast<std::size_t>(level + 5)];
    const Tensor& ce = outputs[static_cast<std::size_t>(level + 10)];
    const int h = bbox.height(), w = bbox.width(), classes = cls.channels();
    // All three maps must have the same height and width, since one location index addresses them
    // all through raw pointers below. The class count is free and is taken from the class tensor.
    if (bbox.batch() != 1 || bbox.channels() != 4 || cls.batch() != 1 || cls.height() != h || cls.width() != w ||
        classes < 1 || ce.batch() != 1 || ce.height() != h || ce.width() != w || ce.channels() != 1)
      throw std::invalid_argument(fmt::format("FCOS level {} outputs do not fit: class {}, box {}, centerness {}",
                                              level, shape_text(cls), shape_text(bbox), shape_text(ce)));
    // The grid of cell centres lines up with the maps only when they are square.
    if (h != w) throw std::invalid_argument(fmt::format("FCOS level {} map {}x{} is not square", level, h, w));
    const FrameShape shape = need_shape(origin_shape);
    // Each axis has its own factor, so the model input counts as a plain stretch of the frame
    // without padding. A 640 x 384 frame with input size 512 gives 1.25 and 0.75.
    const double scale_w = shape.width / input_size;
    const double scale_h = shape.height / input_size;
    const double stride = kStrides[level];
    const float* cls_p = cls.data.data();
    const float* box_p = bbox.data.data();
    const float* ce_p = ce.data.data();
    scores.resize(static_cast<std::size_t>(classes));
    for (int r = 0; r < h; ++r)
      for (int c = 0; c < w; ++c) {
        // Channels are stored last: location loc owns classes logits from loc * classes, four
        // distances from loc * 4 and one centerness value at loc.
        const std::size_t loc = static_cast<std::size_t>(r) * w + c;
        const float* logits = cls_p + loc * classes;
        // Every per-class score is monotone in its logit, so the best score comes from the
        // largest logit; only locations above the threshold need the exact per-class pass.
        float m = logits[0];
        // The flag is needed because comparisons with NaN are false: logits 1, NaN, 2 would leave
        // m at 2 and hide the NaN.
        bool nan = m != m;
        for (int k = 1; k < classes; ++k) {
          nan |= logits[k] != logits[k];
          m = logits[k] > m ? logits[k] : m;
        }
        if (nan) continue;  // a NaN score is never above the threshold
        const float ce_s = sigmoid_f(ce_p[loc]);
        // The score is the geometric mean of centerness and class probability, for example
        // sqrt(0.64 * 0.81) = 0.72.
        const float best = std::sqrt(ce_s * sigmoid_f(m));
        // Written as a negated > so that a NaN from the centerness map is dropped too. A score
        // equal to the threshold also goes.
        if (!(static_cast<double>(best) > score_threshold)) continue;
        // The class is chosen from the rounded scores, not the logits. Logits 60 and 70 both give
        // a sigmoid of 1.0f, and the strict > then keeps the lower index.
        int arg = 0;
        for (int k = 0; k < classes; ++k) {
          scores[static_cast<std::size_t>(k)] = std::sqrt(ce_s * sigmoid_f(logits[k]));
          if (scores[static_cast<std::size_t>(k)] > scores[static_cast<std::size_t>(arg)]) arg = k;
        }
        const float max_score = scores[static_cast<std::size_t>(arg)];
        if (!(static_cast<double>(max_score) > score_threshold)) continue;
        // Centres lie half a cell in: column 0 at stride 8 gives x = 4.
        const double x = (c + 0.5) * stride, y = (r + 0.5) * stride;
        const float* d = box_p + loc * 4;
        // The four values are distances to the left, top, right and bottom edges in input pixels,
        // not in strides. Centre (4, 4) with distances 2, 3, 10, 20 and factors 1.25 and 0.75
        // gives 2.5, 0.75, 17.5, 18. Nothing is clipped, so corners may lie outside the frame.
        bboxes.push_back({(x - static_cast<double>(d[0])) * scale_w, (y - static_cast<double>(d[1])) * scale_h,
                          (x + static_cast<double>(d[2])) * scale_w, (y + static_cast<double>(d[3])) * scale_h,
                          static_cast<double>(max_score), static_cast<double>(arg)});
      }
  }
  return bboxes;
}

// Decodes for a fixed input side of 512, suppresses, and only then applies the limit, so
// suppressed rows do not use up places among the 1000.
Rows fcos_postprocess(const std::vector<Tensor>& model_output, std::optional<FrameShape> origin_img_shape,
                      double score_threshold, double nms_threshold) {
  Rows prediction_bbox = _fcos_decode(model_output, score_threshold, origin_img_shape, 512);
  prediction_bbox = _fcos_nms<double>(prediction_bbox, nms_threshold);
  constexpr std::size_t kTop = 1000;
  // The guard keeps the selection point inside the vector. Selecting at index 999 puts the 1000
  // highest scores in front, and the resize cuts off the rest.
  if (prediction_bbox.size() > kTop) {
    // A partial selection, not a sort: the order of the kept rows is not defined.
    std::nth_element(prediction_bbox.begin(), prediction_bbox.begin() + kTop - 1, prediction_bbox.end(),
                     [](const Row& a, const Row& b) { return a[4] > b[4]; });
    prediction_bbox.resize(kTop);
  }
  return prediction_bbox;
}

// ---- YOLOv3 --------------------------------------------------------------------------

namespace {

constexpr int kNumClasses = 80;
constexpr int kNumAnchors = 3;
// Finest grid first, whereas the model outputs come coarsest first. Loops over k therefore read
// output 2 - k together with stride k and anchor row k.
constexpr int kYoloStrides[3] = {8, 16, 32};
constexpr double kInputSide = 416;

// The anchor table in cells, one row per stride, built from its flat run of 18 values.
std::array<std::array<std::array<double, 2>, 3>, 3> yolo_anchors() {
  static constexpr double flat[18] = {1.25,  1.625,  2.0,   3.75,   4.125, 2.875,   1.875, 3.8125, 3.875,
                                      2.8125, 3.6875, 7.4375, 3.625, 2.8125, 4.875, 6.1875, 11.65625, 10.1875};
  std::array<std::array<std::array<double, 2>, 3>, 3> a{};
  // Splits the flat index into stride, anchor and width or height: i = 9 gives a[1][1][1] =
  // 2.8125, the height of the second anchor at stride 16.
  for (int i = 0; i < 18; ++i) a[i / 6][(i / 2) % 3][i % 2] = flat[i];
  return a;
}

// Guards the raw pointer walk of the fused loop, which steps by a fixed 85 values per anchor. The
// side may be any length, as long as the grid is square.
void check_grid(const Tensor& t, int fields) {
  if (t.height() != t.width() || t.channels() != kNumAnchors * fields || t.batch() < 1)
    throw std::invalid_argument(
        fmt::format("YOLOv3 output {} is not a square grid of {} channels", shape_text(t), kNumAnchors * fields));
}

FrameShape unpack(const std::optional<FrameShape>& shape) { return need_shape(shape); }

// Steps of the box post-processing for one row whose score and class already passed:
// corner box, map back, clip, invalid and scale tests. False when the row is dropped.
struct BoxMap {
  // The ratios are input pixels per frame pixel, the offsets are padding in input pixels, and the
  // maxima are the last valid pixel coordinates.
  double w_ratio, h_ratio, dw, dh, max_x, max_y;
  BoxMap(FrameShape org, FrameShape input) {
    // A zero frame side throws ZeroDivisionError here, before any row is looked at.
    w_ratio = checked_div(input.width, org.width);
    h_ratio = checked_div(input.height, org.height);
    // Since each axis has its own ratio, the offset comes out as zero apart from rounding: (416 -
    // 0.65 * 640) / 2 = 0.
    dw = (input.width - w_ratio * org.width) / 2;
    dh = (input.height - h_ratio * org.height) / 2;
    max_x = org.width - 1;
    max_y = org.height - 1;
  }
  bool operator()(double cx, double cy, double w, double h, Box& out) const {
    // On a 640 x 480 frame, centre 208 and size 104 give 156 to 260 in the input, which becomes
    // 240 to 400 across and 180 to 300 down.
    double x1 = cx - w * 0.5, y1 = cy - h * 0.5, x2 = cx + w * 0.5, y2 = cy + h * 0.5;
    x1 = (1.0 * (x1 - dw)) / w_ratio;
    x2 = (1.0 * (x2 - dw)) / w_ratio;
    y1 = (1.0 * (y1 - dh)) / h_ratio;
    y2 = (1.0 * (y2 - dh)) / h_ratio;
    x1 = detail::nan_max(x1, 0.0);
    y1 = detail::nan_max(y1, 0.0);
    x2 = detail::nan_min(x2, max_x);
    y2 = detail::nan_min(y2, max_y);
    // A box wholly outside the frame has crossed corners after clipping. Zeroing it makes its
    // scale 0, so the next test drops it. Otherwise two negative sides could multiply to a
    // positive area.
    if (x1 > x2 || y1 > y2) x1 = y1 = x2 = y2 = 0;
    const double scale = std::sqrt((x2 - x1) * (y2 - y1));
    // Drops zero-area, infinite and NaN boxes in one test. On false, out is left unwritten, so
    // callers must not read it.
    if (!(0 < scale && scale < std::numeric_limits<double>::infinity())) return false;
    out = {x1, y1, x2, y2};
    return true;
  }
};

}  // namespace

double sigmoid(double x) { return 1.0 / (1 + std::exp(-x)); }

// Keeps the tensor's own order of batch, row, column and anchor, so input and output pointers
// advance together and each input value yields one output value.
PredRows _yolo_decoder(const Tensor& conv_output, int num_anchors, int num_classes,
                       std::span<const std::array<double, 2>> anchors, int stride) {
  const int fields = 5 + num_classes;
  const int s = conv_output.width();
  if (conv_output.height() != s || conv_output.channels() != num_anchors * fields ||
      static_cast<int>(anchors.size()) != num_anchors)
    throw std::invalid_argument(fmt::format("cannot reshape output {} into a {}x{} grid of {} x {} fields",
                                            shape_text(conv_output), s, s, num_anchors, fields));
  PredRows out;
  out.fields = fields;
  out.values.resize(conv_output.count());
  const float* in = conv_output.data.data();
  double* o = out.values.data();
  for (int b = 0; b < conv_output.batch(); ++b)
    for (int i = 0; i < s; ++i)
      for (int j = 0; j < s; ++j)
        for (int a = 0; a < num_anchors; ++a, in += fields, o += fields) {
          const auto& anchor = anchors[static_cast<std::size_t>(a)];
          // The column j goes with x and the row i with y. A zero logit in column 3 at stride 16
          // gives (0.5 + 3) * 16 = 56.
          o[0] = (sigmoid(in[0]) + static_cast<float>(j)) * stride;
          o[1] = (sigmoid(in[1]) + static_cast<float>(i)) * stride;
          // Anchors are in cells, so the stride brings them to pixels: logit 0 with anchor 1.25 at
          // stride 8 gives 10.
          o[2] = (std::exp(static_cast<double>(in[2])) * anchor[0]) * stride;
          o[3] = (std::exp(static_cast<double>(in[3])) * anchor[1]) * stride;
          for (int f = 4; f < fields; ++f) o[f] = sigmoid(in[f]);
        }
  return out;
}

// Keeps a row only when class_index is its best class. A passing score for that class is not
// enough if another one is higher.
Rows _yolo_postprocess_boxes(const PredRows& pred_bbox, FrameShape org_img_shape, FrameShape input_shape,
                             double score_threshold, int class_index) {
  if (pred_bbox.fields < 6)
    throw std::invalid_argument(
        fmt::format("prediction rows of {} columns hold no class probability", pred_bbox.fields));
  const BoxMap map(org_img_shape, input_shape);
  Rows out;
  const int classes = pred_bbox.fields - 5;
  for (std::size_t n = 0; n < pred_bbox.rows(); ++n) {
    const double* r = pred_bbox.row(n);
    // Best class: the first largest probability, a NaN counting as the largest.
    int best = 0;
    for (int k = 0; k < classes; ++k) {
      const double p = r[5 + k];
      // Stopping at the NaN makes the score NaN as well, and the threshold test then rejects the
      // row.
      if (p != p) {
        best = k;
        break;
      }
      if (p > r[5 + best]) best = k;
    }
    if (best != class_index) continue;
    const double score = r[4] * r[5 + best];
    if (!(score > score_threshold)) continue;
    Box box;
    if (!map(r[0], r[1], r[2], r[3], box)) continue;
    out.push_back({box[0], box[1], box[2], box[3], score, static_cast<double>(best)});
  }
  return out;
}

// Builds the whole decoded table, 10647 rows for grids of 52, 26 and 13, before filtering it. It
// is the plain form that the fused version has to equal.
Rows yolov3_postprocess_reference(const std::vector<Tensor>& model_output, std::optional<FrameShape> origin_img_shape,
                                  double score_threshold, double nms_threshold) {
  const FrameShape org = unpack(origin_img_shape);
  if (model_output.size() < 3)
    throw std::invalid_argument(fmt::format("YOLOv3 decoding needs 3 outputs, got {}", model_output.size()));
  const auto anchors = yolo_anchors();
  PredRows merged;
  merged.fields = 5 + kNumClasses;
  for (int k = 0; k < 3; ++k) {
    const PredRows one = _yolo_decoder(model_output[static_cast<std::size_t>(2 - k)], kNumAnchors, kNumClasses,
                                       anchors[static_cast<std::size_t>(k)], kYoloStrides[k]);
    merged.values.insert(merged.values.end(), one.values.begin(), one.values.end());
  }
  const Rows bboxes = _yolo_postprocess_boxes(merged, org, {kInputSide, kInputSide}, score_threshold, 0);
  return _yolo_nms<double>(bboxes, nms_threshold);
}

// Computes box coordinates only for rows that pass the score and class tests. Its expressions must
// stay the same as those in _yolo_decoder and _yolo_postprocess_boxes, or the results drift apart
// in the last bits.
Rows yolov3_postprocess(const std::vector<Tensor>& model_output, std::optional<FrameShape> origin_img_shape,
                        double score_threshold, double nms_threshold) {
  const FrameShape org = unpack(origin_img_shape);
  if (model_output.size() < 3)
    throw std::invalid_argument(fmt::format("YOLOv3 decoding needs 3 outputs, got {}", model_output.size()));
  constexpr int fields = 5 + kNumClasses;
  for (int k = 0; k < 3; ++k) check_grid(model_output[static_cast<std::size_t>(k)], fields);
  const auto anchors = yolo_anchors();
  const BoxMap map(org, {kInputSide, kInputSide});
  Rows bboxes;
  // Stride 8 (output 2) first, then 16, then 32; within a grid batch, row, column, anchor.
  for (int k = 0; k < 3; ++k) {
    const Tensor& t = model_output[static_cast<std::size_t>(2 - k)];
    const int s = t.width(), stride = kYoloStrides[k];
    const float* in = t.data.data();
    for (int b = 0; b < t.batch(); ++b)
      for (int i = 0; i < s; ++i)
        for (int j = 0; j < s; ++j)
          for (int a = 0; a < kNumAnchors; ++a, in += fields) {
            // The score is confidence times the best class probability; the probabilities
            // are monotone in their logits, so the largest logit gives it. Rows below the
            // threshold, or with a NaN probability (never kept), need nothing more.
            float m = in[5];
            bool nan = m != m;
            for (int c = 6; c < fields; ++c) {
              nan |= in[c] != in[c];
              m = in[c] > m ? in[c] : m;
            }
            if (nan) continue;
            const double pm = sigmoid(m);
            const double score = sigmoid(in[4]) * pm;
            if (!(score > score_threshold)) continue;
            // Compares probabilities, not logits: with logits 60 for class 0 and 70 for class 1
            // both round to 1.0, the tie goes to class 0, and the row stays.
            if (sigmoid(in[5]) != pm) continue;  // class 0 is the first best class or not at all
            const auto& anchor = anchors[static_cast<std::size_t>(k)][static_cast<std::size_t>(a)];
            const double cx = (sigmoid(in[0]) + static_cast<float>(j)) * stride;
            const double cy = (sigmoid(in[1]) + static_cast<float>(i)) * stride;
            const double w = (std::exp(static_cast<double>(in[2])) * anchor[0]) * stride;
            const double h = (std::exp(static_cast<double>(in[3])) * anchor[1]) * stride;
            Box box;
            if (!map(cx, cy, w, h, box)) continue;
            bboxes.push_back({box[0], box[1], box[2], box[3], score, 0.0});
          }
  }
  // Suppression runs once over all three grids, so boxes found at different strides compete with
  // each other.
  return _yolo_nms<double>(bboxes, nms_threshold);
}

// ---- NV12 ----------------------------------------------------------------------------

std::vector<std::uint8_t> bgr2nv12_opencv(const cv::Mat& image) {
  // The result holds one and a half bytes per pixel, 393216 for a 512 x 512 image.
  std::vector<std::uint8_t> nv12;
  platform::camera::bgr_to_nv12(image, nv12);
  return nv12;
}

}  // namespace vision
