#include "vision/boardcam_frames.hpp"

#include "platform/camera/camera.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

using namespace vision;
using namespace vision::boardcam;

TEST(BoardCamFrames, ConversionKeepsTheTunedColourCode) {
  cv::Mat bgr(480, 640, CV_8UC3, cv::Scalar(40, 90, 200));
  platform::camera::Bytes nv12;
  platform::camera::bgr_to_nv12(bgr, nv12);
  ASSERT_EQ(nv12.size(), 460800u);
  const cv::Mat frame = convert_frame(nv12, 640, 480, 320, 240);
  EXPECT_EQ(frame.size(), cv::Size(320, 240));
  EXPECT_EQ(frame.type(), CV_8UC3);
  // Same bytes through the code the pipeline always used, for reference.
  cv::Mat yuv(720, 640, CV_8UC1, nv12.data()), ref, ref_small;
  cv::cvtColor(yuv, ref, cv::COLOR_YUV420sp2RGB);
  cv::resize(ref, ref_small, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
  EXPECT_EQ(cv::norm(frame, ref_small, cv::NORM_INF), 0);
  // It is not the plain NV12 decode: red and blue come out near, but not equal to, the scene.
  cv::Mat plain;
  cv::cvtColor(yuv, plain, cv::COLOR_YUV2BGR_NV12);
  EXPECT_GT(cv::norm(ref, plain, cv::NORM_INF), 10);
  EXPECT_THROW(convert_frame(platform::camera::Bytes(460799), 640, 480, 320, 240), ValueError);
}

TEST(BoardCamFrames, DifferenceMeasure) {
  const json on = {{"difference_measure", {{"enable", 1}, {"test_verify", ""}, {"diff_gray_threshold", 10}}}};
  const json off = {{"difference_measure", {{"enable", 0}, {"test_verify", 1}, {"diff_gray_threshold", 10}}}};
  const json test_mode = {{"difference_measure", {{"enable", "yes"}, {"test_verify", true}, {"diff_gray_threshold", 10}}}};
  cv::Mat a(48, 64, CV_8UC3, cv::Scalar(100, 100, 100));
  cv::Mat b = a.clone();
  b.at<cv::Vec3b>(3, 3) = cv::Vec3b(110, 110, 110);  // gray change exactly 10: no change
  cv::Mat c = a.clone();
  c.at<cv::Vec3b>(3, 3) = cv::Vec3b(111, 111, 111);

  DifferenceMeasure m;
  EXPECT_EQ(m.measure(a, on), std::nullopt);  // first frame: nothing to compare with
  EXPECT_EQ(m.measure(b, on), 0);
  EXPECT_EQ(m.measure(a, on), 0);
  EXPECT_EQ(m.measure(c, on), 1);
  EXPECT_EQ(m.total_pixels, 48 * 64);
  EXPECT_EQ(m.diff_on_pixels, 1);

  DifferenceMeasure quiet;
  EXPECT_EQ(quiet.measure(a, off), std::nullopt);
  EXPECT_EQ(quiet.measure(c, off), std::nullopt);
  EXPECT_TRUE(quiet.prev_frame.has_value());  // the private copy is kept either way

  DifferenceMeasure self;
  EXPECT_EQ(self.measure(a, test_mode), 0);
  EXPECT_EQ(self.measure(c, test_mode), 0);

  EXPECT_THROW(m.measure(a, json::object()), std::exception);
}

TEST(BoardCamFrames, CaptureTimeText) {
  const auto t = std::chrono::system_clock::now();
  const auto text = capture_text(t);
  ASSERT_EQ(text.size(), kCaptureTextLength);
  EXPECT_EQ(std::chrono::time_point_cast<std::chrono::microseconds>(parse_capture_text(text)),
            std::chrono::time_point_cast<std::chrono::microseconds>(t));
  EXPECT_EQ(parse_capture_text(std::u32string(text.begin(), text.end())), parse_capture_text(text));
  for (const char* bad : {"", "2026-12-17 18:56:20", "2026-13-17 18:56:20.123456", "2026-02-30 18:56:20.123456",
                          "2026-12-17T18:56:20.123456", "2026-12-17 18:56:2x.123456"})
    EXPECT_THROW(parse_capture_text(std::string(bad)), ValueError) << bad;
}

TEST(BoardCamFrames, ArrivalRateRidesOutOneGapAndFallsWhenFramesStop) {
  using namespace std::chrono_literals;
  const ArrivalRate::time_point t0{};
  ArrivalRate r;
  EXPECT_EQ(r.at(t0), 0.0);
  r.arrive(t0);
  EXPECT_DOUBLE_EQ(r.at(t0 + 500ms), 2.0);  // one frame: the time since it counts
  auto t = t0;
  for (int i = 0; i < 30; ++i) r.arrive(t += 100ms);
  EXPECT_NEAR(r.at(t), 10.0, 0.1);
  // One gap of 5 s (the host held up, or the camera paused once), then frames again: the
  // rate stays well above a freeze threshold of 1 instead of reading 0.2.
  r.arrive(t += 5s);
  EXPECT_GT(r.at(t + 10ms), 5.0);
  for (int i = 0; i < 10; ++i) r.arrive(t += 100ms);
  EXPECT_GT(r.at(t), 9.0);
  // Frames stop: the rate falls as one over the time since the last one.
  EXPECT_DOUBLE_EQ(r.at(t + 2s), 0.5);
  EXPECT_DOUBLE_EQ(r.at(t + 10s), 0.1);
  // Two arrivals at the same instant count once and change nothing.
  const double before = r.at(t);
  r.arrive(t);
  EXPECT_DOUBLE_EQ(r.at(t), before);
}
