/*
 * Follows one target person from frame to frame and lists other people who fall within a forbidden
 * zone. Tracker::process runs one pass over the detections: it gates them by distance from the
 * previous target, picks candidates by area, nearness and box overlap, drops overlapping boxes,
 * counts occlusions, asks the optional sorter for track ids and then decides the target. The steps
 * hand their results on through a Pass and must run in that order. The targets, the zone list, the
 * occlusion count, the history queues and the sorter outlive the pass, until reset_data renews
 * them.
 */
#include "vision/tracker.hpp"

#include "vision/enums.hpp"
#include "vision/forms.hpp"
#include "vision/iou.hpp"
#include "vision/logging.hpp"
#include "vision/util.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace vision {

namespace {

using Clock = std::chrono::system_clock;
using IntBox = std::array<std::int64_t, 4>;

cv::Scalar colour(COLOR c) { return bgr(c).as<cv::Scalar>(); }

IntBox box_of(const FigureMark& p) { return {p.startX, p.startY, p.endX, p.endY}; }

std::string text_of(const std::shared_ptr<FigureMark>& p) { return p ? p->to_string() : std::string(kNone); }

// Two records share a track only when both have one: -1 (no track) matches nothing.
bool same_track(int a, int b) { return a != -1 && a == b; }

// A number of the configuration; a truth value counts as 0 or 1, anything else fails.
double num(const json& v, const std::string& path) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  if (!v.is_number()) throw std::invalid_argument("configuration entry " + path + " is not a number: " + repr(v));
  return v.get<double>();
}

// A missing key, a negative value or a float such as 10.0 throws. The constructor calls this
// outside its try block, so a bad queue size stops construction.
std::size_t capacity_of(const json& tracking, const char* key) {
  const json& v = tracking.at(key);
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0)
    throw std::invalid_argument(std::string("configuration entry tracking.") + key +
                                " is not a non-negative integer: " + repr(v));
  return static_cast<std::size_t>(v.get<std::int64_t>());
}

using Measure = double (*)(const IntBox&, const IntBox&);
double over_union(const IntBox& a, const IntBox& b) { return bb_intersection_over_union(a, b); }
double over_min(const IntBox& a, const IntBox& b) { return bb_intersection_over_min(a, b); }
// The measure an overlay_type names; any other value means `fallback`.
Measure measure_of(const json& type, Measure fallback) {
  // Only the exact strings match; "Union" or null silently selects the fallback, which differs by
  // caller: over_min for the occlusion test, over_union elsewhere.
  if (type == json("union")) return over_union;
  if (type == json("min")) return over_min;
  return fallback;
}

void text(cv::Mat& img, const std::string& s, cv::Point at, int font, double scale, COLOR c, int thickness) {
  cv::putText(img, s, at, font, scale, colour(c), thickness);
}

void rect(cv::Mat& img, const FigureMark& p, COLOR c, int thickness) {
  cv::rectangle(img, cv::Point(p.startX, p.startY), cv::Point(p.endX, p.endY), colour(c), thickness);
}

}  // namespace

// ---- one pass -----------------------------------------------------------------------------

struct Tracker::Pass {
  // Points into the caller's optional, so a Pass must not outlive the process call that made it;
  // bboxs is borrowed in the same way.
  const cv::Mat* frame = nullptr;
  cv::Mat projected_frame;
  Pair projected_frame_lefttop_delta{0, 0};
  const People* bboxs = nullptr;
  bool set_max_area_as_target = false;
  Person prev;
  IntBox prev_box{};  // the previous target's box in this frame's pixels
  std::optional<Clock::time_point> frame_timestamp;
  Clock::time_point t0;

  // Despite the 2 in its name this holds distance_extra once; the doubling happens in the sum for
  // buffer_zone_distance_most. analyse_overlaps also uses it as the smallest distance gap that can
  // settle a conflict.
  double buffer_zone_distance_2extra = 0;
  double buffer_zone_distance_bySpeed = 0;
  double buffer_zone_distance_most = 0;
  People people;

  std::int64_t max_area = 0;
  Person max_area_person;
  double min_neardistance = 0;
  Person min_neardistance_person;
  Person max_possibility_figure_mark;

  // update_people is what overlap removal leaves of people; the other three lists are subsets of
  // it, and intruders_people is a subset of behinders_people.
  People update_people, nonoverlap_people, behinders_people, intruders_people;

  bool gate_open = false;
  // No value means the sorter did not run in this pass; an empty vector means it ran and returned
  // no rows. choose_target treats the two differently.
  std::optional<std::vector<Sort::Row>> st_objects;

  bool ret_result = false;
  bool published = false;    // the targets were (re)decided in this pass
  bool zone_written = false;  // forbiddenzone_people was written in this pass
};

