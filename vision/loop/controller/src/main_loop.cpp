// The main loop: start-up, one pass (input, frame part with the gesture feed and the mode
// dispatch, fault report, pacing) and the shutdown.

#include <sched.h>
#include <unistd.h>

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <set>

#include "main_loop_util.hpp"
#include "mode_branches.hpp"
#include "vision/calibration_pass.hpp"
#include "vision/controller.hpp"
#include "protocol/fifo_messages.hpp"
#include "vision/util.hpp"

namespace vision {

namespace {

// Used when a pacing or report setting is missing or no number (reported once).
constexpr double kDefaultDelay = 0.1;
constexpr double kDefaultReportPeriod = 1.0;

// The pacing table: the first row whose modes hold names the delay of the pass.
struct DelayRow {
  const char* name;
  std::initializer_list<MODE> modes;
};
const DelayRow kDelayRows[] = {
    {"person", {MODE::VISIONFOLLOW, MODE::VISIONMARCH}},
    {"tape", {MODE::VISIONTAPE}},
    {"tape_calibration",
     {MODE::TAPECALIBRATION_PROJECTION, MODE::TAPECALIBRATION_DISTANCE_VERTICAL,
      MODE::TAPECALIBRATION_DISTANCE_HORIZONTAL}},
    {"person_calibration", {MODE::PERSONCALIBRATION}},
    {"motor_release", {MODE::MOTORRELEASE}},
    {"standby", {MODE::STANDBY}},
};

}  // namespace

void Controller::_update() {
  _initialize();
  Pass pass;
  loop_start(pass);
  while (!stopped.load()) cycle(pass);
  loop_shutdown(pass);
}

void Controller::loop_start(Pass& pass) {
  pass.t0 = now();
  pass.t0_wall = wall_now();
  logger->info("[INFO] {} controller startup...", datetime_text(pass.t0_wall));
  const pid_t pid = ::getpid();
  logger->info("{}[{}] run", "Controller", pid);
  // Process tuning: a value of the wrong kind is reported and left out, never ends the loop.
  try {
    pool_threads();
  } catch (const std::exception& e) {
    log_error(e);
  }
  try {
    if (auto affinity = conf->get("affinity")) util::set_affinity(pid, affinity->get<std::vector<int>>());
    if (auto niceness = conf->get("niceness")) util::set_niceness(pid, niceness->get<int>());
    const auto oom_adj = conf->get("oom_adj");
    const auto oom_score_adj = conf->get("oom_score_adj");
    if (oom_adj && oom_score_adj) {
      const auto current = util::read_oom_score(pid, logger);
      if (!current || json(*current) != *oom_score_adj) util::change_oom_score(pid, *oom_adj, *oom_score_adj, logger);
    }
  } catch (const std::exception& e) {
    log_error(e);
  }

  pass.main_fps = 0;
  const auto [w, h] = loop::int_pair(camera_window_resolution);
  pass.main_window = cv::Mat::zeros(h, w, CV_8UC3);
  pass.force_process_with_latest_camera_image_retrieval_null_count = 0;
  pass.freezing_FPS_timeout_count = 0;
  pass.freezing_duration_timeout_count = 0;
  previous_image_captured_timestamp.reset();

  // The pacing and report settings lie outside the pass's guards: check them once here, so
  // a bad value is reported now and a safe default used in every pass.
  reported_settings_.clear();
  const auto period = conf->get("max_seconds_since_vision_error_update");
  seconds_setting(period.get(), "max_seconds_since_vision_error_update", kDefaultReportPeriod);
  const auto delays = conf->get("main_loop_delay_seconds");
  auto check = [&](const std::string& name) {
    const json* v = delays && delays->is_object() && delays->contains(name) ? &delays->at(name) : nullptr;
    seconds_setting(v, "main_loop_delay_seconds." + name, kDefaultDelay);
  };
  check("none");
  for (const auto& row : kDelayRows) check(row.name);
}

void Controller::pool_threads() {
  // OpenCV's pool starts one thread per core of the machine, each with buffers of its own;
  // the vision service gets the cores its configuration lists (those of them this process
  // may run on), or else those it was started on.
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return;
  int cores = CPU_COUNT(&mask);
  const auto affinity = conf->get("affinity");
  if (affinity && affinity->is_array() && !affinity->empty()) {
    std::set<int> listed;
    for (const auto& c : *affinity) {
      if (!c.is_number_integer()) continue;
      const std::int64_t cpu = c.get<std::int64_t>();
      if (cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(static_cast<int>(cpu), &mask)) listed.insert(static_cast<int>(cpu));
    }
    if (!listed.empty()) cores = static_cast<int>(listed.size());
  }
  cv::setNumThreads(std::max(1, cores));
  logger->info("OpenCV threads: {}", cv::getNumThreads());
}

void Controller::cycle(Pass& pass) {
  running = true;
  supervise_workers();
  try {
    read_input_pipe_data();
    logger->debug("[{}]-{}", current_cart_mode.load(), current_cart_status ? current_cart_status->str() : std::string(kNone));
  } catch (const std::exception& e) {
    log_error(e);
  }
  try {
    frame_part(pass);
  } catch (const std::exception& e) {
    log_error(e);
  }
  fault_report();
  // The pause ends early when the camera delivers the next frame, so passes follow the
  // camera instead of finding the frame they just handled again; the pause stays the
  // longest wait, for a camera that stalls (and the whole pause without one).
  const double delay = pacing_delay();
  if (vs && vs->waits_for_frames())
    vs->wait_for_frame(pass.image_captured_timestamp, delay);
  else
    builder_.sleep(delay);
}

void Controller::loop_shutdown(Pass& pass) {
  _finalize();
  running = false;
  logger->info("[INFO] {} controller fullstop...", datetime_text(pass.t0_wall));
}

void Controller::frame_part(Pass& pass) {
  if (!vs) {
    no_camera(pass);
    return;
  }
  auto frame = vs->read();
  pass.image_resized = std::move(frame.image_resized);
  pass.window_frame = std::move(frame.window_frame);
  pass.image_resized_resolution = std::move(frame.image_resized_resolution);
  pass.image_resized_sliding_window_lefttop = frame.image_resized_sliding_window_lefttop;
  pass.image_captured_timestamp = frame.image_captured_timestamp;
  pass.image_frames_difference_measure_ratio = frame.image_frames_difference_measure_ratio;
  if (!pass.image_resized) {
    no_image(pass);
    return;
  }
  pass.no_image_passes.clear();
  if (pass.image_captured_timestamp) logger->info("image: {}", datetime_text(*pass.image_captured_timestamp));
  if (!pass.window_frame) return;

  pass.output_pipe_info.reset();
  pass.figurer_timeexecuted = pass.tracker_timeexecuted = pass.waysider_timeexecuted = 0;
  pass.canvas = pass.window_frame->clone();
  // Shares the plain canvas's pixels, so a branch that draws a picture of its own gets a
  // buffer of its own and the display step can tell the two apart.
  const cv::Mat plain = pass.canvas;
  pass.frame_resized = pass.image_resized->clone();
  pass.frame_window = pass.window_frame->clone();

  feed_gestures(pass);
  modes_->run(pass);
  hold_drawing(pass, plain);
  frame_rates(pass);
  display_first_half(pass);
  display_second_half(pass);
}

void Controller::feed_gestures(Pass& pass) {
  struct Worker {
    const std::shared_ptr<parts::Gesture>& front_end;
    ERROR_BITPOS bit;
    const char* key;
    const cv::Mat& image;
  };
  const Worker workers[] = {
      {dimwinker, ERROR_BITPOS::DIMWINKERNOTREADY, "dim_wink", pass.frame_resized},
      {finger, ERROR_BITPOS::FINGERNOTREADY, "finger", pass.frame_window},
  };
  for (const auto& w : workers) {
    if (!w.front_end) continue;
    if (w.front_end->is_ready()) {
      faulter.update_error_code(w.bit, false);
      if (counts_as_new_frame(*conf, w.key, pass.image_captured_timestamp, previous_image_captured_timestamp))
        w.front_end->put_photo(w.image);
    } else {
      faulter.update_error_code(w.bit, true);
    }
  }
}

// ---- fault report and pacing ----------------------------------------------------------------

double Controller::seconds_setting(const json* value, const std::string& name, double fallback) {
  const bool delay = name.rfind("main_loop_delay_seconds.", 0) == 0;
  if (value && value->is_number()) {
    const double v = value->get<double>();
    // A pause cannot be negative; a report period of 0 or less switches the report off.
    if (std::isfinite(v) && (!delay || v >= 0)) return v;
  }
  if (reported_settings_.insert(name).second && logger)
    logger->error("{} is {}, not a number of seconds: using {}", name, value ? repr(*value) : std::string("missing"),
                  real_text(fallback));
  return fallback;
}

void Controller::fault_report() {
  const auto v = conf->get("max_seconds_since_vision_error_update");
  const double period = seconds_setting(v.get(), "max_seconds_since_vision_error_update", kDefaultReportPeriod);
  if (!(period > 0)) return;
  if (!(loop::seconds(now() - time_since_update_vision_error_update) > period)) return;
  try {
    const auto out = output_pipe("vision");
    if (out && *out) out->write(protocol::build_fault_report(faulter.value(), Faulter::kEnd));
  } catch (const std::exception& e) {
    log_error(e);
  }
  time_since_update_vision_error_update = now();
}

double Controller::pacing_delay() {
  const auto delays = conf->get("main_loop_delay_seconds");
  auto lookup = [&](const std::string& name) {
    const json* v = delays && delays->is_object() && delays->contains(name) ? &delays->at(name) : nullptr;
    return seconds_setting(v, "main_loop_delay_seconds." + name, kDefaultDelay);
  };
  double delay = lookup("none");
  const std::int64_t m = current_cart_mode.load();
  for (const auto& row : kDelayRows)
    for (MODE mode : row.modes)
      if (m == mode_value(mode)) return lookup(row.name);
  return delay;
}

}  // namespace vision
