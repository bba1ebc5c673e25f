/*
 * Writes the status text of one display pass onto the camera canvas and collects the windows to
 * show with it. draw_display runs two halves over the same canvas: the first adds the camera
 * time-out, fault and camera lines in whatever mode, plus the standby and motor release text; the
 * second adds the following, marching and tape text and builds the slides. With debug off, both
 * halves return an empty list and leave the canvas untouched. With debug on, a canvas that is
 * empty or not CV_8UC3 throws ValueError before anything is drawn.
 */
#include "vision/exhibitor/overlay.hpp"

#include <fmt/format.h>

#include <cmath>
#include <numbers>

#include <opencv2/imgproc.hpp>

namespace vision {

namespace {

constexpr int kFont = cv::FONT_HERSHEY_PLAIN;

// y is the baseline of the text, not its top, so y = H sets the letters on the bottom edge.
void put(cv::Mat& canvas, const std::string& text, int x, int y, COLOR colour, double scale = 0.75,
         int thickness = 1) {
  cv::putText(canvas, text, cv::Point(x, y), kFont, scale, bgr(colour).as<cv::Scalar>(), thickness);
}

// Right alignment subtracts this width from W, so scale and thickness must match those given to
// put. getTextSize also reports a baseline, which is not needed here.
int text_width(const std::string& text, double scale, int thickness) {
  int baseline = 0;
  return cv::getTextSize(text, kFont, scale, thickness, &baseline).width;
}

std::string text_of(const std::optional<std::string>& s) { return s ? *s : std::string(kNone); }

std::string resolution_label(const DisplayPass& v) {
  return fmt::format("{}-{}", repr(v.image_resized_resolution), repr(v.image_resized_sliding_window_lefttop));
}

// The worker block (cover-the-lens, hand, camera lines) with its last line at H - bottom.
void worker_block(cv::Mat& canvas, const DisplayPass& v, int bottom) {
  // Each line has a fixed row, so an absent part leaves a gap instead of shifting the others. With
  // H = 480 and bottom = 70, the dimwinker lines sit at 360 to 390, the hand at 400 and the camera
  // at 410.
  const int H = canvas.rows;
  if (v.dimwinker) {
    put(canvas, "COUNT:  " + placeholder_text(v.dimwinker->dark_bright_counter), 5, H - bottom - 50, COLOR::GREEN);
    put(canvas, "DUSKY:  " + placeholder_text(v.dimwinker->dark), 5, H - bottom - 40, COLOR::GREEN);
    put(canvas, "LIGHT:  " + placeholder_text(v.dimwinker->bright), 5, H - bottom - 30, COLOR::GREEN);
    put(canvas, "BLURRY: " + placeholder_text(v.dimwinker->blurry), 5, H - bottom - 20, COLOR::GREEN);
  }
  if (v.finger) put(canvas, "HAND:  " + placeholder_text(v.finger->hand), 5, H - bottom - 10, COLOR::GREEN, 1, 1);
  if (v.vs_id)
    put(canvas,
        fmt::format("CAMID:  {}, FRZN: {}/{}", *v.vs_id, v.freezing_FPS_timeout_count,
                    v.freezing_duration_timeout_count),
        5, H - bottom, COLOR::RED);
}

// Plots (distance, angle in degrees) pairs around the centre (100, 100), 100 distance units to a
// pixel, with angle 0 pointing up and positive angles turning right. The pair (5000, 0) lands on
// (100, 50); points beyond the border are clipped by OpenCV.
cv::Mat cartposes_image(const std::vector<std::pair<double, double>>& cartpose) {
  cv::Mat img(200, 200, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const auto& [d, a] : cartpose) {
    const double rad = a * std::numbers::pi / 180.0;
    const int x = trunc_int32(d * std::sin(rad) / 100 + 100);
    const int y = trunc_int32(100 - d * std::cos(rad) / 100);
    cv::circle(img, cv::Point(x, y), 1, bgr(COLOR::GREEN).as<cv::Scalar>(), -1);
  }
  return img;
}

}  // namespace

// A string is returned as it is, without going through repr. A held JSON null is still a value and
// goes to repr; only an empty optional gives kNone.
std::string placeholder_text(const std::optional<json>& value) {
  if (!value) return std::string(kNone);
  if (value->is_string()) return value->get<std::string>();
  return repr(*value);
}

std::vector<SlideCommand> draw_display_first_half(cv::Mat& canvas, const DisplayPass& v) {
  if (!v.debug) return {};
  if (canvas.empty() || canvas.type() != CV_8UC3) throw ValueError("the display draws on a three-channel image");
  const int W = canvas.cols, H = canvas.rows;

  // Camera time-out lines, right-aligned from row 20, 10 rows apart.
  std::size_t start = 0;
  // Leaves from inside, after the piece that has no newline behind it, so an empty text still
  // makes one pass. "a\nb" puts a on row 20 and b on row 30.
  for (int i = 0;; ++i) {
    const std::size_t end = v.dev_get_buf_timeout.find('\n', start);
    const std::string line = v.dev_get_buf_timeout.substr(start, end == std::string::npos ? end : end - start);
    put(canvas, line, W - text_width(line, 0.75, 1), 20 + 10 * i, COLOR::RED);
    if (end == std::string::npos) break;
    start = end + 1;
  }

  put(canvas, v.faulter, W - text_width(v.faulter, 2, 2), H, v.faulter_value > 0 ? COLOR::RED : COLOR::GREEN, 2, 2);
  put(canvas, fmt::format("({}){}", placeholder_text(v.camera_id), placeholder_text(v.version_detail)), 5, H,
      COLOR::YELLOW);

  if (v.current_cart_mode == MODE::STANDBY) {
    put(canvas, v.fps_label, 5, 10, COLOR::YELLOW);
    put(canvas, v.sysinfo_label, 5, 20, COLOR::YELLOW);
    put(canvas, resolution_label(v), 5, 30, COLOR::YELLOW);
    worker_block(canvas, v, 10);
  } else if (v.current_cart_mode == MODE::MOTORRELEASE) {
    worker_block(canvas, v, 10);
  }
  return {};
}

std::vector<SlideCommand> draw_display_second_half(cv::Mat& canvas, const DisplayPass& v) {
  if (!v.debug) return {};
  if (canvas.empty() || canvas.type() != CV_8UC3) throw ValueError("the display draws on a three-channel image");
  std::vector<SlideCommand> slides;

  if (v.current_cart_mode == MODE::VISIONFOLLOW || v.current_cart_mode == MODE::VISIONMARCH) {
    // The zero test avoids a division by zero before anyone is counted. The cast keeps the
    // fraction: 1 of 3 gives 33.33, not 33.
    const double fakeperson_rate =
        v.current_vision_follow_count_person == 0
            ? 0.0
            : static_cast<double>(v.current_vision_follow_count_fakeperson) * 100 /
                  static_cast<double>(v.current_vision_follow_count_person);
    put(canvas, v.fps_label, 5, 10, COLOR::YELLOW);
    put(canvas, v.sysinfo_label, 5, 20, COLOR::YELLOW);
    put(canvas, fmt::format("P/T: {:.3f}/{:.3f}", v.figurer_timeexecuted, v.tracker_timeexecuted), 5, 30,
        COLOR::YELLOW);
    put(canvas, "PW: " + text_of(v.output_pipe_info), 5, 40, COLOR::YELLOW);
    put(canvas, resolution_label(v), 5, 50, COLOR::YELLOW);
    put(canvas,
        fmt::format("{}/{}={:.2f}%", v.current_vision_follow_count_fakeperson, v.current_vision_follow_count_person,
                    fakeperson_rate),
        5, 60, COLOR::YELLOW);
    put(canvas, fmt::format("{}:{}", v.FIGURER_name, v.previous_p_miss_count.value_or(-1)), 5, 70, COLOR::YELLOW);
    worker_block(canvas, v, 70);
  } else if (v.current_cart_mode == MODE::VISIONTAPE) {
    put(canvas, v.fps_label, 5, 10, COLOR::YELLOW);
    put(canvas, v.sysinfo_label, 5, 20, COLOR::YELLOW);
    if (v.waysider) put(canvas, fmt::format("FPS: {:.2f}", v.waysider_timeexecuted), 5, 30, COLOR::YELLOW);
    if (v.tape_more_debug) {
      // No position is given, so the worker keeps the window's place or finds a free one.
      if (!v.cartpose.empty()) slides.push_back({"cartposes", cartposes_image(v.cartpose), std::nullopt});
      const auto& s = v.current_cart_status;
      put(canvas, fmt::format("{}/{}/{}/{}", text_of(s[0]), text_of(s[1]), text_of(s[2]), text_of(s[3])), 5, 40,
          COLOR::YELLOW);
      if (v.inertor) {
        const auto& i = *v.inertor;
        put(canvas, fmt::format("{}/{}/{}/{}", text_of(i[0]), text_of(i[1]), text_of(i[2]), text_of(i[3])), 5, 50,
            COLOR::YELLOW);
      }
    }
    put(canvas, fmt::format("{}", v.current_cartroad_mode), 5, 60, COLOR::YELLOW);
    if (v.waysider && !v.ret_frame_outline.empty())
      slides.push_back({"outline", v.ret_frame_outline, std::pair{520, 30}});
  }
  // The slide's Mat shares its pixels with canvas, so drawing on canvas before the slide is handed
  // over changes the picture too.
  slides.push_back({"main", canvas, std::pair{0, 30}});
  return slides;
}

std::vector<SlideCommand> draw_display(cv::Mat& canvas, const DisplayPass& v) {
  auto first = draw_display_first_half(canvas, v);
  auto second = draw_display_second_half(canvas, v);
  first.insert(first.end(), std::make_move_iterator(second.begin()), std::make_move_iterator(second.end()));
  return first;
}

}  // namespace vision
