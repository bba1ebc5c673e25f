#pragma once
// The person tracker. Once per frame in person following and march, `process` gates the
// detected people by a buffer zone around the previous target, picks the largest, the
// nearest and the most likely previous target, removes overlapping boxes, finds people
// nearer than the target (behinders), the intruders among them and whether they cover the
// target (occlusion), keeps short histories of these counts, gives people SORT track
// identities, measures the forbidden zone in front of the cart and publishes the targets
// the main loop reads right after the call.
//
// Pixel frames: person records carry pixels of the window view the detector saw; SORT
// keeps and returns full-frame pixels (vision/sort.hpp converts each record once, with
// the window's top-left). The previous target, which may come from a window at another
// place, is moved into this pass's window pixels once, at the start of the pass.

#include "vision/conf.hpp"
#include "vision/figure_mark.hpp"
#include "vision/sort.hpp"

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <spdlog/logger.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vision {

// A queue that keeps at most `capacity` entries; a push onto a full queue drops the oldest;
// capacity 0 keeps it empty.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity = 0) : capacity_(capacity) {}
  void push_back(T v) {
    if (capacity_ == 0) return;
    if (items_.size() == capacity_) items_.pop_front();
    items_.push_back(std::move(v));
  }
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  std::size_t capacity() const { return capacity_; }
  const T& back() const { return items_.back(); }
  const T& front() const { return items_.front(); }
  auto begin() const { return items_.begin(); }  // oldest first
  auto end() const { return items_.end(); }
  std::vector<T> to_vector() const { return {items_.begin(), items_.end()}; }

 private:
  std::size_t capacity_;
  std::deque<T> items_;
};

// The tracking pass's result: ok first, elapsed seconds last.
struct TrackerResult {
  bool ret_result = false;
  std::optional<cv::Mat> ret_frame;
  std::optional<cv::Mat> ret_frame_original;
  double ret_timeexecuted = 0;
};

class Tracker {
 public:
  using Pair = std::pair<int, int>;
  using Box = std::array<double, 4>;  // left, top, right, bottom
  using Person = std::shared_ptr<FigureMark>;
  using People = std::vector<Person>;

  // Throws when the tracking section, a queue size or tracking.sort.enable is missing, or
  // when the SORT settings are unusable. A bad feature entry only leaves `featurer` null.
  Tracker(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger);

  // Logs "--------------- Tracker:reset ---------------", then reset_data().
  void reset();
  // Forgets every track and target: a new SORT (when tracking.sort.enable is the boolean
  // true), no targets, empty histories, occlusion count 0, empty forbidden zone.
  void reset_data();

  // The SORT prediction for prev's track, in FULL-FRAME pixels, or nothing.
  std::optional<Box> get_prev_figure_mark_prediction_box(const std::shared_ptr<FigureMark>& prev_figure_mark);

  // frame_lefttop_delta: where `frame` lies in the full camera frame. The boxes of `bboxs`
  // are pixels of `frame`.
  TrackerResult process(const std::optional<cv::Mat>& frame, Pair frame_lefttop_delta, const People& bboxs,
                        bool set_max_area_as_target = false, std::shared_ptr<FigureMark> prev_figure_mark = nullptr,
                        std::optional<std::chrono::system_clock::time_point> frame_timestamp = std::nullopt);

  std::shared_ptr<Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
  BoundedQueue<std::int64_t> trackings_stack, behinders_stack, intruders_stack, occlusion_stack;
  BoundedQueue<std::string> info_history_stack;
  cv::Ptr<cv::Feature2D> featurer;                   // SIFT, ORB or null
  std::optional<Pair> feature_resolution;            // (width, height) of each person crop
  std::optional<std::int64_t> feature_descriptor_vector_size;
  std::shared_ptr<Sort> sorter;                      // null while tracking.sort.enable is off
  std::shared_ptr<FigureMark> max_similarity_target, max_area_target;  // null = nothing
  std::int64_t occlusion_occured_count = 0;
  People forbiddenzone_people;

 private:
  struct Pass;  // the values of one tracking pass
  void body(Pass& s);
  void pick_candidates(Pass& s);
  void analyse_overlaps(Pass& s);
  void update_tracks(Pass& s);
  void choose_target(Pass& s);
};

}  // namespace vision
