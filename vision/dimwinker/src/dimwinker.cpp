/*
 * Hands its name and arguments to GestureFrontEnd; start launches no worker of its own.
 */
#include "vision/dimwinker.hpp"

#include <utility>

namespace vision {

Dimwinker::Dimwinker(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, std::int64_t cart_mode,
                     std::optional<std::string> pause_status, ModeCallback callback)
    : GestureFrontEnd("Dimwinker", std::move(logger), std::move(conf), cart_mode, pause_status,
                      std::move(callback)) {}

std::shared_ptr<Dimwinker> Dimwinker::start() {
  mark_started();
  // Throws std::bad_weak_ptr if no shared_ptr owns the object, after mark_started has run.
  return shared_from_this();
}

}  // namespace vision
