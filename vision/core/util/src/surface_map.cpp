/*
 * Fits two polynomials to a grid of measured points, one for each of the two components stored per
 * point, and evaluates them later for single positions. get_surface_polynomials turns the nested
 * lists into flat 16-bit arrays, builds one matrix row per grid point and solves it once per
 * component. The resulting SurfaceMap holds only the degree and the coefficients. Fitting and
 * evaluation share fill_terms and to_int16, so the column order and the number conversion agree on
 * both sides and must be changed together.
 */
#include "vision/util/pixel_map.hpp"

#include "fit.hpp"

#include <cmath>
#include <iostream>
#include <string>

namespace vision::util {

namespace {

// A nested list of numbers turned into a rectangular array of 16-bit integers, as the
// floor grid and its axes are stored.
struct Int16Array {
  // The extents from the outermost list inwards; data holds the numbers with the last index
  // running fastest. [[1, 2], [3, 4]] gives shape {2, 2} and data 1, 2, 3, 4.
  std::vector<std::size_t> shape;
  std::vector<std::int16_t> data;
};

// Booleans count as 1 and 0, and numbers outside -32768..32767 are refused, not wrapped.
std::int16_t to_int16(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (!v.is_number())
    throw ValueError("invalid literal for int() with base 10: " +
                     (v.is_string() ? quoted_text(v.get<std::string>()) : repr(v)));
  const std::int64_t i = v.is_number_float() ? trunc_int(v.get<double>()) : v.get<std::int64_t>();
  // A large unsigned value may turn negative in the signed copy: 2^64 - 1 reads as -1 and would
  // pass the range check below. It is therefore tested in its unsigned form first.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > 32767u)
    throw OverflowError("Python integer " + v.dump() + " out of bounds for int16");
  if (i < -32768 || i > 32767)
    throw OverflowError("Python integer " + std::to_string(i) + " out of bounds for int16");
  return static_cast<std::int16_t>(i);
}

// Follows only the first element at each level; flatten later checks the other elements against
// this shape. A plain number leaves the shape empty, and an empty list ends it with a 0.
void shape_of(const json& v, std::vector<std::size_t>& shape) {
  if (!v.is_array()) return;
  shape.push_back(v.size());
  if (!v.empty()) shape_of(v.front(), shape);
}

// The depth has to reach the end of the shape exactly where the numbers are. [[1, 2], [3]] has
// shape {2, 2}, so the second list fails the size test.
void flatten(const json& v, const std::vector<std::size_t>& shape, std::size_t depth,
             std::vector<std::int16_t>& out) {
  if (depth == shape.size()) {
    if (v.is_array())
      throw ValueError("setting an array element with a sequence: the nested lists are uneven");
    out.push_back(to_int16(v));
    return;
  }
  if (!v.is_array() || v.size() != shape[depth])
    throw ValueError("setting an array element with a sequence: the nested lists are uneven");
  for (const auto& e : v) flatten(e, shape, depth + 1, out);
}

Int16Array to_int16_array(const json& v) {
  Int16Array a;
  shape_of(v, a.shape);
  flatten(v, a.shape, 0, a.data);
  return a;
}

std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string s = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + (shape.size() == 1 ? ",)" : ")");
}

// Has to match the number of columns fill_terms writes for degrees 1 to 3.
int terms_of(int degree) { return degree == 3 ? 7 : degree == 2 ? 5 : 3; }

// The model's columns at (x, y): 1, x, y, x^2, y^2, x^3, y^3 (as many as the degree takes).
template <class Row>
void fill_terms(Row&& row, int degree, double x, double y) {
  row(0) = 1.0;
  row(1) = x;
  row(2) = y;
  if (degree >= 2) {
    row(3) = x * x;
    row(4) = y * y;
  }
  if (degree >= 3) {
    row(5) = x * x * x;
    row(6) = y * y * y;
  }
}

// Only the numbers 2 and 3 (also as 2.0 and 3.0) select a higher degree; anything else, a text "2"
// included, means degree 1.
int model_degree(const json& polyfit_deg) {
  if (polyfit_deg.is_number()) {
    const double d = polyfit_deg.get<double>();
    if (d == 2) return 2;
    if (d == 3) return 3;
  }
  return 1;
}

}  // namespace

