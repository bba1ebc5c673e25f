#pragma once
// The hand-gesture front end. No hand-gesture worker yet: the front end keeps the values it
// would share with its worker and sends no commands.

#include "vision/gesture_front_end.hpp"

#include <opencv2/core/types.hpp>

#include <memory>
#include <optional>

namespace vision {

class Finger : public GestureFrontEnd, public std::enable_shared_from_this<Finger> {
 public:
  // Logs "{}[{}] __init__" (class name, process id). Starts nothing.
  Finger(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, std::int64_t cart_mode,
         std::optional<std::string> pause_status, ModeCallback callback);

  // Logs "{}[{}] start" and returns the front end itself (it must be owned by a shared_ptr).
  std::shared_ptr<Finger> start();

  // The followed person's box, which the worker will read; set by the main loop's thread only.
  std::optional<cv::Rect> person_box;
};

}  // namespace vision
