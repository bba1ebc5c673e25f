/*
 * Turns a text table of pixel:value pairs into a bounded polynomial and reads distances and angles
 * from it. Both factories go through build, which parses the table, fits it by least squares and
 * derives the output limits; the R variant swaps input and output. A failed set-up yields a null
 * map, which the pointer overloads report as a TypeError at the time of use. box_place combines a
 * distance map and an angle map for one box.
 */
#include "vision/util/pixel_map.hpp"

#include "fit.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <numbers>
#include <string>

namespace vision::util {

namespace detail {

Eigen::VectorXd least_squares(Eigen::MatrixXd a, const Eigen::VectorXd& b) {
  if (a.rows() == 0) throw std::runtime_error("least squares fit needs at least one point");
  if (!a.allFinite() || !b.allFinite())
    throw std::runtime_error("SVD did not converge in Linear Least Squares");
  Eigen::VectorXd scale(a.cols());
  for (Eigen::Index j = 0; j < a.cols(); ++j) {
    const double n = a.col(j).norm();
    // A zero column keeps the factor 1, as does one whose norm overflows, so the division never
    // produces NaN from 0 / 0.
    scale(j) = (n > 0.0 && std::isfinite(n)) ? n : 1.0;
    a.col(j) /= scale(j);
  }
  Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd> cod;
  // Pivots below this relative tolerance count as zero. It has to be set before compute, because
  // the decomposition uses the rank found there.
  cod.setThreshold(static_cast<double>(std::max(a.rows(), a.cols())) *
                   std::numeric_limits<double>::epsilon());
  cod.compute(a);
  Eigen::VectorXd c = cod.solve(b);
  // The solver saw columns divided by scale, so its coefficients are too large by that factor;
  // dividing restores those of the unscaled system.
  c.array() /= scale.array();
  if (!c.allFinite()) throw std::runtime_error("SVD did not converge in Linear Least Squares");
  return c;
}

}  // namespace detail

namespace {

double number(const json& j) {
  if (!j.is_number())
    throw TypeError("unsupported operand type(s) for +: 'int' and '" + type_name(j) + "'");
  return j.get<double>();
}

// A fractional degree is cut to its whole part, so 2.7 fits a parabola. The finite check comes
// first because NaN would pass both range comparisons.
int degree_of(const json& j) {
  if (!j.is_number()) throw TypeError("expected an integer degree, got '" + type_name(j) + "'");
  const double d = j.get<double>();
  if (!std::isfinite(d)) throw ValueError("expected a finite degree");
  if (d < 0) throw ValueError("expected deg >= 0");
  // Far beyond any useful fit; keeps a mistyped degree from allocating without bound.
  if (d > 1000) throw ValueError("polynomial degree " + real_text(d) + " is too large");
  return static_cast<int>(d);
}

struct Table {
  std::vector<double> pixels;  // shifted
  std::vector<double> values;
};

// With a shift of 10, "100:5,200:9" gives pixels 110 and 210 and values 5 and 9. Each piece needs
// a colon, so an empty text or a trailing comma throws; anything after a second colon is ignored.
// A returned table therefore holds at least one pair.
Table parse_table(const json& pixels_map, double pixel_shift) {
  if (!pixels_map.is_string())
    throw TypeError("'" + type_name(pixels_map) + "' object has no attribute 'split'");
  const std::string& text = pixels_map.get_ref<const std::string&>();
  Table t;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string pair =
        text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos) throw std::out_of_range("list index out of range");
    const std::size_t next = pair.find(':', colon + 1);
    const std::string second =
        pair.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
    t.pixels.push_back(static_cast<double>(parse_int(pair.substr(0, colon))) + pixel_shift);
    t.values.push_back(static_cast<double>(parse_int(second)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return t;
}

// Least-squares polynomial of y over x, highest power first.
std::vector<double> polyfit(const std::vector<double>& x, const std::vector<double>& y, int deg) {
  const Eigen::Index n = static_cast<Eigen::Index>(x.size());
  Eigen::MatrixXd a(n, deg + 1);
  Eigen::VectorXd b(n);
  for (Eigen::Index i = 0; i < n; ++i) {
    // Filled from the last column backwards, so each power comes from the one before by a single
    // multiplication: degree 2 and x = 3 give the row 9, 3, 1.
    double p = 1.0;
    for (int k = deg; k >= 0; --k) {
      a(i, k) = p;
      p *= x[static_cast<std::size_t>(i)];
    }
    b(i) = y[static_cast<std::size_t>(i)];
  }
  const Eigen::VectorXd c = detail::least_squares(std::move(a), b);
  return {c.data(), c.data() + c.size()};
}

// In the inverse direction the table's values become the input and the shifted pixels the output,
// so the shift then moves the results and not the arguments.
PixelMapPtr build(const json& pixels_map, const json& polyfit_deg, const json& over,
                  const json& under, const json& shift, bool inverse) {
  try {
    const Table t = parse_table(pixels_map, number(shift));
    const int deg = degree_of(polyfit_deg);
    const auto& in = inverse ? t.values : t.pixels;
    const auto& out = inverse ? t.pixels : t.values;
    auto coefficients = polyfit(in, out, deg);
    // The limits come from the table's outputs and not from the fitted curve: outputs 5 and 9 with
    // over 2 and under 1 give 11 and 4. The table is never empty here, so dereferencing the
    // extremes is valid.
    const double max_y = *std::max_element(out.begin(), out.end()) + number(over);
    const double min_y = *std::min_element(out.begin(), out.end()) - number(under);
    return std::make_shared<const PixelMap>(std::move(coefficients), max_y, min_y);
  } catch (const std::exception& e) {
    // The set-up stores the missing map and goes on; the message is all that is reported.
    std::cout << e.what() << std::endl;
    return nullptr;
  }
}

// Turns a map whose set-up failed into an exception instead of a null dereference.
const PixelMap& require(const PixelMapPtr& f) {
  if (!f) throw TypeError("'NoneType' object is not callable");
  return *f;
}

}  // namespace

PixelMap::PixelMap(std::vector<double> coefficients, double max_y, double min_y)
    : coefficients_(std::move(coefficients)), max_y_(max_y), min_y_(min_y) {}

PixelMapPtr get_polynomials(const json& pixels_map, const json& polyfit_deg,
                            const json& max_allow_over_buffer, const json& max_allow_under_buffer,
                            const json& pixel_shift) {
  return build(pixels_map, polyfit_deg, max_allow_over_buffer, max_allow_under_buffer,
               pixel_shift, false);
}

PixelMapPtr get_polynomialsR(const json& pixels_map, const json& polyfit_deg,
                             const json& max_allow_over_buffer, const json& max_allow_under_buffer,
                             const json& pixel_shift) {
  return build(pixels_map, polyfit_deg, max_allow_over_buffer, max_allow_under_buffer,
               pixel_shift, true);
}

// Negative results become 0, so callers never receive a distance below zero.
std::int64_t get_distance(const PixelMap& calculator_fun, double y_max, double extra_distance) {
  const std::int64_t d = trunc_int(calculator_fun(y_max) + extra_distance);
  return d < 0 ? 0 : d;
}

std::int64_t get_distance(const PixelMapPtr& calculator_fun, double y_max, double extra_distance) {
  return get_distance(require(calculator_fun), y_max, extra_distance);
}

std::int64_t get_angle(const PixelMap& calculator_fun, double x_center) {
  double a = calculator_fun(x_center);
  // Only angles strictly inside -10..10 are reduced: 9 becomes 6 while 10 stays 10, so the result
  // jumps at that edge.
  if (-10 < a && a < 10) a = a / 1.5;
  return trunc_int(a);
}

std::int64_t get_angle(const PixelMapPtr& calculator_fun, double x_center) {
  return get_angle(require(calculator_fun), x_center);
}

// The distance is read at the bottom edge and the angle at the horizontal middle, each moved by
// its part of the offset first.
BoxPlace box_place(const PixelMapPtr& horz_fun, const PixelMapPtr& distance_fun, double left, double right,
                   double bottom, double extra_distance, bool along_bearing, std::pair<double, double> offset) {
  BoxPlace place;
  place.distance0 = get_distance(distance_fun, bottom + offset.second, extra_distance);
  place.angle = get_angle(horz_fun, static_cast<double>(trunc_int((left + right) / 2 + offset.first)));
  place.distance = place.distance0;
  if (along_bearing)
    place.distance = trunc_int(static_cast<double>(place.distance0) /
                               std::cos(std::abs(static_cast<double>(place.angle)) * std::numbers::pi / 180));
  return place;
}

// Pinhole relation: pixel heights cancel, as do focal length and sensor height in one unit,
// leaving the unit of object_real_height. For 4, 1000, 480, 240 and 2 it is 1920000 / 480 = 4000.
std::int64_t get_distance_by_camera_image(double focal_length, double object_real_height,
                                          double image_height, double object_image_height,
                                          double sensor_height) {
  const double distance = checked_div(focal_length * object_real_height * image_height,
                                      object_image_height * sensor_height);
  return trunc_int(distance);
}

}  // namespace vision::util