SurfaceMap::SurfaceMap(int degree, std::vector<double> fit_h, std::vector<double> fit_v)
    : degree_(degree), fit_h_(std::move(fit_h)), fit_v_(std::move(fit_v)) {
  const auto n = static_cast<std::size_t>(terms_of(degree_));
  // Evaluation runs one index over both coefficient lists and the terms, so equal lengths are
  // required here.
  if (fit_h_.size() != n || fit_v_.size() != n)
    throw std::invalid_argument("surface map coefficients do not match the degree");
}

std::pair<std::int64_t, std::int64_t> SurfaceMap::operator()(double x, double y) const {
  // Positions take the same 16-bit conversion as the axes, so one out of range throws
  // OverflowError.
  const double xi = to_int16(json(x));
  const double yi = to_int16(json(y));
  double terms[7] = {};
  fill_terms([&](int k) -> double& { return terms[k]; }, degree_, xi, yi);
  double h = 0.0, v = 0.0;
  for (std::size_t k = 0; k < fit_h_.size(); ++k) {
    h += fit_h_[k] * terms[k];
    v += fit_v_[k] * terms[k];
  }
  return {trunc_int(h), trunc_int(v)};
}

// Only the first two elements are used; further ones are ignored.
std::pair<std::int64_t, std::int64_t> SurfaceMap::operator()(std::span<const double> p) const {
  if (p.size() < 2)
    throw std::out_of_range("index " + std::to_string(p.size()) + " is out of bounds for axis 0 with size " +
                            std::to_string(p.size()));
  return (*this)(p[0], p[1]);
}

SurfaceMapPtr get_surface_polynomials(const json& location_map, const json& horizontal_axis_pixels,
                                      const json& vertical_axis_pixels, const json& polyfit_deg) {
  // Conversion is not guarded: a table that is no array of numbers is the caller's fault.
  const Int16Array xs = to_int16_array(horizontal_axis_pixels);
  const Int16Array ys = to_int16_array(vertical_axis_pixels);
  const Int16Array grid = to_int16_array(location_map);
  try {
    if (xs.shape.size() != 1 || ys.shape.size() != 1)
      throw ValueError("the axis pixel lists must be flat lists of numbers");
    const std::size_t cols = xs.shape[0], rows = ys.shape[0];
    // The first grid index follows the vertical axis and the second the horizontal one. Components
    // beyond the first two are accepted but not read.
    if (grid.shape.size() != 3 || grid.shape[0] != rows || grid.shape[1] != cols ||
        grid.shape[2] < 2)
      throw ValueError("location map of shape " + shape_text(grid.shape) +
                       " does not fit a grid of " + std::to_string(rows) + " rows and " +
                       std::to_string(cols) + " columns with two components per point");
    const int degree = model_degree(polyfit_deg);
    const int terms = terms_of(degree);
    const std::size_t comps = grid.shape[2];
    const auto n = static_cast<Eigen::Index>(rows * cols);
    Eigen::MatrixXd a(n, terms);
    Eigen::VectorXd zh(n), zv(n);
    for (std::size_t i = 0; i < rows; ++i)
      for (std::size_t j = 0; j < cols; ++j) {
        // With 3 columns and 2 components, the point i = 1, j = 2 is matrix row 5 and its values
        // are at data[10] and data[11].
        const auto r = static_cast<Eigen::Index>(i * cols + j);
        fill_terms([&](int k) -> double& { return a(r, k); }, degree, xs.data[j], ys.data[i]);
        zh(r) = grid.data[(i * cols + j) * comps + 0];
        zv(r) = grid.data[(i * cols + j) * comps + 1];
      }
    const Eigen::VectorXd ch = detail::least_squares(a, zh);
    const Eigen::VectorXd cv = detail::least_squares(a, zv);
    return std::make_shared<const SurfaceMap>(degree, std::vector<double>(ch.begin(), ch.end()),
                                              std::vector<double>(cv.begin(), cv.end()));
  } catch (const std::exception& e) {
    // Failures after the conversion, such as a shape mismatch, are printed and reported as a null
    // pointer, so callers have to test the result.
    std::cout << e.what() << std::endl;
    return nullptr;
  }
}

}  // namespace vision::util
