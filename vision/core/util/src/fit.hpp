#pragma once
// Linear least squares shared by the pixel-map and surface fits.

#include <Eigen/Dense>

namespace vision::util::detail {

// Least-squares solution of A c = b, of smallest norm when A is rank deficient. Columns are
// scaled to unit length first so that high powers of pixel coordinates keep the system well
// conditioned. Throws std::runtime_error when the inputs are not finite.
Eigen::VectorXd least_squares(Eigen::MatrixXd a, const Eigen::VectorXd& b);

}  // namespace vision::util::detail