namespace {

// Lookups of the tracking section, read afresh at each use.
struct Settings {
  const Conf& conf;

  Conf::Section tracking() const {
    auto s = conf.get("tracking");
    if (!s) throw std::out_of_range("missing configuration entry tracking");
    return s;
  }
  // Walks the keys downward from the tracking section and names the path reached when one is
  // missing, such as tracking.iou.enable. The value is returned as a copy, so it stays usable
  // after the local section handle is gone.
  json at(std::initializer_list<const char*> path) const {
    const auto section = tracking();
    const json* v = section.get();
    std::string name = "tracking";
    for (const char* key : path) {
      name += std::string(".") + key;
      if (!v->is_object() || !v->contains(key)) throw std::out_of_range("missing configuration entry " + name);
      v = &v->at(key);
    }
    return *v;
  }
  double number(std::initializer_list<const char*> path) const {
    std::string name = "tracking";
    for (const char* key : path) name += std::string(".") + key;
    return num(at(path), name);
  }
  bool debug() const {
    const auto d = conf.get("debug");
    return d && truthy(*d);
  }
};

}  // namespace

// ---- construction and resets ----------------------------------------------------------------

Tracker::Tracker(std::shared_ptr<Conf> conf_, std::shared_ptr<spdlog::logger> logger_)
    : conf(std::move(conf_)), logger(std::move(logger_)) {
  const Settings cfg{*conf};
  {
    const auto tracking = cfg.tracking();
    trackings_stack = BoundedQueue<std::int64_t>(capacity_of(*tracking, "trackings_size"));
    behinders_stack = BoundedQueue<std::int64_t>(capacity_of(*tracking, "behinders_size"));
    intruders_stack = BoundedQueue<std::int64_t>(capacity_of(*tracking, "intruders_size"));
    occlusion_stack = BoundedQueue<std::int64_t>(capacity_of(*tracking, "occlusion_size"));
    info_history_stack = BoundedQueue<std::string>(capacity_of(*tracking, "info_history_size"));
  }
  // Feature settings are optional: a failure here is logged and construction goes on without
  // features, unlike the queue sizes above, which must be valid.
  try {
    const auto tracking = cfg.tracking();
    const json& index = tracking->at("index");
    if (!index.is_string()) throw std::out_of_range("tracking.index names no entry: " + repr(index));
    const json& entry = tracking->at(index.get<std::string>());
    const json& feature = entry.at("feature");
    if (feature == json("SIFT"))
      featurer = cv::SIFT::create();
    else if (feature == json("ORB"))
      featurer = cv::ORB::create();
    const json& resolution = entry.at("resolution");
    if (!resolution.is_array() || resolution.size() != 2 || !resolution[0].is_number_integer() ||
        !resolution[1].is_number_integer() || resolution[0].get<std::int64_t>() <= 0 ||
        resolution[1].get<std::int64_t>() <= 0)
      throw std::invalid_argument("feature resolution is not a pair of positive integers: " + repr(resolution));
    feature_resolution = Pair{trunc_int32(resolution[0].get<double>()), trunc_int32(resolution[1].get<double>())};
    const json& size = entry.at("descriptor_vector_size");
    if (!size.is_number_integer()) throw std::invalid_argument("descriptor_vector_size is not an integer: " + repr(size));
    feature_descriptor_vector_size = size.get<std::int64_t>();
  } catch (const std::exception& e) {
    // All three are cleared together, because the featurer may already exist when the resolution
    // proves bad. pick_candidates relies on this: it dereferences feature_resolution after testing
    // only featurer.
    featurer = nullptr;
    feature_resolution.reset();
    feature_descriptor_vector_size.reset();
    logger->error("{}", e.what());
  }
  reset();
}

void Tracker::reset() {
  logger->info("--------------- {}:reset ---------------", "Tracker");
  reset_data();
}

void Tracker::reset_data() {
  logger->info("--------------- {}:reset_data ---------------", "Tracker");
  // Read before any state is changed, so a missing entry throws with the old state intact. Only a
  // JSON true enables sorting; 1 or "true" counts as off.
  const json enable = Settings{*conf}.at({"sort", "enable"});
  sorter = enable.is_boolean() && enable.get<bool>()
               ? std::make_shared<Sort>(conf, logging::get_child(logger, "sort"))
               : nullptr;
  max_similarity_target = nullptr;
  max_area_target = nullptr;
  trackings_stack.clear();
  behinders_stack.clear();
  intruders_stack.clear();
  occlusion_stack.clear();
  info_history_stack.clear();
  occlusion_occured_count = 0;
  forbiddenzone_people.clear();
}

