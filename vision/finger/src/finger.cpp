/*
 * Passes its arguments on to GestureFrontEnd and adds only start(), which marks the start before
 * handing back a shared_ptr that co-owns the object.
 */
#include "vision/finger.hpp"

#include <utility>

namespace vision {

Finger::Finger(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, std::int64_t cart_mode,
               std::optional<std::string> pause_status, ModeCallback callback)
    : GestureFrontEnd("Finger", std::move(logger), std::move(conf), cart_mode, pause_status, std::move(callback)) {}

std::shared_ptr<Finger> Finger::start() {
  mark_started();
  return shared_from_this();
}

}  // namespace vision
