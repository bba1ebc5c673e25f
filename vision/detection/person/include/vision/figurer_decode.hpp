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
#include <utility>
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
// (A NaN b already loses every comparison, so only a needs its own test; written as one
// selection so the compiler needs no branch.)
template <class T>
T nan_max(T a, T b) {
  return (a > b || a != a) ? a : b;
}
template <class T>
T nan_min(T a, T b) {
  return (a < b || a != a) ? a : b;
}
// IoU of two boxes whose areas are already known; the steps of the array form, in its
// order, so a precomputed area gives the same bits.
template <class T>
[[gnu::always_inline]] inline T iou_with_areas(T ax1, T ay1, T ax2, T ay2, T area_a, T bx1, T by1, T bx2, T by2, T area_b) {
  const T lu0 = nan_max(ax1, bx1), lu1 = nan_max(ay1, by1);
  const T rd0 = nan_min(ax2, bx2), rd1 = nan_min(ay2, by2);
  const T iw = nan_max(rd0 - lu0, T(0)), ih = nan_max(rd1 - lu1, T(0));
  const T inter = iw * ih;
  const T uni = (area_a + area_b) - inter;
  return nan_max(inter / uni, static_cast<T>(kIouFloor));  // IEEE: 0/0 NaN, x/0 inf
}
template <class T>
T box_area(T x1, T y1, T x2, T y2) {
  return (x2 - x1) * (y2 - y1);
}
template <class T>
T iou_one(const BoxT<T>& a, const BoxT<T>& b) {
  return iou_with_areas(a[0], a[1], a[2], a[3], box_area(a[0], a[1], a[2], a[3]), b[0], b[1], b[2], b[3],
                        box_area(b[0], b[1], b[2], b[3]));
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
// Non-maximum suppression as the greedy round-by-round algorithm defines it (per class in
// order of first appearance: take the first largest score, a NaN counting as the largest;
// multiply the others' scores by their weight; drop every row whose score is then not above
// zero), computed without rebuilding the class's rows each round.
//
// Greedy mode: the weights are exactly 1 or 0, so after the first round of a class every
// row left has its input score, above zero and not NaN. The later rounds therefore take
// the rows in falling score, ties in input order, and a row survives exactly when no row
// taken before it overlaps it above the threshold: one sort, then each candidate is
// compared with the rows kept so far only. Soft mode: the scores change each round, so
// they are kept in place with their boxes; one pass per round weighs, drops, compacts and
// finds the next round's maximum.
template <class T>
struct NmsBox {
  T x1, y1, x2, y2, area, score;
  std::size_t row;
};

// The first largest score of the span, or the first NaN.
template <class T>
std::size_t first_best(std::span<const NmsBox<T>> boxes) {
  std::size_t best = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const T s = boxes[i].score;
    if (s != s) return i;
    if (s > boxes[best].score) best = i;
  }
  return best;
}

template <class T>
[[gnu::always_inline]] inline T overlap(const NmsBox<T>& a, const NmsBox<T>& b) {
  return iou_with_areas(a.x1, a.y1, a.x2, a.y2, a.area, b.x1, b.y1, b.x2, b.y2, b.area);
}

// Whether overlap(a, b) > threshold, by the same steps with plain maxima and minima. They
// differ from the NaN-passing ones only when a NaN reaches them, which takes a NaN corner
// or a difference of two equal infinities (both corners of one box); either makes that
// box's area, so the union and the quotient, NaN, whatever the maxima gave, and a NaN
// quotient is never above the threshold. A number kept by the floor is above the
// threshold exactly when the number or the floor is.
template <class T>
[[gnu::always_inline]] inline bool overlap_above(const NmsBox<T>& a, const NmsBox<T>& b, double threshold,
                                                 bool floor_above) {
  const T lu0 = a.x1 > b.x1 ? a.x1 : b.x1, lu1 = a.y1 > b.y1 ? a.y1 : b.y1;
  const T rd0 = a.x2 < b.x2 ? a.x2 : b.x2, rd1 = a.y2 < b.y2 ? a.y2 : b.y2;
  const T dw = rd0 - lu0, dh = rd1 - lu1;
  const T iw = dw > T(0) ? dw : T(0), ih = dh > T(0) ? dh : T(0);
  const T inter = iw * ih;
  const T uni = (a.area + b.area) - inter;
  const T q = inter / uni;
  return q > threshold || (floor_above && q == q);
}