// The sorter works in full-frame pixels, so the box is in those too; to place it in a window, the
// window's offset must be subtracted first.
std::optional<Tracker::Box> Tracker::get_prev_figure_mark_prediction_box(
    const std::shared_ptr<FigureMark>& prev_figure_mark) {
  if (!sorter || !prev_figure_mark) return std::nullopt;
  return sorter->get_specified_id_tracker_box(prev_figure_mark->track_id);
}

// ---- the pass -------------------------------------------------------------------------------

TrackerResult Tracker::process(const std::optional<cv::Mat>& frame, Pair frame_lefttop_delta, const People& bboxs,
                               bool set_max_area_as_target, std::shared_ptr<FigureMark> prev_figure_mark,
                               std::optional<Clock::time_point> frame_timestamp) {
  TrackerResult result;
  const auto t0 = Clock::now();
  // Without a frame the result is returned at its defaults, and the targets of earlier passes stay
  // as they are.
  if (!frame) return result;

  Pass s;
  s.t0 = t0;
  s.frame = &*frame;
  s.projected_frame = frame->clone();
  s.projected_frame_lefttop_delta = frame_lefttop_delta;
  s.bboxs = &bboxs;
  s.set_max_area_as_target = set_max_area_as_target;
  s.prev = std::move(prev_figure_mark);
  s.frame_timestamp = frame_timestamp;
  if (s.prev) {
    // The previous target was seen through the window where it stood then; this pass
    // compares it with people seen through the window where it stands now.
    const std::int64_t dx = std::int64_t{s.prev->outer_lefttop_delta.first} - frame_lefttop_delta.first;
    const std::int64_t dy = std::int64_t{s.prev->outer_lefttop_delta.second} - frame_lefttop_delta.second;
    // Worked through: a target at startX 10 in a window offset by 100 stands at 110 in the full
    // frame. If the window is now at 60, dx is 40 and prev_box starts at 50, again 110 in the full
    // frame.
    s.prev_box = {s.prev->startX + dx, s.prev->startY + dy, s.prev->endX + dx, s.prev->endY + dy};
  }

  bool completed = false;
  try {
    body(s);
    completed = true;
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
    // Whatever this pass did not decide must not be read as its result.
    if (!s.published) {
      max_similarity_target = nullptr;
      max_area_target = nullptr;
    }
    if (!s.zone_written) forbiddenzone_people.clear();
  }
  // Copied even after a failure: when the exception came after the decision, ret_result still
  // reports it, though no images are returned.
  result.ret_result = s.ret_result;
  if (completed) {
    // The drawing image is this pass's own copy and nothing else holds it, so it is
    // handed out as the copy; the input frame stays the caller's.
    result.ret_frame = std::move(s.projected_frame);
    result.ret_frame_original = frame->clone();
  }
  result.ret_timeexecuted = std::chrono::duration<double>(Clock::now() - t0).count();
  return result;
}

void Tracker::body(Pass& s) {
  const Settings cfg{*conf};
  const bool debug = cfg.debug();

  // Previous target.
  if (s.prev) {
    logger->debug("<<{}", s.prev->to_string());
    if (debug)
      cv::rectangle(s.projected_frame, cv::Point(int(s.prev_box[0]), int(s.prev_box[1])),
                    cv::Point(int(s.prev_box[2]), int(s.prev_box[3])), colour(COLOR::HOTPINK), 1);
  }

  // Buffer-zone radius: twice the extra distance plus what the target could have walked
  // since it was assigned.
  s.buffer_zone_distance_2extra = cfg.number({"buffer_zone", "distance_extra"});
  s.buffer_zone_distance_bySpeed = 0;
  // The walking allowance needs the time the target was assigned; without it the radius is just
  // twice distance_extra. A missing frame timestamp is replaced by the current time.
  if (s.prev && s.prev->target_assigned_datetime) {
    if (!s.frame_timestamp) s.frame_timestamp = Clock::now();
    const double elapsed = std::chrono::duration<double>(*s.frame_timestamp - *s.prev->target_assigned_datetime).count();
    s.buffer_zone_distance_bySpeed = elapsed * cfg.number({"buffer_zone", "distance_per_second"});
  }
  // With distance_extra 50, a speed of 100 per second and 2 seconds elapsed, the radius is 50 +
  // 200 + 50 = 300. A distance_max of 250 would cut it to 250, while 0 or less sets no limit.
  s.buffer_zone_distance_most =
      s.buffer_zone_distance_2extra + s.buffer_zone_distance_bySpeed + s.buffer_zone_distance_2extra;
  const double distance_max = cfg.number({"buffer_zone", "distance_max"});
  if (distance_max > 0 && s.buffer_zone_distance_most > distance_max) s.buffer_zone_distance_most = distance_max;
  logger->info("B:{:<2d}", s.bboxs->size());

  // Gating.
  s.people.clear();
  if (truthy(cfg.at({"buffer_zone", "enable"})) && s.prev) {
    std::size_t i = 0;
    for (const auto& b : *s.bboxs) {
      // A straight-line distance over the angle_distance and distance0 differences: 30 and 40 give
      // 50. It is stored in the shared record, where the later steps read it. Casting the first
      // operand makes the subtraction run in double.
      const double da = double(s.prev->angle_distance) - b->angle_distance;
      const double dd = double(s.prev->distance0) - b->distance0;
      b->target_between_distance = std::sqrt(da * da + dd * dd);
      logger->debug("{}: {} <= {:<.2f}/{:<.2f}", i, b->to_string(), b->target_between_distance,
                    s.buffer_zone_distance_most);
      if (debug) rect(s.projected_frame, *b, COLOR::BLACK, 3);
      if (b->target_between_distance <= s.buffer_zone_distance_most) {
        s.people.push_back(b);
        if (debug) rect(s.projected_frame, *b, COLOR::WHITE, 1);
      }
      ++i;
    }
  } else {
    // With no previous target, or with the zone switched off, everybody passes and
    // target_between_distance keeps whatever value the record arrived with.
    s.people = *s.bboxs;
  }

  // The order matters: the picks must exist before update_tracks stamps ids on them, the overlap
  // step must set the occlusion count before the gate is tested, and choose_target compares the
  // stamped ids.
  pick_candidates(s);
  analyse_overlaps(s);
  update_tracks(s);
  choose_target(s);
}

