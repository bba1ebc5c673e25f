#pragma once
// Small geometry and number functions.

#include <cstdint>
#include <utility>
#include <vector>

namespace vision::util {

using Point = std::pair<double, double>;

// The counter-clockwise turn from the direction of p2 to that of p1, degrees in [0, 360).
double angle_between(Point p1, Point p2);
double get_angle_between_two_lines(double gunX, double gunY, double targetX, double targetY);

// point rotated about origin by angle radians (counter-clockwise with the y axis up).
Point get_line_rotate_point(Point origin, Point point, double angle);

// a * (1 - b)^k for k = 0 .. N-1; empty for N <= 0.
std::vector<double> exponential_decay(double a, double b, std::int64_t N);

// trunc(sum / count); 0 for an empty list.
std::int64_t average(const std::vector<double>& lst);

}  // namespace vision::util
