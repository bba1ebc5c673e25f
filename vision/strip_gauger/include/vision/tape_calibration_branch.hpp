#pragma once
// The main loop's tape-calibration branch: in the three tape calibration modes, every pass
// with a new frame hands the window view, the mode and the pending request ("pixel:value")
// to the tape calibrator and answers the calibration client with "1" (the step succeeded;
// the request is cleared) or "0".

#include "vision/conf.hpp"
#include "vision/strip_gauger.hpp"

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vision {

using CaptureTime = std::optional<std::chrono::system_clock::time_point>;
// Writes one reply message; false when it was dropped. An empty function: no reply channel.
using ReplyWriter = std::function<bool(const std::string&)>;

// The new-frame rule of the main loop for one key of force_process_with_latest_image: the
// boolean false counts every frame as new, the boolean true only a frame whose capture time
// differs from the previous one, any other value none. Throws when the key is missing.
bool counts_as_new_frame(const Conf& conf, const std::string& key, const CaptureTime& image_captured_timestamp,
                         const CaptureTime& previous_image_captured_timestamp);

// Logs "NOTLATEST: {previous}-{current}" at error level (capture times as local date-times
// with microseconds, "None" for none).
void log_not_latest(spdlog::logger& logger, const CaptureTime& previous_image_captured_timestamp,
                    const CaptureTime& image_captured_timestamp);

struct TapeCalibrationBranchResult {
  bool processed = false;            // false: the frame was not new, or the request was refused
  bool ok = false;                   // the calibrator's success flag
  std::optional<std::string> reply;  // the reply handed to the writer, if any
  cv::Mat image;                     // the calibrator's display image (empty when it did not run)
};

// One pass of the branch. `tape_calibration_pixeldistance` is the controller's pending
// request: cleared after a successful step, and after a refused one. A request whose pixel
// is negative or whose numbers are not integers is refused: one error line, the reply "0",
// and the request is dropped, so it is neither retried nor handed to the calibrator.
// `force_process_with_latest_camera_image_retrieval_null_count` is set to 0 for a new frame.
// Errors of the calibrator and of the writer propagate to the main loop's guard.
TapeCalibrationBranchResult run_tape_calibration_branch(
    TapeCalibrationer& tape_caler, const Conf& conf, spdlog::logger& logger, const cv::Mat& frame_window,
    std::int64_t current_cart_mode, std::optional<std::string>& tape_calibration_pixeldistance,
    const CaptureTime& image_captured_timestamp, const CaptureTime& previous_image_captured_timestamp,
    std::int64_t& force_process_with_latest_camera_image_retrieval_null_count, const ReplyWriter& write_reply);

}  // namespace vision
