#pragma once
// The main loop's person-calibration branch: in the person calibration mode, every pass with
// a new frame detects the people in the window view, hands the largest one with the pending
// request to the person calibrator and answers the calibration client "distance:pixels".

#include "vision/calibration_pass.hpp"
#include "vision/conf.hpp"
#include "vision/figure_gauger.hpp"
#include "vision/figurer.hpp"

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace vision {

struct PersonCalibrationBranchResult {
  bool processed = false;                     // false: the frame was not new
  bool ok = false;                            // the calibrator carried the request out
  std::shared_ptr<FigureMark> person;         // the person handed to the calibrator, if any
  std::optional<std::string> reply;           // the reply handed to the writer, if any
  cv::Mat canvas;                             // the calibrator's drawing, the pass's canvas
};

// One pass of the branch. `person_calibration_persondistance` is the controller's pending
// request. A carried-out request is cleared and answered "{distance}:{pixels}"; a request
// that can never be carried out (no integer, an integer below -1, a save that failed) is
// answered "-1:-1" once and cleared; a request that met no person stays pending, unanswered,
// for the next frame. `force_process_with_latest_camera_image_retrieval_null_count` is set to
// 0 for a new frame. Errors of the detector, the calibrator and the writer propagate to the
// main loop's guard (a detector that returns no image is one); so does an answer with no
// writer (no "person_calibration" channel), after the request has been cleared.
PersonCalibrationBranchResult run_person_calibration_branch(
    Figurer& figurer, PersonCalibrationer& person_caler, const Conf& conf, spdlog::logger& logger,
    const cv::Mat& frame_window, std::pair<int, int> image_resized_sliding_window_lefttop,
    std::pair<int, int> image_resized_resolution, std::optional<std::string>& person_calibration_persondistance,
    const CaptureTime& image_captured_timestamp, const CaptureTime& previous_image_captured_timestamp,
    std::int64_t& force_process_with_latest_camera_image_retrieval_null_count, const ReplyWriter& write_reply);

}  // namespace vision
