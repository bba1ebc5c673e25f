#include "vision/gesture_front_end.hpp"

#include "vision/enums.hpp"

#include <fmt/format.h>

#include <limits>

namespace vision {

std::int32_t shared_cart_mode(std::int64_t cart_mode) {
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

}  // namespace vision
