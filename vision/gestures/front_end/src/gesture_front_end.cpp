/*
 * Checks the cart mode and the pause status before they reach the cells shared with a worker, and
 * translates between OpenCV depths and the element type names used to announce a frame, throwing
 * on anything it cannot represent.
 */
#include "vision/gesture_front_end.hpp"

#include "vision/enums.hpp"

#include <fmt/format.h>
#include <opencv2/core/hal/interface.h>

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

std::string element_type_name(int depth) {
  switch (depth) {
    case CV_8U: return "uint8";
    case CV_8S: return "int8";
    case CV_16U: return "uint16";
    case CV_16S: return "int16";
    case CV_32S: return "int32";
    case CV_32F: return "float32";
    case CV_64F: return "float64";
    default: throw ValueError(fmt::format("no element type for image depth {}", depth));
  }
}

// Tries each supported depth through element_type_name, so both directions rest on one table and
// cannot drift apart. A name that is not a string becomes empty text, which equals no type name
// and ends in the throw.
int element_type_depth(const json& name) {
  const std::string t = name.is_string() ? name.get<std::string>() : "";
  for (int d : {CV_8U, CV_8S, CV_16U, CV_16S, CV_32S, CV_32F, CV_64F})
    if (element_type_name(d) == t) return d;
  throw ValueError("unsupported element type " + repr(name));
}

}  // namespace vision
