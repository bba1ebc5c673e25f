#pragma once
// Image tests (Laplacian variance against a threshold), gamma corrections and the mean
// squared difference of two images. An absent image is an empty cv::Mat.

#include "vision/forms.hpp"

#include <opencv2/core.hpp>

#include <cstdint>

namespace vision::util {

struct ImageTestResult {
  bool result = false;
  std::int64_t mean = -1;  // trunc of the Laplacian variance; -1 for an absent image
  json threshold;          // the threshold exactly as passed in
};

// The three tests share one measure: the variance of the Laplacian of the image shrunk by
// downsize_scale. is_dark and is_blurry: mean < thrshld; is_bright: mean > thrshld.
// thrshld must be a number; a downsize_scale of 0 or a shrink to nothing is an error.
ImageTestResult is_dark(const cv::Mat& img, const json& thrshld, double downsize_scale = 1);
ImageTestResult is_bright(const cv::Mat& img, const json& thrshld, double downsize_scale = 1);
ImageTestResult is_blurry(const cv::Mat& img, const json& thrshld, double downsize_scale = 1);

struct GammaResult {
  double gamma = 1;
  cv::Mat image;  // empty for an absent input
};

// Every channel value v becomes trunc(clip(v ^ gamma, 0, 255)) with
// gamma = ln(127.5) / ln(gray mean). A gray mean of 0 or exactly 1 is an error.
GammaResult gamma_correction_by_GRAY(const cv::Mat& img);
// The same on the HSV value plane only; hue and saturation stay.
GammaResult gamma_correction_by_HSV(const cv::Mat& img);

// Sum of squared element differences over rows x columns (channels not in the divisor).
double mse(const cv::Mat& imageA, const cv::Mat& imageB);

}  // namespace vision::util
