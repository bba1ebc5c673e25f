// The person and tape calibration branches: each pass hands the newest window frame and the
// pending request to the calibration's own branch step (which opens the pass with the
// new-frame rule), and its reply to the channel of the same name.

#include "controller_util.hpp"
#include "main_loop_util.hpp"
#include "mode_branches.hpp"
#include "vision/controller.hpp"
#include "vision/person_calibration_branch.hpp"
#include "vision/tape_calibration_branch.hpp"

namespace vision {

PersonCalibrationBranch::PersonCalibrationBranch(Controller& c) : ModeBranch({}), c_(c) {}

void PersonCalibrationBranch::run(Pass& pass) {
  // The calibrator's drawing (person box, distance lines, centre line) is the pass's
  // canvas: the display shows it in the main window.
  auto r = run_person_calibration_branch(
      *present(c_.FIGURER, "FIGURER"), *present(c_.person_caler, "person_caler"), *c_.conf, *c_.logger,
      pass.frame_window, pass.image_resized_sliding_window_lefttop, loop::int_pair(pass.image_resized_resolution),
      c_.person_calibration_persondistance, pass.image_captured_timestamp, c_.previous_image_captured_timestamp,
      pass.force_process_with_latest_camera_image_retrieval_null_count, c_.channel_writer("person_calibration"));
  if (!r.canvas.empty()) pass.canvas = std::move(r.canvas);
}

TapeCalibrationBranch::TapeCalibrationBranch(Controller& c) : ModeBranch({}), c_(c) {}

void TapeCalibrationBranch::run(Pass& pass) {
  run_tape_calibration_branch(*present(c_.tape_caler, "tape_caler"), *c_.conf, *c_.logger, pass.frame_window,
                              c_.current_cart_mode.load(), c_.tape_calibration_pixeldistance,
                              pass.image_captured_timestamp, c_.previous_image_captured_timestamp,
                              pass.force_process_with_latest_camera_image_retrieval_null_count,
                              c_.channel_writer("tape_calibration"));
}

}  // namespace vision
