/*
 * Takes one frame through a calibration step: the new-frame check comes first, then the pending
 * text is decoded into a pixel and a position, then the calibrator runs and its success flag
 * becomes the reply. A stale frame or a refused request returns before the calibrator is called.
 * The pending text belongs to the caller, so a request whose step fails stays there for the next
 * new frame.
 */
#include "vision/tape_calibration_branch.hpp"

#include "vision/enums.hpp"

namespace vision {
namespace {

constexpr std::int64_t mode_value(MODE m) { return static_cast<std::int64_t>(m); }

// Keeps empty pieces, so the result has at least one entry: "120:" gives "120" and "", and an
// empty text gives one empty piece.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) return out;
    start = pos + 1;
  }
}

// The request values, or the reason to refuse the request.
struct Decoded {
  std::optional<std::int64_t> t_pixel;
  std::optional<json> t_position;
  std::optional<std::string> refusal;
};

// "120:35" gives pixel 120 and the number 35; "120:3,4" gives pixel 120 and the text "3,4";
// "-1:35" is refused.
Decoded decode(const std::string& text) {
  Decoded d;
  const auto parts = split(text, ':');
  if (parts.size() != 2) return d;  // no request values: the calibrator runs without one
  const auto pixel = try_parse_int(parts[0]);
  if (!pixel) return {{}, {}, "the pixel is not an integer"};
  if (*pixel < 0) return {{}, {}, "the pixel is negative"};
  if (parts[1].find(',') != std::string::npos) {
    // A floor position "x,y": handed over as text, but only when both numbers read.
    const auto pieces = split(parts[1], ',');
    // The comma found above guarantees two pieces, so both indexes exist.
    if (!try_parse_int(pieces[0]) || !try_parse_int(pieces[1])) return {{}, {}, "the position is not x,y"};
    return {pixel, json(parts[1]), {}};
  }
  const auto value = try_parse_int(parts[1]);
  if (!value) return {{}, {}, "the value is not an integer"};
  return {pixel, json(*value), {}};
}

}  // namespace

TapeCalibrationBranchResult run_tape_calibration_branch(
    TapeCalibrationer& tape_caler, const Conf& conf, spdlog::logger& logger, const cv::Mat& frame_window,
    std::int64_t current_cart_mode, std::optional<std::string>& tape_calibration_pixeldistance,
    const CaptureTime& image_captured_timestamp, const CaptureTime& previous_image_captured_timestamp,
    std::int64_t& force_process_with_latest_camera_image_retrieval_null_count, const ReplyWriter& write_reply) {
  TapeCalibrationBranchResult out;
  if (!counts_as_new_frame(conf, "tape_calibration", image_captured_timestamp, previous_image_captured_timestamp)) {
    log_not_latest(logger, previous_image_captured_timestamp, image_captured_timestamp);
    return out;
  }
  force_process_with_latest_camera_image_retrieval_null_count = 0;

  std::optional<std::int64_t> t_pixel;
  std::optional<json> t_position;
  // The projection mode finds the tape by itself: its requests are never read.
  if ((current_cart_mode == mode_value(MODE::TAPECALIBRATION_DISTANCE_VERTICAL) ||
       current_cart_mode == mode_value(MODE::TAPECALIBRATION_DISTANCE_HORIZONTAL)) &&
      tape_calibration_pixeldistance) {
    Decoded d = decode(*tape_calibration_pixeldistance);
    if (d.refusal) {
      // Logged before the reset below, since the message still reads the text.
      logger.error("tape calibration request '{}' refused: {}", *tape_calibration_pixeldistance, *d.refusal);
      tape_calibration_pixeldistance.reset();
      if (write_reply) {
        out.reply = "0";
        write_reply(*out.reply);
      }
      return out;
    }
    t_pixel = d.t_pixel;
    t_position = std::move(d.t_position);
  }

  // The clone gives the calibrator its own pixels, so drawing on them leaves the caller's view
  // unchanged.
  auto step = tape_caler.process(frame_window.clone(), current_cart_mode, t_pixel, t_position);
  out.processed = true;
  out.ok = step.ok;
  out.image = std::move(step.image);
  if (write_reply) {
    if (out.ok) tape_calibration_pixeldistance.reset();
    out.reply = out.ok ? "1" : "0";
    // The reply is stored first, so the result reports it even when the writer drops the message.
    write_reply(*out.reply);
  }
  return out;
}

}  // namespace vision
