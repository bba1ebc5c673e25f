/*
 * Turns a detected figure's corners and size into whole pixels and derives its centre,
 * height-to-width ratio, offset from the image centre and width percentage. The constructor and
 * update both go through _set, while convert_to_resolution computes a scaled set of its own and
 * commits it only when the new area is positive. Divisions by a width or a resolution go through
 * checked_div, which throws on zero. The id counter is shared by the whole process and is
 * independent of the records.
 */
#include "vision/figure_mark.hpp"

#include "vision/forms.hpp"

#include <fmt/format.h>

#include <atomic>

namespace vision {

namespace {

std::atomic<std::int64_t> g_count{0};

// Percent of the image width, divided first and multiplied second (29 / 100 * 100 is just
// below 29 in double precision and must stay 28), truncated, then clamped to 0..100.
int width_ratio(int w, int image_width) {
  const double ratio = checked_div(static_cast<double>(w), static_cast<double>(image_width)) * 100.0;
  // The clamp works on the 64-bit value, so the final cast to int sees only 0..100: 730 of 640
  // gives 114 and becomes 100.
  std::int64_t v = trunc_int(ratio);
  if (v < 0)
    v = 0;
  else if (v > 100)
    v = 100;
  return static_cast<int>(v);
}

std::string pair_text(const FigureMark::Pair& p) { return fmt::format("({}, {})", p.first, p.second); }

}  // namespace

FigureMark::FigureMark(double startX_, double startY_, double endX_, double endY_, double w_,
                       double h_, std::int64_t area_, int confidence_, Pair resolution_,
                       Pair outer_lefttop_delta_, Pair outer_resolution_) {
  _set(startX_, startY_, endX_, endY_, w_, h_, area_, confidence_, resolution_,
       outer_lefttop_delta_, outer_resolution_);
}

void FigureMark::_set(double startX_, double startY_, double endX_, double endY_, double w_,
                      double h_, std::int64_t area_, int confidence_, Pair resolution_,
                      Pair outer_lefttop_delta_, Pair outer_resolution_) {
  // Fields are written one after another, so a throw leaves the earlier ones new and the later
  // ones old. A zero w stops at r, before area; a zero resolution width stops only at w_ratio.
  startX = trunc_int32(startX_);
  startY = trunc_int32(startY_);
  endX = trunc_int32(endX_);
  endY = trunc_int32(endY_);
  // Uses the corners already truncated above, and adds them as doubles so that the sum cannot
  // overflow int.
  centerX = trunc_int32((static_cast<double>(startX) + endX) / 2.0);
  centerY = trunc_int32((static_cast<double>(startY) + endY) / 2.0);
  w = trunc_int32(w_);
  h = trunc_int32(h_);
  r = checked_div(static_cast<double>(h), static_cast<double>(w));
  area = area_;
  confidence = confidence_;
  resolution = resolution_;
  outer_lefttop_delta = outer_lefttop_delta_;
  outer_resolution = outer_resolution_;
  // Negative when the centre lies left of the image's middle: 60 - 640 / 2.0 is -260.
  deltaCenterX = trunc_int32(centerX - resolution.first / 2.0);
  deltaCenterY = trunc_int32(centerY - resolution.second / 2.0);
  w_ratio = width_ratio(w, resolution.first);
}

void FigureMark::update(const FigureMark& other) {
  // Copy first: the other record may be this one.
  const FigureMark src = other;
  // Only the inputs are handed over; the centre, ratio and offsets are computed again, and
  // annotations such as track_id stay as they are.
  _set(src.startX, src.startY, src.endX, src.endY, src.w, src.h, src.area, src.confidence,
       src.resolution, src.outer_lefttop_delta, src.outer_resolution);
}

bool FigureMark::convert_to_resolution(Pair target) {
  // A target side of zero or less scales by 0, which collapses that side of the box instead of
  // mirroring it.
  const double sw = target.first > 0
                        ? checked_div(static_cast<double>(target.first), resolution.first)
                        : 0.0;
  const double sh = target.second > 0
                        ? checked_div(static_cast<double>(target.second), resolution.second)
                        : 0.0;
  const int nsx = trunc_int32(startX * sw);
  const int nex = trunc_int32(endX * sw);
  const int nsy = trunc_int32(startY * sh);
  const int ney = trunc_int32(endY * sh);
  // The centre scales from the stored centre, not from the new corners.
  const int ncx = trunc_int32(centerX * sw);
  const int ncy = trunc_int32(centerY * sh);
  // The size comes from the new corners, so the stored w, h and area play no part.
  const int nw = nex - nsx;
  const int nh = ney - nsy;
  // Comes before the area test, so a box whose new width is 0 throws, while one whose new height
  // is 0 returns false.
  const double nr = checked_div(static_cast<double>(nh), static_cast<double>(nw));
  const std::int64_t narea = static_cast<std::int64_t>(nw) * nh;
  const int ndx = trunc_int32(ncx - target.first / 2.0);
  const int ndy = trunc_int32(ncy - target.second / 2.0);
  const int nratio = width_ratio(nw, target.first);
  // No field has been written up to here, so both failures leave the record whole.
  if (narea <= 0) return false;
  startX = nsx;
  startY = nsy;
  endX = nex;
  endY = ney;
  centerX = ncx;
  centerY = ncy;
  w = nw;
  h = nh;
  r = nr;
  area = narea;
  resolution = target;
  deltaCenterX = ndx;
  deltaCenterY = ndy;
  w_ratio = nratio;
  return true;
}

// fetch_add returns the value before the addition, hence the + 1: ids start at 1 and stay distinct
// across threads.
std::int64_t FigureMark::next_id() { return g_count.fetch_add(1) + 1; }

std::string FigureMark::to_string() const {
  return fmt::format("#{:d}[{:d}]:({:d},{:d})-({:d},{:d}),{:.2f},{:d}/{:d} [{:d},{:d}]{:d} <- {:<.2f} - {} - {}/{}",
                     track_id, confidence, startX, startY, endX, endY, r, distance0, distance,
                     angle, angle0, angle_distance, target_between_distance, miss_count,
                     pair_text(outer_lefttop_delta), pair_text(outer_resolution));
}

std::ostream& operator<<(std::ostream& os, const FigureMark& mark) { return os << mark.to_string(); }

// Returns null for an empty list; otherwise the result shares ownership of the chosen entry.
std::shared_ptr<FigureMark> largest_person(const std::vector<std::shared_ptr<FigureMark>>& people) {
  std::shared_ptr<FigureMark> best;
  for (const auto& p : people)
    if (!best || p->area > best->area) best = p;  // strictly greater: the first of equal areas stays
  return best;
}

}  // namespace vision
