#pragma once
// The person tracker. The real tracker follows people across frames with its histories and
// feature extractor; this class has its final interface but no tracking yet: a pass
// succeeds with copies of the frame and offers no target, and it predicts no box.

#include "vision/conf.hpp"
#include "vision/figure_mark.hpp"

#include <opencv2/core.hpp>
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

  // Resets itself. Starts no thread and no process.
  Tracker(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger);

  // Logs "--------------- Tracker:reset ---------------" at info level.
  void reset();
  void reset_data();
  // The SORT prediction for prev's track, in FULL-FRAME pixels, or nothing.
  std::optional<Box> get_prev_figure_mark_prediction_box(const std::shared_ptr<FigureMark>& prev_figure_mark);
  // frame_lefttop_delta: where `frame` lies in the full camera frame.
  TrackerResult process(const std::optional<cv::Mat>& frame, Pair frame_lefttop_delta,
                        const std::vector<std::shared_ptr<FigureMark>>& bboxs, bool set_max_area_as_target = false,
                        std::shared_ptr<FigureMark> prev_figure_mark = nullptr,
                        std::optional<std::chrono::system_clock::time_point> frame_timestamp = std::nullopt);

  std::shared_ptr<Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
  BoundedQueue<std::int64_t> trackings_stack, behinders_stack, intruders_stack, occlusion_stack;
  BoundedQueue<std::string> info_history_stack;
  std::shared_ptr<FigureMark> max_similarity_target, max_area_target;  // null = nothing
  std::int64_t occlusion_occured_count = 0;
  std::vector<std::shared_ptr<FigureMark>> forbiddenzone_people;
};

}  // namespace vision
