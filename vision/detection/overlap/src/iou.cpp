/*
 * Decides whether either of two records' boxes is covered by the other to the required ratio, then
 * picks one record by area for the header's two wrappers. The returned pointer shares ownership of
 * the caller's own record, and is null when the test fails.
 */
#include "vision/iou.hpp"

#include <array>

namespace vision::iou_detail {

std::pair<bool, std::shared_ptr<FigureMark>> within_check(const std::shared_ptr<FigureMark>& personA,
                                                          const std::shared_ptr<FigureMark>& personB,
                                                          double overlap_ratio, bool return_min) {
  if (!personA || !personB) throw std::invalid_argument("containment test needs two records");
  const std::array<std::int64_t, 4> a{personA->startX, personA->startY, personA->endX, personA->endY};
  const std::array<std::int64_t, 4> b{personB->startX, personB->startY, personB->endX, personB->endY};
  const std::int64_t interArea = inter_area(a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]);
  // The absolute value keeps the area positive when one pair of corners is swapped: (0 - 10) * (10
  // - 0) = -100 counts as 100.
  const std::int64_t boxAArea = absolute((a[2] - a[0]) * (a[3] - a[1]));
  const std::int64_t boxBArea = absolute((b[2] - b[0]) * (b[3] - b[1]));
  // The second ratio is formed only when the first one fails.
  const bool nested =
      checked_div(static_cast<double>(interArea), static_cast<double>(boxAArea)) >= overlap_ratio ||
      checked_div(static_cast<double>(interArea), static_cast<double>(boxBArea)) >= overlap_ratio;
  if (!nested) return {false, nullptr};
  const bool a_not_smaller = boxAArea >= boxBArea;
  if (return_min) return {true, a_not_smaller ? personB : personA};
  return {true, a_not_smaller ? personA : personB};
}

}  // namespace vision::iou_detail