void Tracker::pick_candidates(Pass& s) {
  const Settings cfg{*conf};
  s.max_area = 0;
  s.max_area_person = nullptr;
  const double distance_max = cfg.number({"buffer_zone", "distance_max"});
  // The starting value is also a limit, since the loop accepts only smaller distances: with
  // distance_max 300, a person at exactly 300 is never the nearest. Without a limit the largest
  // integer stands in.
  s.min_neardistance = distance_max > 0 ? distance_max : double(std::numeric_limits<std::int64_t>::max());
  s.min_neardistance_person = nullptr;
  s.max_possibility_figure_mark = nullptr;

  try {
    const bool debug = cfg.debug();
    std::size_t i = 0;
    for (const auto& p : s.people) {
      logger->debug("{}: {}", i, p->to_string());
      if (debug) {
        cv::Mat& img = s.projected_frame;
        text(img, fmt::format("{:d}%", p->confidence), {p->centerX, p->centerY - 20}, cv::FONT_HERSHEY_SIMPLEX, 0.5,
             COLOR::RED, 1);
        rect(img, *p, COLOR::GREEN, 1);
        const auto line = [&](const std::string& t, int dy) {
          text(img, t, {p->startX + 5, p->startY + dy}, cv::FONT_HERSHEY_PLAIN, 0.75, COLOR::GREEN, 1);
        };
        line(fmt::format("{}", p->angle), 10);
        line(fmt::format("{}", p->distance), 20);
        line(fmt::format("{}", p->distance2), 30);
        line(fmt::format("{:<.2f}", p->target_between_distance), 40);
        line(fmt::format("{:<.2f}", double(p->h)), 50);
        line(fmt::format("{:<.2f}", double(p->w)), 60);
      }
      if (featurer) {
        const cv::Mat& frame = *s.frame;
        const int x0 = p->startX > 0 ? p->startX : 0;
        const int x1 = p->endX < p->resolution.first ? p->endX : p->resolution.first;
        const int y0 = p->startY > 0 ? p->startY : 0;
        const int y1 = p->endY < p->resolution.second ? p->endY : p->resolution.second;
        // Slicing past the image's own edge stops at the edge.
        const auto clip = [](int v, int hi) { return std::clamp(v, 0, hi); };
        // The crop is a view into the input frame, bounded both by the record's resolution and by
        // the image itself: startX -5 and endX 50 give columns 0 to 50 in an image 640 wide. The
        // outer max keeps the end from falling below the start, so a box wholly outside gives an
        // empty range, not a reversed one.
        const cv::Mat crop = frame(cv::Range(clip(y0, frame.rows), std::max(clip(y0, frame.rows), clip(y1, frame.rows))),
                                   cv::Range(clip(x0, frame.cols), std::max(clip(x0, frame.cols), clip(x1, frame.cols))));
        cv::Mat r;
        cv::resize(crop, r, cv::Size(feature_resolution->first, feature_resolution->second), 0, 0, cv::INTER_LINEAR);
        p->image = r;
        std::vector<cv::KeyPoint> keypoints;
        cv::Mat descriptor;
        featurer->detectAndCompute(r, cv::noArray(), keypoints, descriptor);
        p->descriptor = descriptor;
      }
      // Strictly greater, starting from 0: the first of several equal areas wins, and a record of
      // area 0 is never picked.
      if (p->area > s.max_area) {
        s.max_area_person = p;
        s.max_area = p->area;
      }
      // Negative distances fail the first test, and so does NaN, so a record without a usable
      // distance cannot become the nearest.
      if (s.prev && 0 <= p->target_between_distance && p->target_between_distance < s.min_neardistance) {
        s.min_neardistance = p->target_between_distance;
        s.min_neardistance_person = p;
      }
      ++i;
    }
    const auto& near = s.min_neardistance_person;
    const auto& big = s.max_area_person;
    // The strongest candidate must be both the nearest and the largest person, compared by box,
    // and must also overlap the place where the previous target stood. If any of these fails it
    // stays null, and choose_target may still find the target by track id.
    if (s.prev && near && big && near->startX == big->startX && near->startY == big->startY &&
        near->endX == big->endX && near->endY == big->endY) {
      if (bb_intersection_over_union(s.prev_box, box_of(*near)) > 0) s.max_possibility_figure_mark = near;
    }
    logger->debug("maxP: {}", text_of(s.max_possibility_figure_mark));
    if (debug && s.max_possibility_figure_mark)
      cv::circle(s.projected_frame,
                 cv::Point(s.max_possibility_figure_mark->centerX, s.max_possibility_figure_mark->centerY), 5,
                 colour(COLOR::YELLOW), 2);
  } catch (const std::exception& e) {
    // A failure ends the loop but not the pass: the area and distance picks made so far are kept,
    // and only the combined one is withdrawn.
    logger->error("{}", e.what());
    s.max_possibility_figure_mark = nullptr;
  }
  s.update_people.clear();
}

