#pragma once
// Overlap of two axis-aligned boxes of one image. A box is left, top, right, bottom; its
// width is right - left with no added pixel, so boxes that only share an edge do not
// overlap. Areas are computed in the coordinates' own type (exact for integers); only the
// final ratio is a real division.

#include "vision/figure_mark.hpp"
#include "vision/forms.hpp"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace vision {

namespace iou_detail {

template <class Box>
auto coord(const Box& box, std::size_t i) {
  if constexpr (requires { box.size(); }) {
    if (box.size() < 4) throw std::out_of_range("box needs four coordinates");
  }
  using T = std::decay_t<decltype(box[i])>;
  static_assert(std::is_arithmetic_v<T>, "box coordinates must be numbers");
  // Integers are widened so products of pixel sides cannot overflow.
  using W = std::conditional_t<std::is_integral_v<T>, std::int64_t, T>;
  return static_cast<W>(box[i]);
}

template <class T>
T larger(T a, T b) { return a >= b ? a : b; }
template <class T>
T smaller(T a, T b) { return a <= b ? a : b; }
template <class T>
T absolute(T v) { return v < 0 ? -v : v; }

template <class T>
T inter_area(T ax1, T ay1, T ax2, T ay2, T bx1, T by1, T bx2, T by2) {
  T width = smaller(ax2, bx2) - larger(ax1, bx1);
  T height = smaller(ay2, by2) - larger(ay1, by1);
  if (width < 0) width = 0;
  if (height < 0) height = 0;
  return absolute(width * height);
}

template <class A, class B>
auto boxes(const A& a, const B& b) {
  using T = std::common_type_t<decltype(coord(a, 0)), decltype(coord(b, 0))>;
  struct {
    T ax1, ay1, ax2, ay2, bx1, by1, bx2, by2;
  } v{static_cast<T>(coord(a, 0)), static_cast<T>(coord(a, 1)), static_cast<T>(coord(a, 2)),
      static_cast<T>(coord(a, 3)), static_cast<T>(coord(b, 0)), static_cast<T>(coord(b, 1)),
      static_cast<T>(coord(b, 2)), static_cast<T>(coord(b, 3))};
  return v;
}

// The shared area of two boxes and each box's own area.
template <class A, class B>
auto areas(const A& a, const B& b) {
  const auto v = boxes(a, b);
  using T = decltype(v.ax1);
  struct {
    T inter, a, b;
  } r{inter_area(v.ax1, v.ay1, v.ax2, v.ay2, v.bx1, v.by1, v.bx2, v.by2),
      absolute((v.ax2 - v.ax1) * (v.ay2 - v.ay1)), absolute((v.bx2 - v.bx1) * (v.by2 - v.by1))};
  return r;
}

std::pair<bool, std::shared_ptr<FigureMark>> within_check(const std::shared_ptr<FigureMark>& personA,
                                                          const std::shared_ptr<FigureMark>& personB,
                                                          double overlap_ratio, bool return_min);

}  // namespace iou_detail

// Intersection over union, in [0, 1]; 0 when the boxes do not overlap.
template <class BoxA, class BoxB>
double bb_intersection_over_union(const BoxA& boxA, const BoxB& boxB) {
  const auto s = iou_detail::areas(boxA, boxB);
  if (s.inter == 0) return 0.0;
  return static_cast<double>(s.inter) / static_cast<double>(s.a + s.b - s.inter);
}

// Intersection over the smaller of the two areas, in [0, 1]; 1 when one box holds the other.
template <class BoxA, class BoxB>
double bb_intersection_over_min(const BoxA& boxA, const BoxB& boxB) {
  const auto s = iou_detail::areas(boxA, boxB);
  if (s.inter == 0) return 0.0;
  return static_cast<double>(s.inter) / static_cast<double>(iou_detail::smaller(s.a, s.b));
}

// Whether at least overlap_ratio of one record's box is covered by the other; if so, the
// record of smaller area (equal areas: personB). Throws ZeroDivisionError for a zero-area
// personA (and for a zero-area personB when the first ratio does not already hold).
inline std::pair<bool, std::shared_ptr<FigureMark>> FigureMark_intersection_within_check_N_return_min(
    const std::shared_ptr<FigureMark>& personA, const std::shared_ptr<FigureMark>& personB,
    double overlap_ratio = 1) {
  return iou_detail::within_check(personA, personB, overlap_ratio, true);
}

// As above, naming the record of larger area (equal areas: personA).
inline std::pair<bool, std::shared_ptr<FigureMark>> FigureMark_intersection_within_check_N_return_max(
    const std::shared_ptr<FigureMark>& personA, const std::shared_ptr<FigureMark>& personB,
    double overlap_ratio = 1) {
  return iou_detail::within_check(personA, personB, overlap_ratio, false);
}

}  // namespace vision
