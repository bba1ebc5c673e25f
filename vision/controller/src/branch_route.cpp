// Route following (road pass, manoeuvres, path record and replay, wheel speeds): built in its
// own change. Until then the branch leaves the pass as it is.

#include "vision/controller.hpp"

namespace vision {

void Controller::branch_route_following(Pass&) {}

}  // namespace vision