void Tracker::analyse_overlaps(Pass& s) {
  const Settings cfg{*conf};
  const bool debug = cfg.debug();

  // Overlap removal: a candidate stays only when it wins every conflict, judged against
  // every candidate (also those that are dropped themselves).
  for (std::size_t i = 0; i < s.people.size(); ++i) {
    const auto& pA = s.people[i];
    if (!truthy(cfg.at({"iou", "enable"}))) {
      s.update_people.push_back(pA);
      continue;
    }
    const Measure iou_fun = measure_of(cfg.at({"iou", "overlay_type"}), over_union);
    const double overlay_ratio = cfg.number({"iou", "overlay_ratio"});
    std::size_t picked_count = 0;
    for (std::size_t j = 0; j < s.people.size(); ++j) {
      if (j == i) {
        ++picked_count;
        continue;
      }
      const auto& pB = s.people[j];
      const double iou_ratio = iou_fun(box_of(*pA), box_of(*pB));
      logger->debug("{:<1.2f} = ({},{})-({},{}) U ({},{})-({},{})", iou_ratio, pA->startX, pA->startY, pA->endX,
                    pA->endY, pB->startX, pB->startY, pB->endX, pB->endY);
      if (iou_ratio < overlay_ratio) {
        ++picked_count;
        continue;
      }
      logger->debug("{},{}/{},{}", pA->area, pB->area, real_text(pA->target_between_distance),
                    real_text(pB->target_between_distance));
      bool wins;
      // Distance decides only if the gap reaches distance_extra; otherwise area does. With
      // distance_extra 50, distances 100 and 180 make the nearer person the winner, while 100 and
      // 130 go to the larger box. Both rules accept ties, so two people compared by area with
      // equal areas both win this conflict.
      if (s.prev && std::abs(pA->target_between_distance - pB->target_between_distance) >= s.buffer_zone_distance_2extra)
        wins = pA->target_between_distance <= pB->target_between_distance;
      else
        wins = pA->area >= pB->area;
      if (wins) ++picked_count;
    }
    if (picked_count == s.people.size()) s.update_people.push_back(pA);
  }
  logger->info("U:{:<2d}", s.update_people.size());

  // Kept people whose box touches no other kept box.
  for (std::size_t i = 0; i < s.update_people.size(); ++i) {
    bool alone = true;
    for (std::size_t j = 0; j < s.update_people.size() && alone; ++j)
      if (j != i && bb_intersection_over_union(box_of(*s.update_people[i]), box_of(*s.update_people[j])) > 0)
        alone = false;
    if (alone) s.nonoverlap_people.push_back(s.update_people[i]);
  }

  // Behinders (clearly nearer to the cart than the target) and the intruders among them.
  for (const auto& p : s.update_people) {
    if (!s.prev) continue;
    // Measured along distance0: with a setting of 50, a target at 300 and a person at 240 give 60,
    // so the person is a behinder; at 260 the difference of 40 is too small.
    if (!(double(s.prev->distance0) - p->distance0 >= cfg.number({"intruders_pass_throughing", "distance"}))) continue;
    s.behinders_people.push_back(p);
    const Measure iou_fun = measure_of(cfg.at({"intruders_pass_throughing", "ignore", "overlay_type"}), over_union);
    const double iou_ratio = iou_fun(box_of(*p), s.prev_box);
    const double overlay_ratio = cfg.number({"intruders_pass_throughing", "ignore", "overlay_ratio"});
    // A behinder that strongly overlaps the target's old box may be the target itself, so it is
    // not counted as an intruder. While an occlusion is running, the count from earlier frames is
    // above 0 and every behinder is counted.
    if (iou_ratio <= overlay_ratio || occlusion_occured_count > 0) {
      s.intruders_people.push_back(p);
      logger->debug("@:{:.2f}<={:.2f} - {}", iou_ratio, overlay_ratio, p->to_string());
      if (debug)
        text(s.projected_frame, fmt::format("@:{:.2f}<={:.2f}", iou_ratio, overlay_ratio), {p->startX, p->endY - 5},
             cv::FONT_HERSHEY_PLAIN, 1, COLOR::RED, 1);
    }
  }

  // Occlusion: intruders covering the target, summed over consecutive frames.
  bool intruderspassthroughing = false;
  if (!s.intruders_people.empty() && s.prev) {
    const Measure iou_fun = measure_of(cfg.at({"intruders_pass_throughing", "iou", "overlay_type"}), over_min);
    for (const auto& p : s.intruders_people) {
      const double iou_ratio = iou_fun(box_of(*p), s.prev_box);
      const double overlay_ratio = cfg.number({"intruders_pass_throughing", "iou", "overlay_ratio"});
      if (iou_ratio > overlay_ratio) {
        intruderspassthroughing = true;
        // Counted per covering intruder, not per frame: two of them in one frame add 2. A frame
        // with none sets the count back to 0 below.
        ++occlusion_occured_count;
        logger->debug("@@:{:.2f}>{:.2f} - {}", iou_ratio, overlay_ratio, p->to_string());
        if (debug)
          text(s.projected_frame, fmt::format("@@:{:.2f}>{:.2f}", iou_ratio, overlay_ratio), {p->startX, p->endY + 5},
               cv::FONT_HERSHEY_PLAIN, 1, COLOR::RED, 1);
      }
    }
  }
  if (!intruderspassthroughing) occlusion_occured_count = 0;
}

