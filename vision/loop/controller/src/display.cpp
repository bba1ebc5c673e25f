// The on-screen display of a pass with a frame: the two halves drawn onto the pass's canvas
// (vision/display), and the windows they hand back shown through the display front end.

#include "vision/controller.hpp"
#include "vision/boardcam.hpp"
#include "vision/exhibitor/overlay.hpp"

#include "controller_util.hpp"
#include "main_loop_util.hpp"
#include "mode_branches.hpp"

namespace vision {

namespace {

std::optional<json> entry_of(const parts::Gesture& g, const json& section, std::initializer_list<const char*> path) {
  const json* at = &section;
  for (const char* k : path) at = &at->at(k);
  return g.status(at->get<std::string>());
}

}  // namespace

DisplayPass Controller::display_values(const Pass& pass) const {
  DisplayPass v;
  const auto debug = conf->get("debug");
  v.debug = debug && truthy(*debug);
  if (!v.debug) return v;
  const auto more = conf->get("tape_more_debug");
  v.tape_more_debug = more && more->is_boolean() && more->get<bool>();
  // A board version the camera table does not hold, or a missing version detail, ends the
  // drawing here, as it does on the no-camera screen.
  const auto settings = section(*conf, "settings");
  v.camera_id = entry_of(key(*section(*conf, "camera"), "id_list"), key(*settings, "board_version"));
  v.version_detail = key(*settings, "version_detail");

  v.dev_get_buf_timeout = pass.dev_get_buf_timeout.empty() ? "0" : pass.dev_get_buf_timeout;
  v.fps_label = pass.fps_label;
  v.sysinfo_label = pass.sysinfo_label;
  if (pass.image_resized_resolution.is_array())
    for (const auto& n : pass.image_resized_resolution) v.image_resized_resolution.push_back(n.get<std::int64_t>());
  v.image_resized_sliding_window_lefttop = pass.image_resized_sliding_window_lefttop;
  v.freezing_FPS_timeout_count = pass.freezing_FPS_timeout_count;
  v.freezing_duration_timeout_count = pass.freezing_duration_timeout_count;
  v.figurer_timeexecuted = pass.figurer_timeexecuted;
  v.tracker_timeexecuted = pass.tracker_timeexecuted;
  v.waysider_timeexecuted = pass.waysider_timeexecuted;
  v.output_pipe_info = pass.output_pipe_info;
  if (pass.ret_frame_outline) v.ret_frame_outline = *pass.ret_frame_outline;

  v.current_cart_mode = enum_from_value<MODE>(current_cart_mode.load()).value_or(MODE::NONE);
  v.current_cartroad_mode = enum_from_text<MODE>(current_cartroad_mode).value_or(MODE::NONE);
  v.faulter = faulter.str();
  v.faulter_value = faulter.value();
  if (dimwinker) {
    const json& dw = *section(*conf, "dim_wink");
    v.dimwinker = DimwinkerEntries{entry_of(*dimwinker, dw, {"dark_bright_counter", "name"}),
                                   entry_of(*dimwinker, dw, {"dark", "name"}),
                                   entry_of(*dimwinker, dw, {"bright", "name"}),
                                   entry_of(*dimwinker, dw, {"blurry", "name"})};
  }
  if (finger) v.finger = FingerEntries{entry_of(*finger, *section(*conf, "finger"), {"hand", "name"})};
  if (vs)
    if (const auto cam = vs->board()) v.vs_id = cam->id;
  v.current_vision_follow_count_person = current_vision_follow_count_person;
  v.current_vision_follow_count_fakeperson = current_vision_follow_count_fakeperson;
  if (FIGURER) v.FIGURER_name = FIGURER->name;
  if (previous_p) v.previous_p_miss_count = previous_p->miss_count;
  v.waysider = waysider != nullptr;
  v.cartpose = modes_->route().cartpose();
  if (current_cart_status) {
    const auto& s = *current_cart_status;
    v.current_cart_status = {s[CART_STATUS::CARTSTATE], s[CART_STATUS::PAUSE], s[CART_STATUS::ODO],
                             s[CART_STATUS::STATIONCHK]};
  }
  if (inertor)
    v.inertor = std::array<std::optional<std::string>, 4>{inertor->get(IMU_STATUS::TEMP), inertor->get(IMU_STATUS::ROLL),
                                                          inertor->get(IMU_STATUS::PITCH), inertor->get(IMU_STATUS::YAW)};
  return v;
}

void Controller::show_slides(const std::vector<SlideCommand>& slides) {
  if (!exhibitor) return;
  for (const auto& s : slides) exhibitor->put_slide(s.win_title, s.image, s.win_position);
}

void Controller::hold_drawing(Pass& pass, const cv::Mat& plain) {
  const bool drawn = pass.canvas.data != plain.data;
  if (!top_flag(*conf, "debug")) {
    pass.held_drawing.release();
    return;
  }
  const std::int64_t mode = current_cart_mode.load();
  if (drawn) {
    pass.held_drawing = pass.canvas.clone();
    pass.held_drawing_stamp = pass.image_captured_timestamp;
    pass.held_drawing_mode = mode;
    return;
  }
  // A pass without a drawing of its own: the same frame again (the branch had nothing new
  // to find) shows the drawing made of it; a new frame shows as it is.
  const bool same = !pass.held_drawing.empty() && pass.image_captured_timestamp &&
                    pass.held_drawing_stamp == pass.image_captured_timestamp && pass.held_drawing_mode == mode &&
                    pass.held_drawing.size() == pass.canvas.size() && pass.held_drawing.type() == pass.canvas.type();
  if (same)
    pass.canvas = pass.held_drawing.clone();
  else
    pass.held_drawing.release();
}

void Controller::display_first_half(Pass& pass) {
  // Read in every pass that gets here, whether the display is on or not.
  pass.dev_get_buf_timeout = present(dev_get_buf_timeout, "dev_get_buf_timeout")->get_result();
  const DisplayPass v = display_values(pass);
  if (!v.debug || pass.canvas.empty()) return;
  show_slides(draw_display_first_half(pass.canvas, v));
}

void Controller::display_second_half(Pass& pass) {
  const DisplayPass v = display_values(pass);
  if (v.debug && !pass.canvas.empty()) show_slides(draw_display_second_half(pass.canvas, v));
  log_system_information(pass);
}

// The system-information line at its configured period, with the display on or off. A
// missing or non-number period fails the pass's frame part (after the drawing).
void Controller::log_system_information(const Pass& pass) {
  const auto period = conf->get("max_seconds_since_temperature_update");
  if (!period || !period->is_number())
    throw ValueError(fmt::format("max_seconds_since_temperature_update is {}, not a number of seconds",
                                 period ? repr(*period) : std::string("missing")));
  const double seconds = period->get<double>();
  if (!(seconds > 0)) return;
  if (!(loop::seconds(now() - time_since_update_temperature_update) > seconds)) return;
  logger->info("{}", pass.sysinfo_label);
  time_since_update_temperature_update = now();
}

}  // namespace vision
