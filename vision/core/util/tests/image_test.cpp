#include "vision/util/image.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>

using vision::json;
using namespace vision::util;

namespace {

// A BGR image whose pixels are gray (v, v, v), so its gray and HSV value planes are v.
cv::Mat gray_pixels(std::initializer_list<int> values) {
  cv::Mat img(1, static_cast<int>(values.size()), CV_8UC3);
  int i = 0;
  for (int v : values) img.at<cv::Vec3b>(0, i++) = cv::Vec3b(v, v, v);
  return img;
}

std::vector<int> first_channel(const cv::Mat& img) {
  std::vector<int> out;
  for (int c = 0; c < img.cols; ++c) out.push_back(img.at<cv::Vec3b>(0, c)[0]);
  return out;
}

cv::Mat textured(int w, int h) {
  cv::Mat img(h, w, CV_8UC3);
  cv::RNG rng(12345);
  rng.fill(img, cv::RNG::UNIFORM, 0, 256);
  cv::rectangle(img, {w / 4, h / 4}, {w / 2, h / 2}, cv::Scalar(255, 255, 255), cv::FILLED);
  return img;
}

// A vertical edge, dark on the left and gray 80 on the right, whose measure is worked out by
// hand below.
cv::Mat edge(int w, int h) {
  cv::Mat img(h, w, CV_8UC3, cv::Scalar(0, 0, 0));
  img(cv::Rect(w / 2, 0, w - w / 2, h)).setTo(cv::Scalar(80, 80, 80));
  return img;
}

}  // namespace

TEST(ImageTests, AbsentImageGivesTheEmptyTriple) {
  for (auto test : {is_dark, is_bright, is_blurry}) {
    const auto r = test(cv::Mat(), 77, 1);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.mean, -1);
    EXPECT_EQ(r.threshold, json(77));
  }
  const auto g = gamma_correction_by_GRAY(cv::Mat());
  EXPECT_EQ(g.gamma, 1.0);
  EXPECT_TRUE(g.image.empty());
  EXPECT_TRUE(gamma_correction_by_HSV(cv::Mat()).image.empty());
}

TEST(ImageTests, MeasureIsTheLaplacianVarianceOfTheShrunkImage) {
  // Worked by hand. Full size, the columns 0 0 0 0 80 80 80 80 blur ([1 2 1] / 4) into
  // 0 0 0 20 60 80 80 80; the 3x3 Laplacian of a picture constant down its columns is four
  // times the second difference across them: 0 0 80 80 -80 -80 0 0 (borders mirrored), mean
  // 0, variance 4 * 6400 / 8 = 3200. Halved, the columns 0 0 80 80 blur into 0 20 60 80 and
  // give 160 80 -80 -160: variance (2 * 25600 + 2 * 6400) / 4 = 16000.
  const cv::Mat img = edge(8, 4);
  const cv::Mat copy = img.clone();
  EXPECT_EQ(is_dark(img, 500).mean, 3200);
  const auto dark = is_dark(img, 500, 2);
  EXPECT_EQ(dark.mean, 16000);
  EXPECT_EQ(cv::norm(img, copy, cv::NORM_INF), 0.0);  // the input is left alone
  EXPECT_GT(is_dark(textured(101, 75), 500, 2).mean, 0);

  // The three tests share the measure; dark and blurry compare alike, bright the other way.
  const auto blurry = is_blurry(img, 500, 2);
  const auto bright = is_bright(img, 500, 2);
  EXPECT_EQ(blurry.mean, dark.mean);
  EXPECT_EQ(blurry.result, dark.result);
  EXPECT_EQ(bright.mean, dark.mean);
  // At the measure itself every comparison is false; one either side flips them.
  const auto m = dark.mean;
  EXPECT_FALSE(is_dark(img, m, 2).result);
  EXPECT_FALSE(is_bright(img, m, 2).result);
  EXPECT_FALSE(is_blurry(img, m, 2).result);
  EXPECT_TRUE(is_dark(img, m + 1, 2).result);
  EXPECT_TRUE(is_bright(img, m - 1, 2).result);
  EXPECT_EQ(is_bright(img, 12.5, 2).threshold, json(12.5));
}

TEST(ImageTests, UniformImageHasNoSharpness) {
  const cv::Mat flat(40, 60, CV_8UC3, cv::Scalar(30, 90, 200));
  EXPECT_EQ(is_dark(flat, 1).mean, 0);
  EXPECT_TRUE(is_dark(flat, 1).result);
  EXPECT_TRUE(is_blurry(flat, 1, 3).result);
  EXPECT_FALSE(is_bright(flat, 0).result);
  EXPECT_FALSE(is_dark(flat, 0).result);
}