template <class T>
void nms_greedy_class(const std::vector<RowT<T>>& bboxes, std::span<const NmsBox<T>> cls, double iou_threshold,
                      std::vector<NmsBox<T>>& kept, std::vector<std::pair<T, std::uint32_t>>& keys,
                      std::vector<RowT<T>>& out) {
  const bool floor_above = static_cast<T>(kIouFloor) > iou_threshold;
  const std::size_t first = first_best<T>(cls);
  out.push_back(bboxes[cls[first].row]);
  kept.clear();
  kept.push_back(cls[first]);
  // The first round drops every row whose score is not above zero (NaN included); the
  // rest keep their scores, so they are candidates in falling score, ties in input order.
  std::vector<std::pair<T, std::uint32_t>>& order = keys;
  order.clear();
  for (std::size_t i = 0; i < cls.size(); ++i)
    if (i != first && cls[i].score > T(0)) order.emplace_back(cls[i].score, static_cast<std::uint32_t>(i));
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first > b.first || (a.first == b.first && a.second < b.second);
  });
  for (const auto& key : order) {
    const NmsBox<T>& c = cls[key.second];
    bool suppressed = false;
    for (const NmsBox<T>& k : kept)
      if (overlap_above(k, c, iou_threshold, floor_above)) {
        suppressed = true;
        break;
      }
    if (suppressed) continue;
    kept.push_back(c);
    out.push_back(bboxes[c.row]);  // a weight of 1 leaves the score as it was
  }
}

template <class T>
void nms_soft_class(const std::vector<RowT<T>>& bboxes, std::span<NmsBox<T>> cls, double sigma,
                    std::vector<RowT<T>>& out) {
  const T floor = static_cast<T>(kIouFloor);
  const T floor_weight = std::exp(-((T(1.0) * floor * floor) / static_cast<T>(sigma)));
  std::size_t n = cls.size();
  std::size_t best = first_best<T>(cls.first(n));
  while (n > 0) {
    const NmsBox<T> b = cls[best];
    RowT<T> row = bboxes[b.row];
    row[4] = b.score;
    out.push_back(row);
    // Weigh the others, keep those still above zero in their order, and note the first
    // largest of them for the next round (none is NaN any more).
    std::size_t m = 0, next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == best) continue;
      NmsBox<T> r = cls[i];
      const T iou = overlap(b, r);
      // Disjoint boxes all give the floor, so their weight is one value.
      const T weight = iou == floor ? floor_weight : std::exp(-((T(1.0) * iou * iou) / static_cast<T>(sigma)));
      r.score = r.score * weight;
      if (!(r.score > T(0))) continue;
      if (m > 0 && r.score > cls[next].score) next = m;
      cls[m++] = r;
    }
    n = m;
    best = next;
  }
}

template <class T>
std::vector<RowT<T>> nms(const std::vector<RowT<T>>& bboxes, double iou_threshold, double sigma,
                         NmsMethod method) {
  // Distinct classes in order of first appearance; a NaN class equals nothing, so its rows
  // never form a class. Rows are bucketed by class, each bucket in input order.
  std::vector<T> classes;
  std::vector<std::uint32_t> class_of(bboxes.size());
  std::size_t last = 0;
  for (std::size_t i = 0; i < bboxes.size(); ++i) {
    const T c = bboxes[i][5];
    if (c != c) {
      class_of[i] = UINT32_MAX;
      continue;
    }
    if (classes.empty() || !(classes[last] == c)) {
      last = static_cast<std::size_t>(std::find(classes.begin(), classes.end(), c) - classes.begin());
      if (last == classes.size()) classes.push_back(c);
    }
    class_of[i] = static_cast<std::uint32_t>(last);
  }
  std::vector<std::size_t> start(classes.size() + 1, 0);
  for (std::uint32_t k : class_of)
    if (k != UINT32_MAX) ++start[k + 1];
  for (std::size_t k = 0; k < classes.size(); ++k) start[k + 1] += start[k];
  std::vector<NmsBox<T>> boxes(start.back());
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < bboxes.size(); ++i) {
      if (class_of[i] == UINT32_MAX) continue;
      const RowT<T>& r = bboxes[i];
      boxes[fill[class_of[i]]++] = {r[0], r[1], r[2], r[3], box_area(r[0], r[1], r[2], r[3]), r[4], i};
    }
  }

  std::vector<RowT<T>> best_bboxes;
  std::vector<NmsBox<T>> kept;
  std::vector<std::pair<T, std::uint32_t>> keys;
  for (std::size_t k = 0; k < classes.size(); ++k) {
    const std::span<NmsBox<T>> cls(boxes.data() + start[k], start[k + 1] - start[k]);
    if (method == NmsMethod::nms)
      nms_greedy_class<T>(bboxes, cls, iou_threshold, kept, keys, best_bboxes);
    else
      nms_soft_class<T>(bboxes, cls, sigma, best_bboxes);
  }
  return best_bboxes;
}
}  // namespace detail

// Per-class non-maximum suppression of the FCOS path and of the YOLOv3 path: the same
// algorithm, each with its own overlap function. The input is never modified.
template <class T>
std::vector<RowT<T>> _fcos_nms(const std::vector<RowT<T>>& bboxes, double iou_threshold, double sigma = 0.3,
                               NmsMethod method = NmsMethod::nms) {
  return detail::nms<T>(bboxes, iou_threshold, sigma, method);
}
template <class T>
std::vector<RowT<T>> _yolo_nms(const std::vector<RowT<T>>& bboxes, double iou_threshold, double sigma = 0.3,
                               NmsMethod method = NmsMethod::nms) {
  return detail::nms<T>(bboxes, iou_threshold, sigma, method);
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
