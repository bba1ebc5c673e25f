#pragma once
// The tracker's multi-object tracker: platform::sort::Sort fed with person records.
// Settings come from the configuration section tracking.sort (max_age, min_hits,
// iou_threshold; each optional). Person boxes arrive in pixels of the window view and are
// moved into full-frame pixels here, once, with the window's top-left: every row and
// prediction this class returns is in full-frame pixels.

#include "platform/sort/sort.hpp"
#include "vision/conf.hpp"
#include "vision/figure_mark.hpp"

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vision {

class Sort {
 public:
  using Pair = std::pair<int, int>;
  using Box = std::array<double, 4>;
  using Row = std::array<double, 5>;  // left, top, right, bottom, track identity

  struct UpdateResult {
    std::vector<Row> rows;
    cv::Mat frame;
  };

  // Reads tracking.sort; throws when the section is missing or a setting is not a number
  // of the allowed range.
  Sort(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger);

  static platform::sort::Settings settings_from(const json& section);

  // One frame. `people` boxes are pixels of drawing_frame, which lies at
  // drawing_frame_lefttop_delta in the full frame. With `debug` on, draws every live track
  // onto drawing_frame; returns it as the frame.
  UpdateResult update(const std::vector<std::shared_ptr<FigureMark>>& people, cv::Mat drawing_frame,
                      Pair drawing_frame_lefttop_delta);

  // Full-frame box of the live track with this identity, or nothing.
  std::optional<Box> get_specified_id_tracker_box(int track_id) const;

  // A record's box in full-frame pixels, given where its image lies in the full frame.
  static Box full_frame_box(const FigureMark& p, Pair lefttop_delta);

  const platform::sort::Sort& core() const { return sort_; }

 private:
  std::shared_ptr<Conf> conf_;
  std::shared_ptr<spdlog::logger> logger_;
  platform::sort::Sort sort_;
};

}  // namespace vision
