/*
 * Stateless calculations on points, angles and number lists; angle_between answers in degrees,
 * while get_line_rotate_point takes its angle in radians.
 */
#include "vision/util/geometry.hpp"

#include "vision/forms.hpp"

#include <cmath>
#include <numbers>

namespace vision::util {

// Subtracts the direction of p2 from that of p1, so the order matters: (0, 1) against (1, 0) gives
// 90.
double angle_between(Point p1, Point p2) {
  const double ang1 = std::atan2(p1.second, p1.first);
  const double ang2 = std::atan2(p2.second, p2.first);
  const double r = floor_fmod(ang1 - ang2, 2 * std::numbers::pi);
  return r * 180 / std::numbers::pi;
}

double get_angle_between_two_lines(double gunX, double gunY, double targetX, double targetY) {
  return angle_between({gunX, gunY}, {targetX, targetY});
}

Point get_line_rotate_point(Point origin, Point point, double angle) {
  const auto [ox, oy] = origin;
  const auto [px, py] = point;
  const double qx = ox + std::cos(angle) * (px - ox) - std::sin(angle) * (py - oy);
  const double qy = oy + std::sin(angle) * (px - ox) + std::cos(angle) * (py - oy);
  return {qx, qy};
}

// The first term is a itself: 100, 0.1 and 3 give 100, 90, 81. An N of zero or less gives an empty
// list.
std::vector<double> exponential_decay(double a, double b, std::int64_t N) {
  std::vector<double> out;
  for (std::int64_t k = 0; k < N; ++k) out.push_back(a * std::pow(1 - b, static_cast<double>(k)));
  return out;
}

std::int64_t average(const std::vector<double>& lst) {
  if (lst.empty()) return 0;
  double sum = 0;
  for (double v : lst) sum += v;
  return trunc_int(sum / static_cast<double>(lst.size()));
}

}  // namespace vision::util
