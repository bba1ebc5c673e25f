/*
 * Passes one frame through the detector and the calibrator and turns the outcome into at most one
 * reply. The caller's pending request is held by reference, and resetting it here is what keeps it
 * from being offered again.
 */
#include "vision/person_calibration_branch.hpp"

#include <stdexcept>

namespace vision {

PersonCalibrationBranchResult run_person_calibration_branch(
    Figurer& figurer, PersonCalibrationer& person_caler, const Conf& conf, spdlog::logger& logger,
    const cv::Mat& frame_window, std::pair<int, int> image_resized_sliding_window_lefttop,
    std::pair<int, int> image_resized_resolution, std::optional<std::string>& person_calibration_persondistance,
    const CaptureTime& image_captured_timestamp, const CaptureTime& previous_image_captured_timestamp,
    std::int64_t& force_process_with_latest_camera_image_retrieval_null_count, const ReplyWriter& write_reply) {
  PersonCalibrationBranchResult out;
  // When the pass does not open, nothing is detected and the pending request stays as it is.
  if (!open_branch_pass(conf, "person_calibration", image_captured_timestamp, previous_image_captured_timestamp, logger,
                        force_process_with_latest_camera_image_retrieval_null_count))
    return out;

  auto detected = figurer.process(frame_window.clone(), image_resized_sliding_window_lefttop, image_resized_resolution);
  if (detected.ret_result && !detected.ret_bboxs.empty()) {
    out.person = largest_person(detected.ret_bboxs);
  }
  // This is checked before the calibrator runs, so the request is still pending when it throws.
  if (!detected.ret_frame) throw std::runtime_error("the person detector returned no image");

  auto step = person_caler.process(detected.ret_frame->clone(), image_resized_sliding_window_lefttop,
                                   image_resized_resolution, out.person, person_calibration_persondistance);
  out.processed = true;
  out.ok = step.result;
  out.canvas = std::move(step.image);
  if (step.result || step.settled) {
    // The reset comes before the write, so a failing writer does not make the next pass carry the
    // request out twice.
    person_calibration_persondistance.reset();
    // The client waits for this answer: a missing channel is an error of the pass, not silence.
    if (!write_reply) throw std::runtime_error("no \"person_calibration\" output channel");
    // A distance of 300 with feet row 240 gives "300:240", a measured shift of 20 gives "0:20" and
    // a save gives "0:0".
    out.reply = step.result ? fmt::format("{:d}:{:d}", step.persondistance, step.personpixels) : "-1:-1";
    write_reply(*out.reply);
  }
  return out;
}

}  // namespace vision
