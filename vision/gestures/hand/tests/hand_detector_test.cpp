/*
 * Checks how the hand detector shifts colours, chooses one hand from an estimator's result and
 * converts landmarks to pixels, then runs the builtin estimator on drawn scenes. Scripted results
 * are pushed into the Rig before the findHands() call that consumes them. findPosition() reads
 * what that search stored, so it yields nothing until a search has run. The last two tests send
 * whole frames through frame_pass() and judge the pattern found.
 */
#include "rig.hpp"

#include "platform/camera/hand_scene.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <fstream>

using namespace finger_test;
using vision::handDetector;

namespace {

// Reads the first pixel only, which is the whole image for the one-pixel inputs used here. OpenCV
// keeps 8-bit hue in 0 to 179.
cv::Vec3b hsv_at(const cv::Mat& bgr) {
  cv::Mat hsv;
  cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
  return hsv.at<cv::Vec3b>(0, 0);
}

// The 8-bit conversions round, so a colour may not come back exactly. The tests therefore compare
// at the clamped ends or with a pixel made the same way.
cv::Mat of_hsv(int h, int s, int v) {
  cv::Mat hsv(1, 1, CV_8UC3, cv::Scalar(h, s, v)), bgr;
  cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
  return bgr;
}

TEST(FingerHandDetector, ColourOffsetAsATable) {
  const cv::Mat img = of_hsv(10, 200, 230);
  // All zero, however written: the very same image.
  for (const json& off : {json::array({0, 0, 0}), json::array(), json::array({0}), json::array({0.0, 0, 0})}) {
    // Equal data pointers prove that no copy was made. Short arrays are accepted here because
    // every value present is zero.
    EXPECT_EQ(handDetector::add_hsv_offset(img, off).data, img.data) << off.dump();
  }
  // 230 + 40 = 270 is held at 255; below, 10 - 40 = -30 is held at 0.
  EXPECT_EQ(hsv_at(handDetector::add_hsv_offset(img, json::array({0, 0, 40})))[2], 255);
  EXPECT_EQ(hsv_at(handDetector::add_hsv_offset(of_hsv(10, 200, 10), json::array({0, 0, -40})))[2], 0);
  EXPECT_EQ(hsv_at(handDetector::add_hsv_offset(img, json::array({-20, 0, 0})))[0], 0);  // not wrapped to 170
  // Once a value is nonzero, all three channels must be given.
  EXPECT_THROW(handDetector::add_hsv_offset(img, json::array({0, 5})), std::out_of_range);
  EXPECT_THROW(handDetector::add_hsv_offset(img, json::array({7})), std::out_of_range);
  // A nonzero fourth value defeats the all-zero shortcut, so a new image results although the
  // three channel offsets are zero.
  const cv::Mat again = handDetector::add_hsv_offset(img, json::array({0, 0, 0, 5}));
  EXPECT_NE(again.data, img.data);
  EXPECT_EQ(again.size(), img.size());
  EXPECT_EQ(hsv_at(img), hsv_at(of_hsv(10, 200, 230)));  // the input is never written
}

// The points alternate between the box's edges: i = 0 gives the bottom left, 1 the top right, 2
// the top left and 3 the bottom right. Their bounding box is thus exactly w by h, in pixels of a
// 320 x 240 image.
platform::hands::Hand box_hand(double x0, double y0, double w, double h) {
  std::array<cv::Point2d, 21> p;
  for (int i = 0; i < 21; ++i) p[i] = {x0 + (i % 2) * w, y0 + (i % 3 == 0 ? h : 0)};
  return platform::hands::hand_from_pixels(p, 320, 240);
}

TEST(FingerHandDetector, ChoosesTheLargestHandWithinTheAreaLimits) {
  // Limits for a 320 x 240 image: min 192, max 38400 square pixels.
  struct Case {
    const char* name;
    std::vector<platform::hands::Hand> hands;
    // Index into hands, or -1 when none qualifies.
    int chosen;
  };
  // 300 x 200 = 60000 exceeds the maximum, so the smaller hand wins. 16 x 12 = 192 equals the
  // minimum and is refused, so the lower comparison is strict.
  const Case cases[] = {
      {"no hand", {}, -1},
      {"equal areas: the earlier", {box_hand(10, 10, 40, 40), box_hand(100, 100, 40, 40)}, 0},
      {"the larger", {box_hand(10, 10, 20, 20), box_hand(100, 100, 40, 40)}, 1},
      {"above the maximum: the smaller within", {box_hand(0, 0, 300, 200), box_hand(100, 100, 40, 40)}, 1},
      {"exactly the minimum: none", {box_hand(10, 10, 16, 12)}, -1},
  };
  Rig rig;
  cv::Mat img(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::hands::Result r;
    r.multi_hand_landmarks = c.hands;
    rig.scripted->push(r);
    auto found = rig.loop->detector->findHands(img, false, json::array({0, 0, 0}));
    EXPECT_EQ(found.handNo, c.chosen);
    EXPECT_EQ(found.img.data, img.data);
    // The result is stored even when no hand was chosen.
    ASSERT_TRUE(rig.loop->detector->results);
  }
}

TEST(FingerHandDetector, ABrokenMaximumMattersOnlyPastTheMinimum) {
  json doc = gesture_conf("fake:rig");
  // The operator lacks its right operand, so evaluating this limit throws.
  doc["finger"]["hand"]["constrain"]["detect"]["area"]["max"] = "img_w **";
  Rig rig(doc);
  cv::Mat img(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
  platform::hands::Result small;
  // An area of 100 fails the minimum of 192, so the maximum is not evaluated. The later 100 x 100
  // hand passes the minimum and reaches it.
  small.multi_hand_landmarks = {box_hand(0, 0, 10, 10)};
  rig.scripted->push(small);
  EXPECT_EQ(rig.loop->detector->findHands(img).handNo, -1);
  platform::hands::Result big;
  big.multi_hand_landmarks = {box_hand(0, 0, 100, 100)};
  rig.scripted->push(big);
  EXPECT_THROW(rig.loop->detector->findHands(img), vision::expr::ExprError);
}

TEST(FingerHandDetector, LandmarkPositionsTruncateTowardZero) {
  Rig rig;
  platform::hands::Hand h;
  h.landmark[0] = {0.5, 0.25, -0.25};
  h.landmark[1] = {-0.01, 0.49, 0.03};
  h.landmark[2] = {0.99, 1.02, 0};
  h.classification.push_back({0.75, "Right"});
  platform::hands::Result r;
  r.multi_hand_landmarks = {h};
  rig.scripted->push(r);
  cv::Mat img(480, 640, CV_8UC3, cv::Scalar(0, 0, 0));
  auto& d = *rig.loop->detector;
  EXPECT_TRUE(d.findPosition(img, 0).lmList.empty());  // before any search
  d.findHands(img);
  auto pos = d.findPosition(img, 0, true);
  ASSERT_EQ(pos.lmList.size(), 21u);
  // x and z scale with the width, y with the height: 0.5 * 640 = 320, 0.25 * 480 = 120, -0.25 *
  // 640 = -160.
  EXPECT_EQ(pos.lmList[0], (vision::LandmarkEntry{0, 320, 120, -160}));
  // -0.01 * 640 = -6.4 becomes -6, where rounding down would give -7.
  EXPECT_EQ(pos.lmList[1], (vision::LandmarkEntry{1, -6, 235, 19}));
  EXPECT_EQ(pos.lmList[2][1], 633);
  // 1.02 * 480 = 489.6 becomes 489, below the image's last row: positions are not clamped to the
  // image.
  EXPECT_EQ(pos.lmList[2][2], 489);
  EXPECT_EQ(pos.hand_Score, 0.75);
  // at() takes the row first, so this is the pixel at x 320, y 120.
  EXPECT_EQ(img.at<cv::Vec3b>(120, 320), cv::Vec3b(255, 0, 255));  // magenta dot
  // -1, the answer for no chosen hand, gives an empty list, whereas an index past the stored hands
  // throws.
  EXPECT_TRUE(d.findPosition(img, -1).lmList.empty());
  EXPECT_THROW(d.findPosition(img, 1), std::out_of_range);
}

TEST(FingerHandDetector, BuiltinEstimatorTellsTheDrawnSignsApart) {
  using platform::camera::HandPose;
  struct Case {
    HandPose pose;
    Pattern found;
  };
  const Case cases[] = {{HandPose::palm, Pattern::PALMOPENDOWN},
                        {HandPose::fist, Pattern::CLENCHEDFIST},
                        {HandPose::yeah, Pattern::YEAH},
                        {HandPose::none, Pattern::NONE}};
  Rig rig(gesture_conf("builtin"));
  ASSERT_TRUE(rig.loop->detector->mediapipe_spec);
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pose));
    // found describes the latest pass, so one Rig can serve every pose in turn.
    rig.loop->frame_pass(platform::camera::hand_frame(c.pose, 640, 480));
    EXPECT_EQ(rig.loop->found, c.found);
    EXPECT_TRUE(rig.printed.empty()) << rig.printed.front();
  }
}

}  // namespace

namespace {

TEST(FingerHandDetector, SampleConfigurationReadsTheSceneSigns) {
  std::ifstream in(CART_SOURCE_DIR "/config/vision.json");
  // The last argument lets the parser skip comments in the file; the one before it makes malformed
  // input throw.
  json doc = json::parse(in, nullptr, true, true);
  doc["finger"]["enable"] = true;
  Rig rig(doc);
  using platform::camera::HandPose;
  const std::pair<HandPose, Pattern> cases[] = {{HandPose::palm, Pattern::PALMOPENDOWN},
                                                {HandPose::fist, Pattern::CLENCHEDFIST},
                                                {HandPose::yeah, Pattern::YEAH}};
  for (const auto& [pose, pattern] : cases) {
    SCOPED_TRACE(static_cast<int>(pose));
    rig.loop->frame_pass(platform::camera::hand_frame(pose, 640, 480));
    EXPECT_EQ(rig.loop->found, pattern);
  }
  // Nothing printed means that no limit expression in the sample configuration failed to evaluate
  // on these passes.
  EXPECT_TRUE(rig.printed.empty());
}

}  // namespace
