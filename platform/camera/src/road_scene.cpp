#include "platform/camera/road_scene.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace platform::camera {

namespace {

struct RoadShape {
  std::vector<cv::Point> left, right, centre;  // one point per row from the horizon down
  int horizon = 0;
};

// Rows from the horizon to the bottom; the road narrows toward the horizon and its centre
// swings sideways, more the farther it lies.
RoadShape shape_of(std::int64_t index, int width, int height) {
  RoadShape s;
  s.horizon = height * 2 / 5;
  const double swing = std::sin(2 * M_PI * static_cast<double>(index % 400) / 400.0);
  for (int y = s.horizon; y < height; ++y) {
    const double near = static_cast<double>(y - s.horizon) / std::max(1, height - 1 - s.horizon);  // 0 far, 1 near
    const double far = 1.0 - near;
    const double cx = width / 2.0 + swing * far * far * width * 0.45;
    const double half = width * (0.02 + 0.33 * near);
    s.left.emplace_back(static_cast<int>(std::lround(cx - half)), y);
    s.right.emplace_back(static_cast<int>(std::lround(cx + half)), y);
    s.centre.emplace_back(static_cast<int>(std::lround(cx)), y);
  }
  return s;
}

std::vector<cv::Point> outline(const RoadShape& s) {
  std::vector<cv::Point> poly(s.left.begin(), s.left.end());
  poly.insert(poly.end(), s.right.rbegin(), s.right.rend());
  return poly;
}

}  // namespace

cv::Mat road_truth(std::int64_t index, int width, int height) {
  cv::Mat mask(height, width, CV_8UC1, cv::Scalar(0));
  const RoadShape s = shape_of(index, width, height);
  cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{outline(s)}, 255);
  return mask;
}

cv::Mat road_frame(std::int64_t index, int width, int height) {
  cv::Mat img(height, width, CV_8UC3);
  const RoadShape s = shape_of(index, width, height);
  img(cv::Rect(0, 0, width, s.horizon)).setTo(cv::Scalar(210, 180, 150));  // sky
  img(cv::Rect(0, s.horizon, width, height - s.horizon)).setTo(cv::Scalar(60, 140, 70));  // grass
  // A little fixed texture on the grass, so the field is no flat colour.
  cv::RNG rng(12345);
  for (int i = 0; i < width * height / 400; ++i) {
    const cv::Point p(rng.uniform(0, width), rng.uniform(s.horizon, height));
    cv::circle(img, p, 1, cv::Scalar(40, 120 + rng.uniform(0, 40), 50), cv::FILLED);
  }
  cv::fillPoly(img, std::vector<std::vector<cv::Point>>{outline(s)}, cv::Scalar(95, 95, 100));
  // The dashed centre line moves toward the cart as it drives.
  const int rows = static_cast<int>(s.centre.size());
  for (int i = 0; i + 1 < rows; ++i) {
    const int phase = static_cast<int>((s.centre[i].y + index * 4) % 40);
    if (phase < 20) {
      const int t = std::max(1, width / 160 * (i + 1) / rows + 1);
      cv::line(img, s.centre[i], s.centre[i + 1], cv::Scalar(235, 235, 235), t);
    }
  }
  return img;
}

}  // namespace platform::camera
