/*
 * Marks the road in a picture by its likeness in Lab colour to a patch of floor at the bottom
 * middle, then cleans the marks and keeps the connected region under that patch. road_mask does
 * this at half size; forward feeds it the converted NV12 input and writes the mask as two class
 * scores per pixel.
 */
#include "platform/bpu/road.hpp"

#include "nv12_image.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace platform::bpu {

cv::Mat ColourRoadModel::road_mask(const cv::Mat& bgr) {
  if (bgr.empty() || bgr.type() != CV_8UC3) throw BpuError("the road model takes an 8-bit three-channel picture");
  cv::Mat small, lab;
  cv::resize(bgr, small, cv::Size(std::max(2, bgr.cols / 2), std::max(2, bgr.rows / 2)), 0, 0, cv::INTER_AREA);
  cv::GaussianBlur(small, small, cv::Size(5, 5), 0);
  cv::cvtColor(small, lab, cv::COLOR_BGR2Lab);
  const int w = lab.cols, h = lab.rows;
  // The floor just ahead of the cart: the middle fifth of the bottom tenth.
  const cv::Rect sample(w * 2 / 5, h * 88 / 100, std::max(1, w / 5), std::max(1, h * 10 / 100));
  cv::Scalar mean, stddev;
  cv::meanStdDev(lab(sample), mean, stddev);
  const double spread = std::sqrt(stddev[0] * stddev[0] + stddev[1] * stddev[1] + stddev[2] * stddev[2]);
  // The limit follows how varied the floor is but does not drop below 14, so an even floor still
  // tolerates some shading: a spread of 4 gives 14, one of 6 gives 18.
  const double limit = std::max(14.0, 3.0 * spread);

  cv::Mat labf, diff, dist;
  lab.convertTo(labf, CV_32FC3);
  // In floats, because 8-bit subtraction would cut negative differences to 0.
  cv::subtract(labf, cv::Scalar(mean[0], mean[1], mean[2]), diff);
  cv::multiply(diff, diff, diff);
  cv::transform(diff, dist, cv::Matx13f(1, 1, 1));  // squared distance per pixel
  cv::Mat mask = dist < static_cast<float>(limit * limit);

  const cv::Mat k3 = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
  const cv::Mat k7 = cv::getStructuringElement(cv::MORPH_RECT, {7, 7});
  // Opening comes first, so specks are gone before closing fills the gaps and cannot be joined to
  // the road.
  cv::morphologyEx(mask, mask, cv::MORPH_OPEN, k3);
  cv::morphologyEx(mask, mask, cv::MORPH_CLOSE, k7);

  // The road is the region under the sample; patches of the same colour elsewhere are not.
  cv::Mat labels;
  cv::connectedComponents(mask, labels, 4, CV_32S);
  const int road = labels.at<int>(sample.y + sample.height / 2, sample.x + sample.width / 2);
  // Label 0 is the unmarked background: when the sample's centre is not marked, no pixel is
  // reported as road.
  if (road == 0) return cv::Mat::zeros(h, w, CV_8UC1);
  return labels == road;
}

std::vector<Tensor> ColourRoadModel::forward(std::span<const std::uint8_t> nv12) {
  const InputShape shape = input_shape();
  const cv::Mat bgr = bgr_from_nv12(nv12, shape);
  const cv::Mat mask = road_mask(bgr);
  Tensor out({1, mask.rows, mask.cols, 2});
  float* p = out.data.data();
  for (int r = 0; r < mask.rows; ++r) {
    const auto* m = mask.ptr<std::uint8_t>(r);
    for (int c = 0; c < mask.cols; ++c, p += 2) p[m[c] ? 1 : 0] = 1.0f;
  }
  return {std::move(out)};
}

ModelList load_builtin_road(const std::string& path) {
  if (path == "builtin:road-colour") return {std::make_shared<ColourRoadModel>()};
  throw BpuError(fmt::format("no built-in model named {}", path));
}

}  // namespace platform::bpu
