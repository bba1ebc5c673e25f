#pragma once
// What the two gesture front ends (Dimwinker, Finger) have in common: the rules of the cart
// mode and the pause status they share with their worker, the name of a frame's element
// type in the frame announcement, and the callback for the mode commands the worker sends.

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

// A frame's element type as a front end names it to its worker ("uint8", "float32", ...) from
// the OpenCV depth, and the depth from that name; an unknown depth or name throws ValueError.
std::string element_type_name(int depth);
int element_type_depth(const json& name);

}  // namespace vision
