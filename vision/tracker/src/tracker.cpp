/*
 * Fills the tracker's interface without tracking: a pass copies the frame and ignores its other
 * arguments, and no box is ever predicted.
 */
#include "vision/tracker.hpp"

#include <utility>

namespace vision {

Tracker::Tracker(std::shared_ptr<Conf> conf_, std::shared_ptr<spdlog::logger> logger_)
    : conf(std::move(conf_)), logger(std::move(logger_)) {
  reset();
}

void Tracker::reset() { logger->info("--------------- {}:reset ---------------", "Tracker"); }

// Separate from reset(), which only logs; the queues and the occlusion count keep their values
// here.
void Tracker::reset_data() {
  max_similarity_target = nullptr;
  max_area_target = nullptr;
  forbiddenzone_people.clear();
}

std::optional<Tracker::Box> Tracker::get_prev_figure_mark_prediction_box(const std::shared_ptr<FigureMark>&) {
  return std::nullopt;
}

TrackerResult Tracker::process(const std::optional<cv::Mat>& frame, Pair, const std::vector<std::shared_ptr<FigureMark>>&,
                               bool, std::shared_ptr<FigureMark>, std::optional<std::chrono::system_clock::time_point>) {
  TrackerResult r;
  if (frame) {
    // Two deep copies, so drawing on one leaves the other and the input intact.
    r.ret_frame = frame->clone();
    r.ret_frame_original = frame->clone();
  }
  return r;
}

}  // namespace vision
