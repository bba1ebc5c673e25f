/*
 * Judges images by a single sharpness measure and brightens or darkens them with a gamma curve.
 * The three threshold tests go through image_test, which shrinks the image, takes the variance of
 * its Laplacian and applies the comparison passed in. The two corrections derive gamma from a mean
 * brightness, turn it into a 256-entry table and look pixels up in it. No state is kept between
 * calls.
 */
#include "vision/util/image.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace vision::util {

namespace {

// Expects a non-empty BGR image. Blurring before the Laplacian keeps pixel noise from counting as
// edges.
std::int64_t laplacian_variance(const cv::Mat& img, double downsize_scale) {
  // Signed 16-bit output is needed because second derivatives of 8-bit pixels go negative; an
  // 8-bit result would cut those to 0.
  const int ddepth = CV_16S;
  const int kernel_size = 3;
  const std::int64_t width = trunc_int(checked_div(img.cols, downsize_scale));
  const std::int64_t height = trunc_int(checked_div(img.rows, downsize_scale));
  if (width <= 0 || height <= 0 || width > INT32_MAX || height > INT32_MAX)
    throw ValueError("cannot resize the image to " + std::to_string(width) + "x" +
                     std::to_string(height));
  cv::Mat resized, blurred, gray, lap;
  cv::resize(img, resized, cv::Size(static_cast<int>(width), static_cast<int>(height)), 0, 0,
             cv::INTER_AREA);
  cv::GaussianBlur(resized, blurred, cv::Size(3, 3), 0);
  cv::cvtColor(blurred, gray, cv::COLOR_BGR2GRAY);
  cv::Laplacian(gray, lap, ddepth, kernel_size, 1, 0);
  // Population variance, exact in integers: (n*S2 - S1^2) / n^2, then truncated.
  __int128 s1 = 0, s2 = 0;
  for (int r = 0; r < lap.rows; ++r) {
    const auto* row = lap.ptr<std::int16_t>(r);
    for (int c = 0; c < lap.cols; ++c) {
      s1 += row[c];
      s2 += static_cast<std::int32_t>(row[c]) * row[c];
    }
  }
  const __int128 n = static_cast<__int128>(lap.total());
  // Laplacian values 1, 2, 4 give n = 3, s1 = 7, s2 = 21, so (63 - 49) / 9 is 1 after integer
  // division.
  return static_cast<std::int64_t>((n * s2 - s1 * s1) / (n * n));
}

// A boolean threshold counts as 1 or 0; text, null, lists and maps are refused.
double threshold_of(const json& thrshld) {
  if (!thrshld.is_number() && !thrshld.is_boolean())
    throw std::invalid_argument("'<' not supported between instances of 'int' and '" +
                                std::string(thrshld.type_name()) + "'");
  return thrshld.is_boolean() ? (thrshld.get<bool>() ? 1.0 : 0.0) : thrshld.get<double>();
}

template <class Compare>
ImageTestResult image_test(const cv::Mat& img, const json& thrshld, double downsize_scale,
                           Compare compare) {
  ImageTestResult out{false, -1, thrshld};
  // An empty image returns false with -1 before the threshold is looked at, so a bad threshold
  // raises nothing here.
  if (img.empty()) return out;
  out.mean = laplacian_variance(img, downsize_scale);
  out.result = compare(static_cast<double>(out.mean), threshold_of(thrshld));
  return out;
}

// Solves mean ^ gamma = 127.5, which moves the mean level to mid-grey: a mean of 64 gives about
// 1.17. The negated test also rejects NaN, and a mean of 1 makes the divisor zero, which is left
// to checked_div.
double gamma_for(double mean) {
  if (!(mean > 0)) throw ValueError("math domain error");
  const double log_mean = std::log(mean);
  return checked_div(std::log(0.5 * 255), log_mean);
}

// v -> trunc(clip(v ^ gamma, 0, 255)) for every 8-bit value, computed in double precision.
cv::Mat gamma_table(double gamma) {
  cv::Mat lut(1, 256, CV_8U);
  for (int v = 0; v < 256; ++v) {
    // A mean below 1 makes gamma negative; then 0 ^ gamma is infinite and the clipping below turns
    // it into 255.
    double p = std::pow(static_cast<double>(v), gamma);
    if (std::isnan(p)) p = 0;
    p = p < 0 ? 0 : (p > 255 ? 255 : p);
    lut.at<std::uint8_t>(v) = static_cast<std::uint8_t>(p);
  }
  return lut;
}

}  // namespace

ImageTestResult is_dark(const cv::Mat& img, const json& thrshld, double downsize_scale) {
  return image_test(img, thrshld, downsize_scale, [](double m, double t) { return m < t; });
}

ImageTestResult is_bright(const cv::Mat& img, const json& thrshld, double downsize_scale) {
  return image_test(img, thrshld, downsize_scale, [](double m, double t) { return m > t; });
}

ImageTestResult is_blurry(const cv::Mat& img, const json& thrshld, double downsize_scale) {
  return image_test(img, thrshld, downsize_scale, [](double m, double t) { return m < t; });
}

GammaResult gamma_correction_by_GRAY(const cv::Mat& img) {
  if (img.empty()) return {};
  cv::Mat gray;
  cv::cvtColor(img, gray, cv::COLOR_BGR2GRAY);
  const double gamma = gamma_for(cv::mean(gray)[0]);
  GammaResult out{gamma, {}};
  cv::LUT(img, gamma_table(gamma), out.image);
  return out;
}

// Sends just the value plane through the table, so hue and saturation enter the conversion back to
// BGR unchanged.
GammaResult gamma_correction_by_HSV(const cv::Mat& img) {
  if (img.empty()) return {};
  cv::Mat hsv;
  cv::cvtColor(img, hsv, cv::COLOR_BGR2HSV);
  std::vector<cv::Mat> planes;
  cv::split(hsv, planes);
  const double gamma = gamma_for(cv::mean(planes[2])[0]);
  cv::Mat val_gamma;
  cv::LUT(planes[2], gamma_table(gamma), val_gamma);
  cv::Mat hsv_gamma;
  cv::merge(std::vector<cv::Mat>{planes[0], planes[1], val_gamma}, hsv_gamma);
  GammaResult out{gamma, {}};
  cv::cvtColor(hsv_gamma, out.image, cv::COLOR_HSV2BGR);
  return out;
}

double mse(const cv::Mat& imageA, const cv::Mat& imageB) {
  if (imageA.size != imageB.size || imageA.channels() != imageB.channels())
    throw std::invalid_argument("operands could not be broadcast together: the images differ in shape");
  if (imageA.total() == 0) return std::nan("");  // nothing over no pixels
  // Converted to double before subtracting, since 8-bit subtraction would saturate at 0 and lose
  // negative differences.
  cv::Mat a, b;
  imageA.convertTo(a, CV_MAKETYPE(CV_64F, imageA.channels()));
  imageB.convertTo(b, CV_MAKETYPE(CV_64F, imageB.channels()));
  const cv::Mat d = a - b;
  const double err = d.dot(d);  // over every element of every channel
  // Divides by pixels, not by channels: three-channel images that differ by 2 everywhere give 3 *
  // 4 = 12.
  return err / (static_cast<double>(imageA.rows) * imageA.cols);
}

}  // namespace vision::util
