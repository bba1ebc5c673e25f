#pragma once
// One person found in one frame. Detection builds it from the box it kept, tracking and
// the main loop annotate it; the box geometry (centre, ratio, offsets from the image
// centre, width share) is always derived here so every consumer reads the same numbers.

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vision {

class FigureMark {
 public:
  using Pair = std::pair<int, int>;

  // Corners, width and height may be reals (a detector's decoded box); they are stored
  // truncated toward zero. Throws ZeroDivisionError for a zero width or image width.
  explicit FigureMark(double startX = 0, double startY = 0, double endX = 0, double endY = 0,
                      double w = 0, double h = 0, std::int64_t area = 0, int confidence = 0,
                      Pair resolution = {0, 0}, Pair outer_lefttop_delta = {0, 0},
                      Pair outer_resolution = {0, 0});

  // Rewrites the geometry fields; on a failure the fields written before it keep their
  // new values.
  void _set(double startX = 0, double startY = 0, double endX = 0, double endY = 0, double w = 0,
            double h = 0, std::int64_t area = 0, int confidence = 0, Pair resolution = {0, 0},
            Pair outer_lefttop_delta = {0, 0}, Pair outer_resolution = {0, 0});

  // Takes the other record's box and image pairs; keeps this record's own annotations.
  void update(const FigureMark& figure_mark);

  bool is_valid() const { return area > 0; }

  // Rescales the box to another image size. Returns false (record unchanged) when the
  // rescaled box has no area; throws ZeroDivisionError (record unchanged) when the rescaled
  // width is zero or the own size of a positive target side is zero.
  bool convert_to_resolution(Pair resolution);

  int end_frame() const { return frame_id; }

  // Process-wide numbers 1, 2, 3, ...; each is handed out once, also across threads.
  static std::int64_t next_id();

  std::string to_string() const;

  // Geometry (written by _set and convert_to_resolution).
  int startX = 0;
  int startY = 0;
  int endX = 0;
  int endY = 0;
  int centerX = 0;
  int centerY = 0;
  int w = 0;
  int h = 0;
  double r = 0.0;
  std::int64_t area = 0;
  int confidence = 0;
  Pair resolution{0, 0};
  Pair outer_lefttop_delta{0, 0};
  Pair outer_resolution{0, 0};
  int deltaCenterX = 0;
  int deltaCenterY = 0;
  int w_ratio = 0;

  // Carried for detection, tracking and the main loop.
  int track_id = -1;
  int distance0 = 0;
  int distance = 0;
  int distance2 = 0;
  int angle0 = 0;
  int angle = 0;
  int angle_distance = 0;
  int miss_count = 0;
  int frame_id = 0;
  cv::Mat descriptor;  // empty until tracking extracts features
  double target_similarity = 0.0;
  double target_similarity2 = 0.0;
  cv::Mat image;  // empty until tracking stores the resized person image
  cv::Mat target_frame;
  cv::Mat target_frame_original;
  std::optional<std::chrono::system_clock::time_point> target_assigned_datetime;
  double target_between_distance = -1.0;
  std::vector<double> target_cosine_similarity_list;
};

std::ostream& operator<<(std::ostream& os, const FigureMark& mark);

// The person of greatest area; among equal areas the one listed first (the detector's
// order). Nothing for an empty list.
std::shared_ptr<FigureMark> largest_person(const std::vector<std::shared_ptr<FigureMark>>& people);

}  // namespace vision
