// Frame rates, the freeze tests and the camera stream's replacement, the system
// information, and the passes without a camera stream or without an image.

#include <opencv2/imgproc.hpp>
#include <sys/utsname.h>

#include "main_loop_util.hpp"
#include "vision/controller.hpp"

namespace vision {

namespace {

// Seconds a new camera stream may take before a freeze test can replace it again.
constexpr double kDefaultGraceSeconds = 5.0;

std::string clock_text(std::chrono::system_clock::time_point t) { return datetime_text(t, "%H:%M:%S.%f"); }

std::string node_name() {
  struct utsname u {};
  return ::uname(&u) == 0 ? std::string(u.nodename) : std::string();
}

// main_fps follows the pass rate: 0.8 of the old value, 0.2 of the new sample. An interval
// too short for the clock to see leaves the average as it was rather than failing the pass.
double smoothed_rate(double old_fps, double elapsed_seconds) {
  if (!(elapsed_seconds > 0)) return old_fps;
  return old_fps * 0.8 + (1.0 / elapsed_seconds) * 0.2;
}

void log_rate(spdlog::logger& logger, double main_fps, const std::string& text) {
  if (main_fps < 5)
    logger.warn("{}", text);
  else
    logger.info("{}", text);
}

}  // namespace

void Controller::frame_rates(Pass& pass) {
  const auto t = now();
  const double pass_seconds = loop::seconds(t - pass.t0);
  pass.main_fps = smoothed_rate(pass.main_fps, pass_seconds);
  pass.vs_fps = vs->get_fps();
  pass.vs_camera_fps = vs->get_camera_fps();
  if (!pass.image_captured_timestamp) throw std::runtime_error("the frame has no capture time");
  const auto wall = wall_now();
  pass.fps_label = fmt::format("({}){}/{:<.3f}, FPS: {:.2f}/{:.2f}/{:.2f}, DIFF: {}", loop::records_subfolder_text(*conf),
                               clock_text(wall), loop::seconds(wall - *pass.image_captured_timestamp), pass.main_fps,
                               pass.vs_camera_fps, pass.vs_fps, pass.image_frames_difference_measure_ratio);
  pass.fps_info = pass.fps_label;
  log_rate(*logger, pass.main_fps, pass.fps_info);

  const json& reset = key(loop::camera_entry(*section(*conf, "camera")), "reset");
  const double freezing_fps = number(key(reset, "freezing_FPS_timeout"), "freezing_FPS_timeout");
  // A pass longer than the camera may take for a frame means this loop itself was held up
  // (the whole process stopped, the machine swapping): the camera's rate then measures that
  // hold-up too, so the test waits one pass for a fresh reading instead of replacing a
  // working camera. Only one pass in a row is skipped, so slow passes still get tested.
  const bool held_up = freezing_fps > 0 && pass_seconds * freezing_fps > 1 && !pass.freeze_test_deferred;
  pass.freeze_test_deferred = held_up;
  if (!held_up && pass.vs_camera_fps < freezing_fps) {
    faulter.update_error_code(ERROR_BITPOS::IMAGE, true);
    if (loop::exactly_true(key(reset, "enable")) && camera_past_grace(pass)) {
      replace_camera();
      ++pass.freezing_FPS_timeout_count;
    }
  }

  pass.t0 = now();
  pass.t0_wall = wall_now();
  if (pass.image_captured_timestamp != previous_image_captured_timestamp)
    previous_image_captured_timestamp = pass.image_captured_timestamp;
  system_info(pass);
}

void Controller::system_info(Pass& pass) {
  const std::string cpu = present(cpu_temp, "cpu_temp")->get_result();
  pass.cpu_temperature = trunc_int(static_cast<double>(parse_int(cpu)) / 1000);
  pass.bpu0_ratio = present(bpu0_ratio, "bpu0_ratio")->get_result();
  pass.bpu1_ratio = present(bpu1_ratio, "bpu1_ratio")->get_result();
  pass.sysinfo_label = fmt::format("{}:{:d}:{}:{}", node_name(), pass.cpu_temperature, pass.bpu0_ratio, pass.bpu1_ratio);
}

bool Controller::camera_past_grace(const Pass&) {
  if (!vs || vs.get() != graced_camera_) return true;
  const json& reset = key(loop::camera_entry(*section(*conf, "camera")), "reset");
  const auto it = reset.find("grace_period");
  const double grace = it != reset.end() && it->is_number() ? it->get<double>() : kDefaultGraceSeconds;
  return loop::seconds(now() - graced_since_) >= grace;
}

void Controller::replace_camera(bool worker_ended) {
  const json& reset = key(loop::camera_entry(*section(*conf, "camera")), "reset");
  const double wait = number(key(reset, "stop_waiting_duration"), "stop_waiting_duration");
  if (worker_ended) {
    vs->stop_after_worker_end();
  } else {
    vs->stop();
    builder_.sleep(wait);
  }
  logger->info("[INFO] creating camera instance...");
  vs = start_camera();
}

void Controller::no_image(Pass& pass) {
  faulter.update_error_code(ERROR_BITPOS::IMAGE, true);
  // Until the camera delivers its first frame every pass lands here: a run is logged at its
  // first pass and then now and again with its count.
  if (const auto line = pass.no_image_passes.hit("no camera image!!!!"); !line.empty()) logger->error("{}", line);
  const json& reset = key(loop::camera_entry(*section(*conf, "camera")), "reset");
  if (!loop::exactly_true(key(reset, "enable"))) return;
  const double timeout = number(key(reset, "freezing_duration_timeout"), "freezing_duration_timeout");
  if (loop::seconds(now() - pass.t0) > timeout && camera_past_grace(pass)) {
    replace_camera();
    ++pass.freezing_duration_timeout_count;
    pass.t0 = now();
    pass.t0_wall = wall_now();
  }
}

void Controller::no_camera(Pass& pass) {
  pass.canvas = pass.main_window.clone();
  pass.main_fps = smoothed_rate(pass.main_fps, loop::seconds(now() - pass.t0));
  pass.fps_label = fmt::format("({}){}, FPS: {:.2f}", loop::records_subfolder_text(*conf), clock_text(wall_now()), pass.main_fps);
  pass.fps_info = pass.fps_label;
  log_rate(*logger, pass.main_fps, pass.fps_info);
  pass.t0 = now();
  pass.t0_wall = wall_now();
  system_info(pass);
  pass.dev_get_buf_timeout = present(dev_get_buf_timeout, "dev_get_buf_timeout")->get_result();
  if (!top_flag(*conf, "debug")) return;
  draw_no_camera(pass);
}

void Controller::draw_no_camera(Pass& pass) {
  cv::Mat& canvas = pass.canvas;
  const int w = canvas.cols, h = canvas.rows;
  auto color = [](COLOR c) { return bgr(c).as<cv::Scalar>(); };
  auto width_of = [](const std::string& text, int font, double scale, int thickness) {
    int baseline = 0;
    return cv::getTextSize(text, font, scale, thickness, &baseline);
  };
  constexpr int plain = cv::FONT_HERSHEY_PLAIN, simplex = cv::FONT_HERSHEY_SIMPLEX;

  std::size_t start = 0;
  for (int i = 0;; ++i) {
    const std::size_t end = pass.dev_get_buf_timeout.find('\n', start);
    const std::string line = pass.dev_get_buf_timeout.substr(start, end == std::string::npos ? end : end - start);
    cv::putText(canvas, line, {w - width_of(line, plain, 0.75, 1).width, 20 + 10 * i}, plain, 0.75, color(COLOR::RED), 1);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const std::string bits = faulter.str();
  cv::putText(canvas, bits, {w - width_of(bits, plain, 2, 2).width, h}, plain, 2,
              color(faulter.value() > 0 ? COLOR::RED : COLOR::GREEN), 2);
  const auto settings = section(*conf, "settings");
  const json& id_list = key(*section(*conf, "camera"), "id_list");
  const std::string version = fmt::format("({}){}", str_text(entry_of(id_list, key(*settings, "board_version"))),
                                          str_text(key(*settings, "version_detail")));
  cv::putText(canvas, version, {5, h}, plain, 0.75, color(COLOR::YELLOW), 1);
  cv::putText(canvas, pass.fps_label, {5, 10}, plain, 0.75, color(COLOR::YELLOW), 1);
  cv::putText(canvas, pass.sysinfo_label, {5, 20}, plain, 0.75, color(COLOR::YELLOW), 1);

  // A worker entry not published yet fails its row, and with it the rest of the drawing.
  auto entry = [](const parts::Gesture& g, const std::string& name) {
    auto v = g.status(name);
    if (!v) throw std::runtime_error(fmt::format("'NoneType' object is not subscriptable ({})", name));
    return str_text(*v);
  };
  if (dimwinker) {
    const auto dim = section(*conf, "dim_wink");
    const std::pair<const char*, const char*> rows[] = {
        {"dark_bright_counter", "COUNT:  {}"}, {"dark", "DUSKY:  {}"}, {"bright", "LIGHT:  {}"}, {"blurry", "BLURRY: {}"}};
    int y = h - 60;
    for (const auto& [name, text] : rows) {
      const std::string value = entry(*dimwinker, key(key(*dim, name), "name").get<std::string>());
      cv::putText(canvas, fmt::format(fmt::runtime(text), value), {5, y}, plain, 0.75, color(COLOR::GREEN), 1);
      y += 10;
    }
  }
  if (finger) {
    const std::string value = entry(*finger, key(key(*section(*conf, "finger"), "hand"), "name").get<std::string>());
    cv::putText(canvas, fmt::format("HAND:  {}", value), {5, h - 20}, plain, 1, color(COLOR::GREEN), 1);
  }
  const auto novs = width_of("NOVS", simplex, 1, 3);
  cv::putText(canvas, "NOVS", {static_cast<int>((w - novs.width) / 2), static_cast<int>((h + novs.height) / 2)}, simplex, 1,
              color(COLOR::RED), 3);
  present(exhibitor, "exhibitor")->put_slide("main", canvas.clone(), std::make_pair(0, 30));
}

}  // namespace vision