void Tracker::update_tracks(Pass& s) {
  const Settings cfg{*conf};
  const bool debug = cfg.debug();

  // True only when the queue is full and all its entries are among the values. With a capacity
  // above 0, a partly filled queue fails, so the calm-scene test cannot pass in the first frames
  // after a reset.
  const auto all_of_or_fewer = [](const BoundedQueue<std::int64_t>& q, std::initializer_list<std::int64_t> values) {
    std::size_t n = 0;
    for (auto v : q)
      if (std::find(values.begin(), values.end(), v) != values.end()) ++n;
    return n == q.capacity();
  };
  // These look at earlier frames only, so they must be read before this frame's counts are pushed.
  const bool was_oneperson = all_of_or_fewer(trackings_stack, {0, 1});
  const bool was_onebehind = all_of_or_fewer(behinders_stack, {0, 1});
  const bool was_occlusion = all_of_or_fewer(occlusion_stack, {0});
  const bool now_oneperson = s.update_people.size() == 1;
  const bool now_nooverlap = s.update_people.size() == s.nonoverlap_people.size();
  const bool now_onebehind = s.behinders_people.size() == 1;
  // A one-frame occlusion in a scene that was calm, with one person behind, is a false alarm.
  if ((was_oneperson || was_onebehind) && (now_oneperson || now_nooverlap) && now_onebehind && was_occlusion &&
      occlusion_occured_count == 1)
    occlusion_occured_count = 0;

  trackings_stack.push_back(static_cast<std::int64_t>(s.update_people.size()));
  behinders_stack.push_back(static_cast<std::int64_t>(s.behinders_people.size()));
  intruders_stack.push_back(static_cast<std::int64_t>(s.intruders_people.size()));
  // The count is pushed after the correction above, so a dismissed alarm enters the history as 0.
  occlusion_stack.push_back(occlusion_occured_count);
  logger->debug("trackings:{}", repr(trackings_stack.to_vector()));
  logger->debug("behinders:{}", repr(behinders_stack.to_vector()));
  logger->debug("intruders:{}", repr(intruders_stack.to_vector()));
  logger->debug("occlusion:{}", repr(occlusion_stack.to_vector()));
  if (debug) {
    const int h = s.projected_frame.rows;
    const std::pair<const BoundedQueue<std::int64_t>*, int> lines[] = {
        {&trackings_stack, 40}, {&behinders_stack, 30}, {&intruders_stack, 20}, {&occlusion_stack, 10}};
    for (const auto& [q, up] : lines)
      text(s.projected_frame, repr(q->to_vector()), {5, h - up}, cv::FONT_HERSHEY_PLAIN, 0.7, COLOR::YELLOW, 1);
  }

  s.gate_open = double(occlusion_occured_count) <=
                cfg.number({"intruders_pass_throughing", "occlusion_occured_count_lessthanequalto_4_sort"});
  // With the gate closed the sorter is not updated, st_objects stays unset and no ids are stamped;
  // choose_target then takes its warning branch.
  if (!s.gate_open) return;

  s.st_objects.reset();
  if (sorter) {
    logger->info("S:{:<2d}", s.update_people.size());
    auto updated = sorter->update(s.update_people, s.projected_frame, s.projected_frame_lefttop_delta);
    s.st_objects = std::move(updated.rows);
    s.projected_frame = updated.frame;
  }
  if (!s.st_objects) return;

  // Rows carry full-frame boxes; a record matches a row whose box is its own box moved
  // into the full frame.
  const auto matches = [&](const Sort::Row& row, const FigureMark& p) {
    const auto b = Sort::full_frame_box(p, s.projected_frame_lefttop_delta);
    // Exact comparison of doubles works as long as the sorter returns each detection's box
    // unchanged, not a filtered one. The shift in full_frame_box adds whole numbers, which doubles
    // hold exactly.
    return row[0] == b[0] && row[1] == b[1] && row[2] == b[2] && row[3] == b[3];
  };
  for (const auto& person : s.people) {
    for (const auto& row : *s.st_objects) {
      const int id = trunc_int32(row[4]);
      bool is_pick[3] = {false, false, false};
      const Person* picks[3] = {&s.max_area_person, &s.min_neardistance_person, &s.max_possibility_figure_mark};
      for (int k = 0; k < 3; ++k)
        if (*picks[k] && matches(row, **picks[k])) {
          (*picks[k])->track_id = id;
          is_pick[k] = true;
        }
      if (!matches(row, *person)) continue;
      person->track_id = id;
      logger->info(">>{}", person->track_id);
      if (debug) {
        const int cx = person->centerX, cy = person->centerY;
        text(s.projected_frame, fmt::format(">>{}", person->track_id), {cx - 15, cy + 50}, cv::FONT_HERSHEY_SIMPLEX,
             0.5, COLOR::YELLOW, 2);
        for (int k = 0; k < 3; ++k)
          if (is_pick[k]) cv::circle(s.projected_frame, {cx + 5 + 15 * k, cy + 60}, 3, colour(COLOR::YELLOW), 3);
      }
    }
  }
}

