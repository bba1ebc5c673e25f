// Workers that died. The child reaper collects a worker the moment it ends; its front end
// logs an end no stop asked for and counts as down from then on. Here, on the controller
// thread at the start of each pass, the role's fault bit is set while it is down, and the
// front end is built and started again through the set-up's own code after a back-off
// (1 s, doubling to 30 s; back to 1 s after a worker that had lived a minute), so a worker
// that dies at once does not spin. The dead front end is dropped: its worker is reaped
// already, and its destructor ends its reader thread and frees its blocks.
//
// The camera stream is replaced at once when its capture worker dies (through the stream
// replacement the freeze test uses, when replacement is enabled), not after the freeze test
// has seen the frames stop: until then every pass finds the last frame again. The dead
// worker holds the camera no longer, so the replacement waits neither for the old stream's
// stop nor the configured pause. A new stream whose worker dies young again backs off as
// the others do (1 s, doubling).

#include <algorithm>

#include "controller_util.hpp"
#include "main_loop_util.hpp"
#include "vision/controller.hpp"

namespace vision {

namespace {
constexpr double kFirstBackoff = 1.0;
constexpr double kMaxBackoff = 30.0;
constexpr double kLivedLongSeconds = 60.0;
}  // namespace

void Controller::supervise_workers() {
  struct Role {
    const char* name;
    const void* component;
    bool down;
    std::optional<ERROR_BITPOS> bit;
    std::function<void()> replace;  // empty: not replaced
    double first_backoff = kFirstBackoff;  // seconds after a first death, or one after a long life
  };
  auto down = [](const auto& c) { return c && c->worker_down(); };
  auto gesture_again = [this](const char* section_name, const char* name, const GestureFactory& make) {
    auto g = make_gesture(section_name, name, make);
    // The new worker gets the pause status the old one last had.
    const auto pause = current_cart_status ? (*current_cart_status)[CART_STATUS::PAUSE] : std::nullopt;
    if (g && pause) g->update_pause_status(pause);
    return g;
  };
  // The camera stream is replaced only where the freeze test may replace it.
  std::function<void()> replace_stream;
  if (down(vs)) {
    try {
      if (loop::exactly_true(key(key(loop::camera_entry(*section(*conf, "camera")), "reset"), "enable")))
        replace_stream = [this] { replace_camera(true); };
    } catch (const std::exception& e) {
      log_error(e);
    }
  }
  const Role roles[] = {
      {"vs", vs.get(), down(vs), ERROR_BITPOS::CAMERA, replace_stream, 0.0},
      {"dimwinker", dimwinker.get(), down(dimwinker), ERROR_BITPOS::DIMWINKERNOTREADY,
       [&] { dimwinker = gesture_again("dim_wink", "dimwinker", builder_.dimwinker); }},
      {"finger", finger.get(), down(finger), ERROR_BITPOS::FINGERNOTREADY,
       [&] { finger = gesture_again("finger", "finger", builder_.finger); }},
      {"inertor", inertor.get(), down(inertor), std::nullopt, [this] { inertor = make_inertor(); }},
      {"input_pipes_procstream", input_pipes_procstream.get(), down(input_pipes_procstream), std::nullopt,
       [this] { input_pipes_procstream = make_feed(); }},
      {"exhibitor", exhibitor.get(), down(exhibitor), std::nullopt, [this] {
         exhibitor = make_display();
         name_windows();
       }},
      {"cpu_temp", cpu_temp.get(), down(cpu_temp), std::nullopt,
       [this] { cpu_temp = make_runner(kCpuTempCommand, "cpu_temp"); }},
      {"bpu0_ratio", bpu0_ratio.get(), down(bpu0_ratio), std::nullopt,
       [this] { bpu0_ratio = make_runner(kBpu0Command, "bpu0_ratio"); }},
      {"bpu1_ratio", bpu1_ratio.get(), down(bpu1_ratio), std::nullopt,
       [this] { bpu1_ratio = make_runner(kBpu1Command, "bpu1_ratio"); }},
      {"dev_get_buf_timeout", dev_get_buf_timeout.get(), down(dev_get_buf_timeout), std::nullopt,
       [this] { dev_get_buf_timeout = make_runner(kBufTimeoutCommand, "dev_get_buf_timeout"); }},
  };
  for (const auto& role : roles) {
    if (!role.down) continue;
    try {
      if (role.bit) faulter.update_error_code(*role.bit, true);
      if (!role.replace) continue;
      Restart& r = restarts_[role.name];
      const auto t = now();
      auto back_off = [&](double seconds) {
        r.backoff = seconds;
        r.due = t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        if (seconds > 0)
          logger->warn("{} is down: restarting it in {} s", role.name, real_text(seconds));
        else
          logger->warn("{} is down: restarting it now", role.name);
      };
      if (r.down != role.component) {  // this death is new
        r.down = role.component;
        const bool lived_long = !r.died || loop::seconds(t - r.started) >= kLivedLongSeconds;
        r.died = true;
        back_off(lived_long ? role.first_backoff : std::min(std::max(r.backoff * 2, kFirstBackoff), kMaxBackoff));
        if (r.backoff > 0) continue;
      }
      if (t < r.due) continue;
      try {
        role.replace();
        // Up again: as after the set-up, the pass's own checks (readiness) take the bit on.
        if (role.bit) faulter.update_error_code(*role.bit, false);
        r.down = nullptr;
        r.started = t;
        logger->info("{} restarted", role.name);
      } catch (const std::exception& e) {
        logger->error("{} could not be restarted: {}", role.name, conf->explain(e));
        back_off(std::min(r.backoff * 2, kMaxBackoff));
      }
    } catch (const std::exception& e) {
      log_error(e);
    }
  }
}

}  // namespace vision
