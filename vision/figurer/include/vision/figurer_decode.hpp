#pragma once
// The person detector's output decoding: box overlap of box arrays, per-class non-maximum
// suppression (greedy and Gaussian soft), FCOS and YOLOv3 decoding of the accelerator's
// output tensors, and the BGR to NV12 conversion of the network input. All are stateless
// free functions that catch nothing: every failure reaches the caller.
//
// A detection row is x1, y1, x2, y2, score, class (class as a whole number in the same
// floating type); boxes have width x2 - x1 and height y2 - y1, with no +1 pixel term.

#include "platform/bpu/bpu.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

namespace vision {

template <class T>
using BoxT = std::array<T, 4>;
template <class T>
using RowT = std::array<T, 6>;
using Box = BoxT<double>;
using Row = RowT<double>;
using Rows = std::vector<Row>;

// (height, width) of the frame the rows are to refer to.
struct FrameShape {
  double height = 0;
  double width = 0;
};

// The IoU floor: the single-precision machine epsilon, 2^-23.
inline constexpr double kIouFloor = 1.1920928955078125e-07;

namespace detail {
// Element-wise maximum and minimum that let NaN through, as array arithmetic does.
template <class T>
T nan_max(T a, T b) {
  if (a != a) return a;
  if (b != b) return b;
  return a > b ? a : b;
}
template <class T>
T nan_min(T a, T b) {
  if (a != a) return a;
  if (b != b) return b;
  return a < b ? a : b;
}
template <class T>
T iou_one(const BoxT<T>& a, const BoxT<T>& b) {
  const T area_a = (a[2] - a[0]) * (a[3] - a[1]);
  const T area_b = (b[2] - b[0]) * (b[3] - b[1]);
  const T lu0 = nan_max(a[0], b[0]), lu1 = nan_max(a[1], b[1]);
  const T rd0 = nan_min(a[2], b[2]), rd1 = nan_min(a[3], b[3]);
  const T iw = nan_max(rd0 - lu0, T(0)), ih = nan_max(rd1 - lu1, T(0));
  const T inter = iw * ih;
  const T uni = (area_a + area_b) - inter;
  return nan_max(inter / uni, static_cast<T>(kIouFloor));  // IEEE: 0/0 NaN, x/0 inf
}
}  // namespace detail

// IoU of box arrays whose lengths broadcast (equal, or one of them 1); one value per
// position. A zero union gives NaN or an infinity, never an error.
template <class T>
std::vector<T> _yolo_bboxes_iou(std::span<const BoxT<T>> boxes1, std::span<const BoxT<T>> boxes2) {
  const std::size_t n1 = boxes1.size(), n2 = boxes2.size();
  if (n1 != n2 && n1 != 1 && n2 != 1)
    throw std::invalid_argument("box arrays of " + std::to_string(n1) + " and " + std::to_string(n2) +
                                " boxes cannot be broadcast together");
  const std::size_t n = (n1 == 1) ? n2 : n1;
  std::vector<T> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = detail::iou_one(boxes1[n1 == 1 ? 0 : i], boxes2[n2 == 1 ? 0 : i]);
  return out;
}

// The FCOS path's copy of the same operation.
template <class T>
std::vector<T> bboxes_iou(std::span<const BoxT<T>> boxes1, std::span<const BoxT<T>> boxes2) {
  return _yolo_bboxes_iou<T>(boxes1, boxes2);
}

enum class NmsMethod { nms, soft_nms };

namespace detail {
template <class T, class IouFn>
std::vector<RowT<T>> nms(const std::vector<RowT<T>>& bboxes, double iou_threshold, double sigma,
                         NmsMethod method, IouFn iou_fn) {
  // Distinct classes in order of first appearance; a NaN class equals nothing, so its rows
  // never form a class.
  std::vector<T> classes;
  for (const auto& r : bboxes)
    if (r[5] == r[5] && std::find(classes.begin(), classes.end(), r[5]) == classes.end()) classes.push_back(r[5]);

  std::vector<RowT<T>> best_bboxes;
  std::vector<RowT<T>> cls_bboxes, kept;
  std::vector<BoxT<T>> rest;
  for (T cls : classes) {
    cls_bboxes.clear();
    for (const auto& r : bboxes)
      if (r[5] == cls) cls_bboxes.push_back(r);
    while (!cls_bboxes.empty()) {
      // The first largest score; a NaN score counts as the largest.
      std::size_t max_ind = 0;
      for (std::size_t i = 0; i < cls_bboxes.size(); ++i) {
        const T s = cls_bboxes[i][4];
        if (s != s) {
          max_ind = i;
          break;
        }
        if (s > cls_bboxes[max_ind][4]) max_ind = i;
      }
      const RowT<T> best = cls_bboxes[max_ind];
      best_bboxes.push_back(best);
      cls_bboxes.erase(cls_bboxes.begin() + static_cast<std::ptrdiff_t>(max_ind));
      rest.clear();
      for (const auto& r : cls_bboxes) rest.push_back({r[0], r[1], r[2], r[3]});
      const BoxT<T> best_box{best[0], best[1], best[2], best[3]};
      const std::vector<T> iou = iou_fn(std::span<const BoxT<T>>(&best_box, 1), std::span<const BoxT<T>>(rest));
      kept.clear();
      for (std::size_t i = 0; i < cls_bboxes.size(); ++i) {
        RowT<T> r = cls_bboxes[i];
        if (method == NmsMethod::nms) {
          const float weight = iou[i] > iou_threshold ? 0.0f : 1.0f;
          r[4] = r[4] * static_cast<T>(weight);
        } else {
          const T weight = std::exp(-((T(1.0) * iou[i] * iou[i]) / static_cast<T>(sigma)));
          r[4] = r[4] * weight;
        }
        if (r[4] > T(0)) kept.push_back(r);
      }
      cls_bboxes.swap(kept);
    }
  }
  return best_bboxes;
}
}  // namespace detail

// Per-class non-maximum suppression of the FCOS path and of the YOLOv3 path: the same
// algorithm, each with its own overlap function. The input is never modified.
template <class T>
std::vector<RowT<T>> _fcos_nms(const std::vector<RowT<T>>& bboxes, double iou_threshold, double sigma = 0.3,
                               NmsMethod method = NmsMethod::nms) {
  return detail::nms<T>(bboxes, iou_threshold, sigma, method, &bboxes_iou<T>);
}
template <class T>
std::vector<RowT<T>> _yolo_nms(const std::vector<RowT<T>>& bboxes, double iou_threshold, double sigma = 0.3,
                               NmsMethod method = NmsMethod::nms) {
  return detail::nms<T>(bboxes, iou_threshold, sigma, method, &_yolo_bboxes_iou<T>);
}

// ---- FCOS ----------------------------------------------------------------------------
// Candidate rows of the five levels (stride 8 first, row-major locations) whose score is
// above the threshold. Needs fifteen outputs: class logits, box distances, centerness.
Rows _fcos_decode(const std::vector<platform::bpu::Tensor>& outputs, double score_threshold,
                  std::optional<FrameShape> origin_shape, int input_size = 512);
// Decoding, greedy suppression, then at most the 1000 rows of largest score.
Rows fcos_postprocess(const std::vector<platform::bpu::Tensor>& model_output,
                      std::optional<FrameShape> origin_img_shape = std::nullopt, double score_threshold = 0.5,
                      double nms_threshold = 0.6);

// ---- YOLOv3 --------------------------------------------------------------------------
// Rows of 5 + C values (centre x, centre y, width, height, confidence, class
// probabilities), row-major.
struct PredRows {
  int fields = 0;
  std::vector<double> values;
  std::size_t rows() const { return fields ? values.size() / static_cast<std::size_t>(fields) : 0; }
  const double* row(std::size_t i) const { return values.data() + i * static_cast<std::size_t>(fields); }
};

double sigmoid(double x);

// One output grid (batch x S x S x A*(5+C), as `buffer` gives it) decoded into rows ordered
// batch, grid row, grid column, anchor. `anchors` holds A (width, height) pairs in cells.
PredRows _yolo_decoder(const platform::bpu::Tensor& conv_output, int num_anchors, int num_classes,
                       std::span<const std::array<double, 2>> anchors, int stride);
// Corner boxes in frame pixels, clipped, of class `class_index` and score above the
// threshold, in input order.
Rows _yolo_postprocess_boxes(const PredRows& pred_bbox, FrameShape org_img_shape, FrameShape input_shape,
                             double score_threshold = 0.5, int class_index = 0);
// The whole chain on outputs 0, 1, 2 (strides 32, 16, 8) of a 416 x 416 network.
Rows yolov3_postprocess(const std::vector<platform::bpu::Tensor>& model_output,
                        std::optional<FrameShape> origin_img_shape = std::nullopt, double score_threshold = 0.3,
                        double nms_threshold = 0.45);
// The same chain built literally from the three steps above, materialising every
// prediction row; `yolov3_postprocess` computes exactly this without the full table.
Rows yolov3_postprocess_reference(const std::vector<platform::bpu::Tensor>& model_output,
                                  std::optional<FrameShape> origin_img_shape, double score_threshold,
                                  double nms_threshold);

// ---- NV12 ----------------------------------------------------------------------------
// Luma plane, then interleaved U, V pairs of each 2 x 2 block, from OpenCV's I420
// conversion. Fails (cv::Exception) for an odd width or height.
std::vector<std::uint8_t> bgr2nv12_opencv(const cv::Mat& image);

}  // namespace vision