void Tracker::choose_target(Pass& s) {
  const Settings cfg{*conf};
  const bool debug = cfg.debug();
  const int W = s.projected_frame.cols, H = s.projected_frame.rows;
  std::string info;

  if (s.gate_open) {
    logger->debug("maxA: {}", text_of(s.max_area_person));
    logger->debug("minD: {}", text_of(s.min_neardistance_person));
    logger->debug("maxP: {}", text_of(s.max_possibility_figure_mark));

    struct Zone {
      std::int64_t lower_bound;
      std::int64_t half_width;
    };
    // The zone needs a previous target and both widths as integers; otherwise it stays unset and
    // this pass does not write the forbidden zone list.
    std::optional<Zone> zone;
    if (s.prev) {
      info = std::to_string(s.prev->track_id);
      logger->info("PD: {}", info);
      if (debug) text(s.projected_frame, info, {5, H - 50}, cv::FONT_HERSHEY_PLAIN, 0.7, COLOR::YELLOW, 1);

      const auto settings = conf->get("settings");
      if (!settings) throw std::out_of_range("missing configuration entry settings");
      const json& rollhub = settings->at("conf_rollhub");
      const json& config = rollhub.at("config");
      if (!config.is_null()) {
        if (!config.is_object())
          throw std::invalid_argument("settings.conf_rollhub.config is not a map: " + repr(config));
        const auto width_at = [&](const char* key) {
          const json& path = rollhub.at("key_path").at(key);
          if (!path.is_array())
            throw std::invalid_argument(std::string("settings.conf_rollhub.key_path.") + key + " is not a list");
          return util::get_value_from_json_keypath(config, std::vector<json>(path.begin(), path.end()));
        };
        const auto cart_width = width_at("cart_width");
        const auto oa_width = width_at("oa_width");
        if (cart_width && oa_width && cart_width->is_number_integer() && oa_width->is_number_integer()) {
          const double ratio = cfg.number({"target_height_lower_bound_ratio"});
          // With a previous box ending at 400, a height of 200 and a ratio of 0.25, the bound is
          // 400 - 50 = 350.
          const std::int64_t lower = trunc_int(double(s.prev_box[3]) - ratio * s.prev->h);
          cv::line(s.projected_frame, cv::Point(0, int(lower)), cv::Point(W, int(lower)), colour(COLOR::RED), 1);
          // Widths of 600 and 200 give a half-width of 400, which is compared with each person's
          // absolute angle_distance below.
          const std::int64_t half =
              trunc_int((cart_width->get<double>() + oa_width->get<double>()) / 2.0);
          zone = Zone{lower, half};
        }
      }
    }

    info = s.max_possibility_figure_mark ? std::to_string(s.max_possibility_figure_mark->track_id) : std::string();
    // The track id has the last word when rows exist: a strongest candidate that carries another
    // id, or none, is replaced by the person with the previous target's id, and dropped if nobody
    // has it. Without rows from the sorter, or when the caller asks for the largest person, the
    // candidate stands as picked.
    if (s.st_objects && !s.set_max_area_as_target &&
        (!s.max_possibility_figure_mark ||
         (s.prev && !same_track(s.max_possibility_figure_mark->track_id, s.prev->track_id)))) {
      bool find_prev_id = false;
      if (s.prev) {
        for (const auto& p : s.people) {
          if (!same_track(p->track_id, s.prev->track_id)) continue;
          info = fmt::format("<<[{}]={}", s.prev->track_id, p->track_id);
          logger->debug("{}", info);
          s.max_possibility_figure_mark = p;
          find_prev_id = true;
          if (debug) cv::circle(s.projected_frame, {p->centerX, p->centerY}, 2, colour(COLOR::BLUE), -1);
          break;
        }
      }
      if (!find_prev_id) {
        info.clear();
        s.max_possibility_figure_mark = nullptr;
      }
    }

    // Runs after the candidate is settled, since the filter below leaves that person out by
    // comparing pointers.
    if (zone) {
      // The person this pass follows is never an obstacle in its own way.
      People in_zone;
      for (const auto& p : s.people)
        if (std::abs(std::int64_t{p->angle_distance}) <= zone->half_width && p != s.max_possibility_figure_mark &&
            p->startY <= zone->lower_bound)
          in_zone.push_back(p);
      // Nearest first; the stable sort keeps people at equal distance in detection order.
      std::stable_sort(in_zone.begin(), in_zone.end(),
                       [](const Person& a, const Person& b) { return a->distance < b->distance; });
      forbiddenzone_people = std::move(in_zone);
      s.zone_written = true;
    }

    // When neither branch below applies, the target members keep their earlier values and
    // ret_result stays false, which tells the caller that they are not from this pass.
    s.ret_result = false;
    if (s.max_area_person && s.set_max_area_as_target) {
      max_area_target = s.max_area_person;
      s.ret_result = true;
    }
    if (s.max_possibility_figure_mark) {
      max_similarity_target = s.max_possibility_figure_mark;
      s.ret_result = true;
    }
    // Set before the debug drawing, so an exception there no longer makes process clear the
    // targets.
    s.published = true;
  } else {
    info = "WARNING";
    if (debug) {
      int baseline = 0;
      const cv::Size ts = cv::getTextSize(info, cv::FONT_HERSHEY_SIMPLEX, 1, 2, &baseline);
      text(s.projected_frame, info, {(W - ts.width) / 2, (H + ts.height) / 2}, cv::FONT_HERSHEY_SIMPLEX, 1,
           COLOR::RED, 3);
    }
    logger->warn("{}", info);
    // Nothing is decided while the target is covered: what an earlier pass published is
    // kept on purpose, as that pass decided it.
    s.published = true;
    s.zone_written = true;
  }

  if (debug) {
    info_history_stack.push_back(info);
    int i = 0;
    // Entries are drawn upward from the bottom, each 10 pixels above the one before; the queue is
    // filled only in debug mode and its capacity is info_history_size.
    for (const auto& entry : info_history_stack) {
      text(s.projected_frame, fmt::format("{:02d}:{}", i + 1, entry), {5, H - 60 - 10 * i}, cv::FONT_HERSHEY_PLAIN, 0.7,
           COLOR::YELLOW, 1);
      ++i;
    }
    info = fmt::format("SD: {}", info);
    logger->info("{}", info);
  }
}

}  // namespace vision
