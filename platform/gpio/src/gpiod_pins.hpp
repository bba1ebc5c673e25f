#pragma once
// The libgpiod backend, present only in builds that found libgpiod.

#include <map>
#include <memory>
#include <string>

#include "platform/gpio/pins.hpp"

namespace platform::gpio::detail {

#ifdef PLATFORM_GPIO_HAVE_GPIOD
inline constexpr bool kHaveGpiod = true;
#else
inline constexpr bool kHaveGpiod = false;
#endif

std::unique_ptr<Pins> make_gpiod_pins(const std::string& chip, const std::map<int, unsigned>& lines,
                                      const std::string& consumer);

}  // namespace platform::gpio::detail
