/*
 * Feeds detected people to a platform SORT tracker and turns its answer into rows of box plus
 * track id. Boxes are shifted from window pixels into the full frame before the tracker sees them,
 * so a track keeps its place when the window moves, and are shifted back only for debug drawing.
 * The tracker's settings are read once, at construction; sort_ then carries the tracks from one
 * update to the next.
 */
#include "vision/sort.hpp"

#include "vision/enums.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <stdexcept>

namespace vision {

namespace {

Conf::Section need_tracking(const Conf& conf) {
  auto s = conf.get("tracking");
  if (!s) throw std::out_of_range("missing configuration entry tracking");
  return s;
}

// An absent key gives the fallback, but a key that is present must hold an integer: null, 3.0 or a
// string throws.
int whole_setting(const json& section, const char* key, int fallback) {
  if (!section.contains(key)) return fallback;
  const json& v = section.at(key);
  if (!v.is_number_integer()) throw std::invalid_argument(fmt::format("tracking.sort.{} must be an integer", key));
  return trunc_int32(static_cast<double>(v.get<std::int64_t>()));
}

}  // namespace

platform::sort::Settings Sort::settings_from(const json& section) {
  platform::sort::Settings s;
  s.max_age = whole_setting(section, "max_age", s.max_age);
  s.min_hits = whole_setting(section, "min_hits", s.min_hits);
  if (section.contains("iou_threshold")) {
    const json& v = section.at("iou_threshold");
    if (!v.is_number() || v.is_boolean()) throw std::invalid_argument("tracking.sort.iou_threshold must be a number");
    s.iou_threshold = v.get<double>();
  }
  return s;
}

// sort_ is built from conf_, not from the moved-from parameter, so conf_ must be declared before
// sort_ in the class.
Sort::Sort(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger)
    : conf_(std::move(conf)),
      logger_(std::move(logger)),
      sort_(settings_from(need_tracking(*conf_)->at("sort"))) {}

Sort::Box Sort::full_frame_box(const FigureMark& p, Pair d) {
  return {static_cast<double>(p.startX) + d.first, static_cast<double>(p.startY) + d.second,
          static_cast<double>(p.endX) + d.first, static_cast<double>(p.endY) + d.second};
}

// Entries of people must be non-null, as each is dereferenced. drawing_frame shares its pixels
// with the caller's Mat, so debug drawing shows up there too.
Sort::UpdateResult Sort::update(const std::vector<std::shared_ptr<FigureMark>>& people, cv::Mat drawing_frame,
                                Pair drawing_frame_lefttop_delta) {
  std::vector<platform::sort::Box> detections;
  detections.reserve(people.size());
  // With a delta of (100, 20), a window box starting at (10, 5) is tracked from (110, 25).
  for (const auto& p : people) detections.push_back(full_frame_box(*p, drawing_frame_lefttop_delta));
  const auto found = sort_.update(detections);

  UpdateResult out;
  out.rows.reserve(found.size());
  for (const auto& r : found) out.rows.push_back({r.box[0], r.box[1], r.box[2], r.box[3], double(r.track_id)});

  const auto debug = conf_->get("debug");
  if (debug && truthy(*debug) && !drawing_frame.empty()) {
    // Each live track where the filter has it, in the drawing frame's own pixels.
    const double dx = drawing_frame_lefttop_delta.first, dy = drawing_frame_lefttop_delta.second;
    for (const auto& t : sort_.tracks()) {
      const cv::Point a(cv::saturate_cast<int>(t.box[0] - dx), cv::saturate_cast<int>(t.box[1] - dy));
      const cv::Point b(cv::saturate_cast<int>(t.box[2] - dx), cv::saturate_cast<int>(t.box[3] - dy));
      const auto colour = bgr(t.time_since_update == 0 ? COLOR::CYAN : COLOR::MAGENTA).as<cv::Scalar>();
      cv::rectangle(drawing_frame, a, b, colour, t.confirmed ? 2 : 1);
      cv::putText(drawing_frame, fmt::format("#{}", t.track_id), cv::Point(a.x + 2, b.y - 4), cv::FONT_HERSHEY_PLAIN,
                  0.8, colour, 1);
    }
  }
  out.frame = drawing_frame;
  return out;
}

std::optional<Sort::Box> Sort::get_specified_id_tracker_box(int track_id) const {
  return sort_.get_specified_id_tracker_box(track_id);
}

}  // namespace vision
