#pragma once
// First-order (RC) low-pass filter over three values at once, each sample with its own
// time step, so unevenly spaced samples are weighted by how far apart they are.

namespace vision {

class smoothener {
 public:
  struct Triple {
    double res_x;
    double res_y;
    double res_z;
  };

  explicit smoothener(double RC) : RC(RC) {}

  // One step; throws ZeroDivisionError when RC + dt is zero, leaving the state unchanged.
  Triple filter(double x, double y, double z, double dt);

  double RC;
  double x_old = 0.0;
  double y_old = 0.0;
  double z_old = 0.0;
};

}  // namespace vision
