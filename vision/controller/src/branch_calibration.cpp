// The person and tape calibration branches: each pass hands the newest window frame and the
// pending request to the calibration's own branch step, and its reply to the channel of the
// same name.

#include "vision/controller.hpp"

#include "controller_util.hpp"
#include "main_loop_util.hpp"
#include "vision/person_calibration_branch.hpp"
#include "vision/tape_calibration_branch.hpp"

namespace vision {

// The writer of one output channel; an empty function when the channel is not configured.
std::function<bool(const std::string&)> Controller::channel_writer(const std::string& channel) const {
  for (const auto& [name, endpoint] : *output_pipes())
    if (name == channel && endpoint) return [endpoint](const std::string& text) { return endpoint->write(text); };
  return {};
}

void Controller::branch_person_calibration(Pass& pass) {
  // The calibrator's drawing stays its own: the display shows the pass's canvas.
  run_person_calibration_branch(
      *present(FIGURER, "FIGURER"), *present(person_caler, "person_caler"), *conf, *logger, pass.frame_window,
      pass.image_resized_sliding_window_lefttop, loop::int_pair(pass.image_resized_resolution),
      person_calibration_persondistance, pass.image_captured_timestamp, previous_image_captured_timestamp,
      pass.force_process_with_latest_camera_image_retrieval_null_count, channel_writer("person_calibration"));
}

void Controller::branch_tape_calibration(Pass& pass) {
  run_tape_calibration_branch(*present(tape_caler, "tape_caler"), *conf, *logger, pass.frame_window,
                              current_cart_mode.load(), tape_calibration_pixeldistance, pass.image_captured_timestamp,
                              previous_image_captured_timestamp,
                              pass.force_process_with_latest_camera_image_retrieval_null_count,
                              channel_writer("tape_calibration"));
}

}  // namespace vision
