/*
 * Places a crop window inside the resized frame and moves it in steps picked from a table. The
 * starting corner is centred horizontally and sits at the bottom edge; each slide takes the
 * current corner and returns the next, keeping no state between calls.
 */
#include "vision/boardcam_window.hpp"

#include <fmt/format.h>

#include <cmath>
#include <vector>

namespace vision::boardcam {

bool sliding_window_enabled(const json& self_conf) {
  const json& enable = self_conf.at("sliding_window").at("enable");
  // Only a JSON true switches it on; a 1 or a "true" string leaves it off.
  return enable.is_boolean() && enable.get<bool>();
}

LeftTop initial_lefttop(const json& self_conf, const json& resize_resolution, const json& window_resolution) {
  if (!sliding_window_enabled(self_conf)) return {0, 0};
  const double rw = resize_resolution.at(0).get<double>();
  const double rh = resize_resolution.at(1).get<double>();
  const double ww = window_resolution.at(0).get<double>();
  const double wh = window_resolution.at(1).get<double>();
  // A 160x120 frame with an 80x60 window starts at (40, 60).
  return {trunc_int32((rw - ww) / 2.0), trunc_int32(rh - wh)};
}

LeftTop slide(const LeftTop& current, const json& x_delta, int y_delta, const json& self_conf,
              const json& resize_resolution, const json& window_resolution, spdlog::logger& logger) {
  logger.debug("->({}, {})", repr(x_delta), y_delta);
  if (!x_delta.is_number()) throw ValueError("x_delta must be a number, not " + repr(x_delta));
  const double xd = x_delta.get<double>();
  // With sliding disabled, the corner is returned as it came, without clamping.
  LeftTop next = current;
  const json& sw = self_conf.at("sliding_window");
  const json& enable = sw.at("enable");
  if (enable.is_boolean() && enable.get<bool>()) {
    const auto table = sw.at("sliding_window_horizontal_moving_shift_scales").get<std::vector<int>>();
    const int W = window_resolution.at(0).get<int>();
    const int H = window_resolution.at(1).get<int>();
    const int RW = resize_resolution.at(0).get<int>();
    const int RH = resize_resolution.at(1).get<int>();
    const auto N = static_cast<std::int64_t>(table.size());
    // Width of one step of |x_delta|: half the window shared among the table entries, so width 80
    // and two entries give 20.
    const std::int64_t B = floor_div(floor_div(W, 2), N);
    auto i = static_cast<std::int64_t>(std::floor(checked_div(std::fabs(xd), static_cast<double>(B))));
    // Large deltas use the last entry. With table {2, 4}, -100 gives index 5, cut to 1, hence a
    // shift of -4.
    if (i >= N) i = N - 1;
    if (i < 0) i = 0;
    const int s = table[static_cast<std::size_t>(i)];
    logger.debug("{}: {}/{}/{}", repr(table), repr(x_delta), i, s);
    // A zero delta stays put even if the first entry is not zero.
    const int dx = xd < 0 ? -s : (xd > 0 ? s : 0);
    logger.debug("->({}, {})", dx, y_delta);
    int x = current.first + dx;
    int y = current.second + y_delta;
    // Keeps the window within the frame: x stays between 0 and 80 for width 80 in 160. y_delta is
    // applied in pixels, without the table.
    if (x < 0)
      x = 0;
    else if (x > RW - W)
      x = RW - W;
    if (y < 0)
      y = 0;
    else if (y > RH - H)
      y = RH - H;
    next = {x, y};
  }
  logger.debug("<-({}, {})", next.first, next.second);
  return next;
}

}  // namespace vision::boardcam
