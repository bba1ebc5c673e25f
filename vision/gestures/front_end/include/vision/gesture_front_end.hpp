#pragma once
// What the two gesture front ends (Dimwinker, Finger) have in common: the rules of the cart
// mode and the pause status they share with their worker, and the callback for the mode
// commands the worker sends.

#include "vision/forms.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vision {

// Called with [PROCESS_CMD::CALLBACK as integer, command text] for each mode command that a
// gesture worker sends.
using ModeCallback = std::function<void(const json& event)>;

// The cart mode as the shared 32-bit signed integer holds it; a value it cannot hold throws
// OverflowError.
std::int32_t shared_cart_mode(std::int64_t cart_mode);

// The pause status as the shared one-character value holds it: nothing gives
// CART_STATUS_PAUSE::DEFAULT; a text that is not exactly one character (one byte) throws
// ValueError.
char shared_pause_status(const std::optional<std::string>& pause_status);

}  // namespace vision
