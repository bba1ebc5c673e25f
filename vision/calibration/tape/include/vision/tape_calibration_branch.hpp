#pragma once
// The main loop's tape-calibration branch: in the three tape calibration modes, every pass
// with a new frame hands the window view, the mode and the pending request ("pixel:value")
// to the tape calibrator and answers the calibration client with "1" (the step succeeded;
// the request is cleared) or "0".

#include "vision/calibration_pass.hpp"
#include "vision/conf.hpp"
#include "vision/strip_gauger.hpp"

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vision {

struct TapeCalibrationBranchResult {
  bool processed = false;            // false: the frame was not new
  bool ok = false;                   // the calibrator's success flag
  std::optional<std::string> reply;  // the reply handed to the writer, if any
  cv::Mat image;                     // the calibrator's display image (empty when it did not run)
};

// One pass of the branch. `tape_calibration_pixeldistance` is the controller's pending
// request, cleared after a successful step. A pixel or an integer value that does not read
// as an integer throws (no reply; the request stays pending for the next new frame); a
// value holding "," is handed over unchanged for the calibrator to read. With no writer the
// calibrator still runs, but nothing is answered and the request stays.
// `force_process_with_latest_camera_image_retrieval_null_count` is set to 0 for a new frame.
// Errors of the calibrator and of the writer propagate to the main loop's guard.
TapeCalibrationBranchResult run_tape_calibration_branch(
    TapeCalibrationer& tape_caler, const Conf& conf, spdlog::logger& logger, const cv::Mat& frame_window,
    std::int64_t current_cart_mode, std::optional<std::string>& tape_calibration_pixeldistance,
    const CaptureTime& image_captured_timestamp, const CaptureTime& previous_image_captured_timestamp,
    std::int64_t& force_process_with_latest_camera_image_retrieval_null_count, const ReplyWriter& write_reply);

}  // namespace vision