TEST(ImageTests, BadArgumentsReachTheCaller) {
  const cv::Mat img = textured(20, 10);
  EXPECT_THROW(is_dark(img, 10, 0), vision::ZeroDivisionError);
  EXPECT_THROW(is_bright(img, 10, 11), std::exception);  // height shrinks to nothing
  EXPECT_THROW(is_blurry(img, "ten", 1), std::exception);
  EXPECT_THROW(is_dark(cv::Mat(10, 10, CV_8UC1, cv::Scalar(3)), 10), cv::Exception);
}

TEST(Gamma, GrayMeanGoesToMidGray) {
  const struct {
    std::initializer_list<int> in;
    std::vector<int> want;
  } cases[] = {
      {{127, 128}, {127, 128}},                // mean 127.5: gamma 1, unchanged
      {{30, 60, 100, 50}, {56, 127, 233, 102}},  // mean 60: gamma about 1.184
      {{150, 250}, {97, 156}},                 // mean 200: gamma about 0.915
      {{0, 0, 1, 2}, {255, 255, 1, 0}},        // mean 0.75: negative gamma
      {{0, 1, 250, 229}, {0, 1, 255, 245}},    // mean 120: 0 and 1 stay
  };
  for (const auto& c : cases) {
    for (auto fn : {gamma_correction_by_GRAY, gamma_correction_by_HSV}) {
      const auto r = fn(gray_pixels(c.in));
      EXPECT_EQ(first_channel(r.image), c.want) << r.gamma;
    }
  }
  EXPECT_EQ(gamma_correction_by_GRAY(gray_pixels({127, 128})).gamma, 1.0);
  EXPECT_NEAR(gamma_correction_by_HSV(gray_pixels({60})).gamma, 1.1841007, 1e-6);
  EXPECT_THROW(gamma_correction_by_GRAY(gray_pixels({0, 0})), vision::ValueError);
  EXPECT_THROW(gamma_correction_by_GRAY(gray_pixels({1, 1})), vision::ZeroDivisionError);
  EXPECT_THROW(gamma_correction_by_HSV(gray_pixels({0})), vision::ValueError);
  EXPECT_THROW(gamma_correction_by_HSV(gray_pixels({2, 0})), vision::ZeroDivisionError);
}

TEST(Gamma, HsvKeepsHueAndSaturation) {
  cv::Mat img(1, 2, CV_8UC3);
  img.at<cv::Vec3b>(0, 0) = {20, 40, 90};  // a dark orange
  img.at<cv::Vec3b>(0, 1) = {10, 10, 30};
  const auto r = gamma_correction_by_HSV(img);
  cv::Mat before, after;
  cv::cvtColor(img, before, cv::COLOR_BGR2HSV);
  cv::cvtColor(r.image, after, cv::COLOR_BGR2HSV);
  EXPECT_GT(r.gamma, 1.0);
  EXPECT_NEAR(after.at<cv::Vec3b>(0, 0)[0], before.at<cv::Vec3b>(0, 0)[0], 1);
  EXPECT_NEAR(after.at<cv::Vec3b>(0, 0)[1], before.at<cv::Vec3b>(0, 0)[1], 2);
  EXPECT_GT(after.at<cv::Vec3b>(0, 0)[2], before.at<cv::Vec3b>(0, 0)[2]);
  EXPECT_THROW(gamma_correction_by_HSV(cv::Mat(2, 2, CV_8UC1, cv::Scalar(9))), cv::Exception);
}

TEST(Mse, SumsChannelsOverPixels) {
  const cv::Mat a(2, 2, CV_8UC3, cv::Scalar(0, 0, 0)), b(2, 2, CV_8UC3, cv::Scalar(1, 1, 1));
  EXPECT_EQ(mse(a, a), 0.0);
  EXPECT_EQ(mse(a, b), 3.0);
  cv::Mat c(1, 4, CV_8UC1, cv::Scalar(10));
  cv::Mat d = c.clone();
  d.at<std::uint8_t>(0, 3) = 13;
  EXPECT_EQ(mse(c, d), 2.25);
  EXPECT_THROW(mse(a, c), std::exception);
  EXPECT_TRUE(std::isnan(mse(cv::Mat(0, 0, CV_8UC1), cv::Mat(0, 0, CV_8UC1))));
}
