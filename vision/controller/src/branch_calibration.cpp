// The person and tape calibration branches: built in their own change. Until then each
// branch leaves the pass as it is.

#include "vision/controller.hpp"

namespace vision {

void Controller::branch_person_calibration(Pass&) {}

void Controller::branch_tape_calibration(Pass&) {}

}  // namespace vision
