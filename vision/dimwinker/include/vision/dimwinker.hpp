#pragma once
// The cover-the-lens front end. No cover-the-lens worker yet: the front end keeps the values
// it would share with its worker and sends no commands.

#include "vision/gesture_front_end.hpp"

#include <memory>

namespace vision {

class Dimwinker : public GestureFrontEnd, public std::enable_shared_from_this<Dimwinker> {
 public:
  // Logs "{}[{}] __init__" (class name, process id). Starts nothing.
  Dimwinker(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, std::int64_t cart_mode,
            std::optional<std::string> pause_status, ModeCallback callback);

  // Logs "{}[{}] start" and returns the front end itself (it must be owned by a shared_ptr).
  std::shared_ptr<Dimwinker> start();
};

}  // namespace vision
