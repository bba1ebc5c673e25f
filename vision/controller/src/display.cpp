// The on-screen display of a pass with a frame (its two halves): built in its own change.
// Until then nothing is drawn or shown.

#include "vision/controller.hpp"

namespace vision {

void Controller::display_first_half(Pass&) {}

void Controller::display_second_half(Pass&) {}

}  // namespace vision
