#include "vision/smoothener.hpp"

#include "vision/forms.hpp"

namespace vision {

smoothener::Triple smoothener::filter(double x, double y, double z, double dt) {
  const double k = checked_div(dt, RC + dt);
  const Triple res{x_old + k * (x - x_old), y_old + k * (y - y_old), z_old + k * (z - z_old)};
  // The state changes only once all three results exist.
  x_old = res.res_x;
  y_old = res.res_y;
  z_old = res.res_z;
  return res;
}

}  // namespace vision
