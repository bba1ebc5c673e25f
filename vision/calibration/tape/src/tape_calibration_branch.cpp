#include "vision/tape_calibration_branch.hpp"

#include "vision/conf_lookup.hpp"
#include "vision/enums.hpp"

namespace vision {
namespace {

// The request values of "pixel:value". Anything but exactly two parts gives no values; a
// pixel or integer value that does not read throws, so the main loop's guard reports it and
// the request stays pending. A value holding "," is the calibrator's to read.
struct Decoded {
  std::optional<std::int64_t> t_pixel;
  std::optional<json> t_position;
};

Decoded decode(const std::string& text) {
  const auto parts = split_at(text, ':');
  if (parts.size() != 2) return {};
  Decoded d;
  d.t_pixel = parse_int(parts[0]);
  if (parts[1].find(',') != std::string::npos)
    d.t_position = json(parts[1]);
  else
    d.t_position = json(parse_int(parts[1]));
  return d;
}

}  // namespace

TapeCalibrationBranchResult run_tape_calibration_branch(
    TapeCalibrationer& tape_caler, const Conf& conf, spdlog::logger& logger, const cv::Mat& frame_window,
    std::int64_t current_cart_mode, std::optional<std::string>& tape_calibration_pixeldistance,
    const CaptureTime& image_captured_timestamp, const CaptureTime& previous_image_captured_timestamp,
    std::int64_t& force_process_with_latest_camera_image_retrieval_null_count, const ReplyWriter& write_reply) {
  TapeCalibrationBranchResult out;
  if (!open_branch_pass(conf, "tape_calibration", image_captured_timestamp, previous_image_captured_timestamp, logger,
                        force_process_with_latest_camera_image_retrieval_null_count))
    return out;

  std::optional<std::int64_t> t_pixel;
  std::optional<json> t_position;
  // The projection mode finds the tape by itself: its requests are never read.
  if ((current_cart_mode == mode_value(MODE::TAPECALIBRATION_DISTANCE_VERTICAL) ||
       current_cart_mode == mode_value(MODE::TAPECALIBRATION_DISTANCE_HORIZONTAL)) &&
      tape_calibration_pixeldistance) {
    Decoded d = decode(*tape_calibration_pixeldistance);
    t_pixel = d.t_pixel;
    t_position = std::move(d.t_position);
  }

  auto step = tape_caler.process(frame_window.clone(), current_cart_mode, t_pixel, t_position);
  out.processed = true;
  out.ok = step.ok;
  out.image = std::move(step.image);
  if (write_reply) {
    if (out.ok) tape_calibration_pixeldistance.reset();
    out.reply.emplace(1, out.ok ? '1' : '0');
    write_reply(*out.reply);
  }
  return out;
}

}  // namespace vision
