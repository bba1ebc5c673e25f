#pragma once
// The sliding window of the on-board camera stream: where the window view starts, and how
// it follows the followed person sideways, one table step per call, inside the frame.

#include "vision/forms.hpp"

#include <spdlog/logger.h>

#include <utility>

namespace vision::boardcam {

using LeftTop = std::pair<int, int>;

// The window is on only when "sliding_window.enable" is the boolean true.
bool sliding_window_enabled(const json& self_conf);

// Initial corner: centred sideways, touching the bottom edge; (0, 0) when the window is off.
LeftTop initial_lefttop(const json& self_conf, const json& resize_resolution, const json& window_resolution);

// One move from `current`; logs the four debug lines. Throws (nothing changes) for a missing
// key, an empty step table or a window narrower than two pixels per table entry.
LeftTop slide(const LeftTop& current, const json& x_delta, int y_delta, const json& self_conf,
              const json& resize_resolution, const json& window_resolution, spdlog::logger& logger);

}  // namespace vision::boardcam
