#pragma once
// Pixel maps: image coordinates turned into distances, bearings and floor locations
// through polynomials fitted once from the calibration tables.

#include "vision/forms.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vision::util {

// Calling something that is not there (a map whose table could not be fitted).
struct TypeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A one-dimensional pixel map: a fitted polynomial whose value (not argument) is clamped
// to the table's measured range widened by the two buffers. Immutable once built.
class PixelMap {
 public:
  // Coefficients highest power first.
  PixelMap(std::vector<double> coefficients, double max_y, double min_y);

  // The clamped polynomial value; no allocation.
  double operator()(double x) const noexcept {
    double v = 0.0;
    for (double c : coefficients_) v = v * x + c;
    if (v > max_y_) return max_y_;
    if (v < min_y_) return min_y_;
    return v;
  }

  const std::vector<double>& coefficients() const { return coefficients_; }
  double max_y() const { return max_y_; }
  double min_y() const { return min_y_; }

 private:
  std::vector<double> coefficients_;
  double max_y_;
  double min_y_;
};

using PixelMapPtr = std::shared_ptr<const PixelMap>;

// Builds the pixel map of a table text "pixel:value,pixel:value,..." (pixel moved by
// pixel_shift). Any failure prints its message as one line on standard output and gives
// nothing (a null pointer). Values are taken as configuration values (numbers or texts).
PixelMapPtr get_polynomials(const json& pixels_map, const json& polyfit_deg = 2,
                            const json& max_allow_over_buffer = 0,
                            const json& max_allow_under_buffer = 0, const json& pixel_shift = 0);

// The inverse map of the same table: measured value to shifted pixel.
PixelMapPtr get_polynomialsR(const json& pixels_map, const json& polyfit_deg = 2,
                             const json& max_allow_over_buffer = 0,
                             const json& max_allow_under_buffer = 0, const json& pixel_shift = 0);

// Distance from an image row: trunc(map(y_max) + extra_distance), never below 0.
std::int64_t get_distance(const PixelMap& calculator_fun, double y_max, double extra_distance = 0);
std::int64_t get_distance(const PixelMapPtr& calculator_fun, double y_max,
                          double extra_distance = 0);

// Bearing from an image coordinate; bearings inside (-10, 10) are reduced to two thirds.
std::int64_t get_angle(const PixelMap& calculator_fun, double x_center);
std::int64_t get_angle(const PixelMapPtr& calculator_fun, double x_center);

// Where a person box stands, by the pixel maps: the bearing of its centre column (truncated to
// a whole pixel) and the distance of its bottom row, after `offset` has moved the box's pixels
// into the frame the maps were made for. With `along_bearing` the distance is the one along
// the bearing (distance0 / cos bearing) instead of straight ahead.
struct BoxPlace {
  std::int64_t angle = 0;
  std::int64_t distance0 = 0;  // straight ahead
  std::int64_t distance = 0;   // as the person message carries it
};
BoxPlace box_place(const PixelMapPtr& horz_fun, const PixelMapPtr& distance_fun, double left, double right,
                   double bottom, double extra_distance, bool along_bearing,
                   std::pair<double, double> offset = {0, 0});

// Pinhole distance: (focal_length * object_real_height * image_height) /
// (object_image_height * sensor_height), truncated; a zero divisor is an error.
std::int64_t get_distance_by_camera_image(double focal_length, double object_real_height,
                                          double image_height, double object_image_height,
                                          double sensor_height);

// The floor surface map: two polynomial surfaces without mixed terms over a grid of floor
// locations; evaluates an image point (column, row) to a floor location pair of integers.
class SurfaceMap {
 public:
  // degree is 1, 2 or 3; each coefficient set holds 3, 5 or 7 values c0..c6.
  SurfaceMap(int degree, std::vector<double> fit_h, std::vector<double> fit_v);

  std::pair<std::int64_t, std::int64_t> operator()(double x, double y) const;
  // Any sequence of at least two numbers; further elements are ignored.
  std::pair<std::int64_t, std::int64_t> operator()(std::span<const double> new_point) const;

  int degree() const { return degree_; }
  const std::vector<double>& fit_h() const { return fit_h_; }
  const std::vector<double>& fit_v() const { return fit_v_; }

 private:
  int degree_;
  std::vector<double> fit_h_;
  std::vector<double> fit_v_;
};

using SurfaceMapPtr = std::shared_ptr<const SurfaceMap>;

// Builds the surface map. Inputs that cannot become 16-bit integer arrays (a word, a ragged
// grid, a value outside -32768..32767) throw; a grid that does not fit the axes or a fit
// that fails prints the message on standard output and gives nothing.
SurfaceMapPtr get_surface_polynomials(const json& location_map, const json& horizontal_axis_pixels,
                                      const json& vertical_axis_pixels,
                                      const json& polyfit_deg = 1);

}  // namespace vision::util
