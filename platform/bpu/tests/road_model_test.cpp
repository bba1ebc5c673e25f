/*
 * Checks the colour-based road model and the camera against a synthetic road scene whose true road
 * mask is known for every frame index. The model test draws a frame, feeds it as NV12, turns the
 * two-class output back into a mask and compares its overlap with the truth. The camera test
 * confirms that the drawn picture agrees with the mask and that the road bends.
 */
#include "platform/bpu/bpu.hpp"
#include "platform/bpu/road.hpp"
#include "platform/camera/camera.hpp"
#include "platform/camera/road_scene.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

using namespace platform;

namespace {

// Road pixels of a class map tensor (class 1 scoring highest).
cv::Mat road_of(const bpu::Tensor& t) {
  // A tie between the two classes counts as not road.
  cv::Mat m(t.height(), t.width(), CV_8UC1);
  for (int r = 0; r < t.height(); ++r)
    for (int c = 0; c < t.width(); ++c) m.at<std::uint8_t>(r, c) = t.at(0, r, c, 1) > t.at(0, r, c, 0) ? 255 : 0;
  return m;
}

// Two empty masks count as full agreement, which also avoids dividing by zero.
double iou(const cv::Mat& a, const cv::Mat& b) {
  const double inter = cv::countNonZero(a & b), uni = cv::countNonZero(a | b);
  return uni > 0 ? inter / uni : 1.0;
}

TEST(ColourRoadModel, FindsTheRoadOfTheSyntheticSceneAsItBends) {
  auto models = bpu::load("builtin:road-colour");
  ASSERT_EQ(models.size(), 1u);
  auto& model = *models.front();
  const auto shape = model.input_shape();
  EXPECT_EQ(shape.width, 320);
  EXPECT_EQ(shape.height, 240);
  for (std::int64_t index : {0, 100, 200, 300}) {  // straight, bent right, straight, bent left
    cv::Mat frame = camera::road_frame(index, 640, 480), input;
    cv::resize(frame, input, cv::Size(shape.width, shape.height), 0, 0, cv::INTER_NEAREST);
    camera::Bytes nv12;
    camera::bgr_to_nv12(input, nv12);
    const auto out = model.forward(nv12);
    ASSERT_EQ(out.size(), 1u);
    const auto& t = out.front();
    ASSERT_EQ(t.shape, (std::array<int, 4>{1, 120, 160, 2}));
    // The two scores of a pixel lie side by side and must sum to exactly 1.
    for (std::size_t i = 0; i < t.data.size(); i += 2) ASSERT_EQ(t.data[i] + t.data[i + 1], 1.0f);
    cv::Mat truth;
    // The output has half the input's width and height. Nearest-neighbour scaling keeps the mask
    // at 0 and 255, with no blended edge values.
    cv::resize(camera::road_truth(index, 640, 480), truth, cv::Size(160, 120), 0, 0, cv::INTER_NEAREST);
    EXPECT_GT(iou(road_of(t), truth), 0.9) << "frame " << index;
  }
  EXPECT_THROW(bpu::load("builtin:road-unknown"), bpu::BpuError);
  EXPECT_THROW(model.forward(std::vector<std::uint8_t>(10)), bpu::BpuError);
}

TEST(RoadScene, CameraDeliversTheBendingRoad) {
  auto cam = camera::make_camera({{"type", "road"}, {"paced", false}});
  ASSERT_EQ(cam->open_cam(0, 0, 30, 640, 480, 1080, 1920), 0);
  const auto first = cam->get_img(2, 640, 480);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), camera::nv12_size(640, 480));
  // The road is where the truth says: under it the picture is grey, beside it green.
  const cv::Mat pic = camera::road_frame(100, 640, 480), truth = camera::road_truth(100, 640, 480);
  EXPECT_EQ(truth.at<std::uint8_t>(470, 320), 255);
  const cv::Vec3b on = pic.at<cv::Vec3b>(470, 200), off = pic.at<cv::Vec3b>(470, 5);
  EXPECT_EQ(on, cv::Vec3b(95, 95, 100));
  EXPECT_GT(off[1], off[0] + 40);
  // Bent right at frame 100, left at frame 300: the far end of the road moves across.
  auto far_centre = [](std::int64_t i) {
    const cv::Mat t = camera::road_truth(i, 640, 480);
    // Treats the mask as binary, so m10 / m00 is the mean column of the road in rows 192 to 231.
    // The picture's centre is column 320, so the limits below ask for a shift of 100 pixels either
    // way.
    const cv::Moments m = cv::moments(t(cv::Rect(0, 192, 640, 40)), true);
    return m.m10 / m.m00;
  };
  EXPECT_GT(far_centre(100), 420);
  EXPECT_LT(far_centre(300), 220);
  EXPECT_EQ(cam->close_cam(), 0);
}

}  // namespace
