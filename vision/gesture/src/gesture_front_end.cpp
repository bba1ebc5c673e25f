/*
 * Narrows the cart mode and pause status to their shared forms and keeps them in atomics. The
 * constructor and the update methods use the same two converters, which throw before anything is
 * stored, so a refused value leaves the old one in place. Starting and stopping only log and set
 * flags.
 */
#include "vision/gesture_front_end.hpp"

#include "vision/enums.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <limits>
#include <utility>

namespace vision {

std::int32_t shared_cart_mode(std::int64_t cart_mode) {
  // Compared in 64 bits before the cast, so 2147483648 throws instead of wrapping to a negative
  // mode.
  if (cart_mode < std::numeric_limits<std::int32_t>::min() || cart_mode > std::numeric_limits<std::int32_t>::max())
    throw OverflowError(fmt::format("cart mode {} does not fit the shared 32-bit integer", cart_mode));
  return static_cast<std::int32_t>(cart_mode);
}

char shared_pause_status(const std::optional<std::string>& pause_status) {
  if (!pause_status) return pause_char(CART_STATUS_PAUSE::DEFAULT);
  if (pause_status->size() != 1)
    throw ValueError("pause status " + quoted_text(*pause_status) + " is not one character");
  return pause_status->front();
}

// The converters run in the initialiser list, so a refused value throws before the __init__ line
// is logged.
GestureFrontEnd::GestureFrontEnd(std::string class_name, std::shared_ptr<spdlog::logger> logger_,
                                 std::shared_ptr<Conf> conf_, std::int64_t cart_mode,
                                 const std::optional<std::string>& pause_status, ModeCallback callback)
    : logger(std::move(logger_)),
      conf(std::move(conf_)),
      class_name_(std::move(class_name)),
      callback_(std::move(callback)),
      cart_mode_(shared_cart_mode(cart_mode)),
      pause_status_(shared_pause_status(pause_status)) {
  logger->info("{}[{}] __init__", class_name_, ::getpid());
}

void GestureFrontEnd::update_cart_mode(std::int64_t cart_mode) {
  const std::int32_t v = shared_cart_mode(cart_mode);
  if (cart_mode_.load() != v) cart_mode_.store(v);
}

void GestureFrontEnd::update_pause_status(const std::optional<std::string>& pause_status) {
  const char c = shared_pause_status(pause_status);
  if (pause_status_.load() != c) pause_status_.store(c);
}

void GestureFrontEnd::mark_started() {
  logger->info("{}[{}] start", class_name_, ::getpid());
  started_ = true;
}

void GestureFrontEnd::stop() {
  logger->info("{}[{}] stop", class_name_, ::getpid());
  stopped_ = true;
  logger->info("{}[{}] stop-e", class_name_, ::getpid());
}

}  // namespace vision
