/*
 * Tests hand detection end to end on drawn hands, along with backend lookup, landmark drawing and
 * the simulated hand camera. Frames come from the camera scene in BGR or NV12, are converted to
 * RGB and go through a detector, and the landmarks are then reduced to which fingers stand up or
 * to a count of hands. The backend tests use names in a registry shared by the whole process and
 * files in a temporary directory, and clean up both at their end.
 */
#include "platform/camera/hand_scene.hpp"
#include "platform/hands/builtin.hpp"
#include "platform/hands/fake.hpp"
#include "platform/hands/hands.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include <filesystem>
#include <fstream>

using namespace platform::hands;
using platform::camera::HandPose;
using platform::camera::hand_frame;

namespace {

// Swaps the first and third channels, since the drawn frames are BGR and the detectors are given
// RGB.
cv::Mat rgb_of(const cv::Mat& bgr) {
  cv::Mat rgb;
  cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
  return rgb;
}

// Which of the four fingers (index to little) stand up: the tip above its root.
std::array<bool, 4> extended(const Hand& h) {
  std::array<bool, 4> up{};
  // Image y grows downward, so a raised tip has the smaller y. Neighbouring fingers lie 4
  // landmarks apart, as in hand_connections, so f = 0 is the index finger and f = 3 the little
  // one.
  for (int f = 0; f < 4; ++f) up[f] = h.landmark[INDEX_TIP + 4 * f].y < h.landmark[INDEX_MCP + 4 * f].y;
  return up;
}

TEST(HandsBuiltin, ReadsTheSignOfADrawnHand) {
  struct Case {
    HandPose pose;
    std::array<bool, 4> up;
  };
  const Case cases[] = {{HandPose::palm, {true, true, true, true}},
                        {HandPose::fist, {false, false, false, false}},
                        {HandPose::yeah, {true, true, false, false}}};
  // One detector serves both sizes and every pose, so anything it wrongly kept from an earlier
  // frame could show as a wrong sign.
  BuiltinDetector d(Options{});
  for (const auto& size : {cv::Size(320, 240), cv::Size(640, 480)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(static_cast<int>(c.pose));
      SCOPED_TRACE(size.width);
      const Result r = d.process(rgb_of(hand_frame(c.pose, size.width, size.height)));
      // An assertion that stops the test here, because the next lines index the first hand.
      ASSERT_EQ(r.multi_hand_landmarks.size(), 1u);
      const Hand& h = r.multi_hand_landmarks[0];
      EXPECT_EQ(extended(h), c.up);
      // The wrist lies below the palm and every point inside the image.
      EXPECT_GT(h.landmark[WRIST].y, h.landmark[MIDDLE_MCP].y);
      for (const auto& p : h.landmark) {
        EXPECT_GT(p.x, 0.0);
        EXPECT_LT(p.x, 1.0);
        EXPECT_GT(p.y, 0.0);
        EXPECT_LT(p.y, 1.0);
      }
      ASSERT_FALSE(h.classification.empty());
      EXPECT_GT(h.classification[0].score, 0.5);
    }
  }
  EXPECT_TRUE(d.process(rgb_of(hand_frame(HandPose::none, 320, 240))).multi_hand_landmarks.empty());
}

TEST(HandsBuiltin, ReadsAMirroredOrSmallerHandOffCentre) {
  struct Case {
    HandPose pose;
    std::array<bool, 4> up;
  };
  const Case cases[] = {{HandPose::palm, {true, true, true, true}},
                        {HandPose::fist, {false, false, false, false}},
                        {HandPose::yeah, {true, true, false, false}}};
  BuiltinDetector d(Options{});
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.pose));
    cv::Mat mirrored;
    cv::flip(hand_frame(c.pose, 640, 480), mirrored, 1);  // the thumb on the other side
    Result r = d.process(rgb_of(mirrored));
    ASSERT_EQ(r.multi_hand_landmarks.size(), 1u);
    EXPECT_EQ(extended(r.multi_hand_landmarks[0]), c.up);
    // Half the size, in the top-left quarter of the backdrop.
    cv::Mat canvas = hand_frame(HandPose::none, 640, 480);
    // The canvas region shares the canvas's pixels, and resize writes into it in place because its
    // size and type already match. With another size, resize would allocate a new image and leave
    // the canvas without a hand.
    cv::resize(hand_frame(c.pose, 640, 480), canvas(cv::Rect(20, 10, 320, 240)), cv::Size(320, 240));
    r = d.process(rgb_of(canvas));
    ASSERT_EQ(r.multi_hand_landmarks.size(), 1u);
    EXPECT_EQ(extended(r.multi_hand_landmarks[0]), c.up);
    // Landmarks must be relative to the whole canvas, not to the pasted part: a point in the
    // middle of the small picture lies at column 20 + 160 = 180, so x is 180 / 640, about 0.28.
    EXPECT_LT(r.multi_hand_landmarks[0].landmark[WRIST].x, 0.5);
  }
}

// Checks the limits of the options: zero hands gives an empty result, a threshold of 0.95 rejects
// the drawn palm that the default accepts, and a single-channel image throws.
TEST(HandsBuiltin, ConfidenceAndHandCountFollowTheOptions) {
  const cv::Mat rgb = rgb_of(hand_frame(HandPose::palm, 320, 240));
  Options none;
  none.max_num_hands = 0;
  EXPECT_TRUE(BuiltinDetector(none).process(rgb).multi_hand_landmarks.empty());
  Options strict;
  strict.min_detection_confidence = 0.95;
  EXPECT_TRUE(BuiltinDetector(strict).process(rgb).multi_hand_landmarks.empty());
  EXPECT_THROW(BuiltinDetector(Options{}).process(cv::Mat(10, 10, CV_8UC1)), HandsError);
}

TEST(HandsBackends, LookUpWithoutLoading) {
  EXPECT_TRUE(find_backend("builtin"));
  EXPECT_FALSE(find_backend("mediapipe"));
  EXPECT_FALSE(find_backend(""));
  EXPECT_FALSE(find_backend("dnn:/no/such/model.onnx"));
  EXPECT_FALSE(find_backend("fake:unregistered"));
  EXPECT_THROW(make_detector("dnn:/no/such/model.onnx", Options{}), HandsError);
  EXPECT_THROW(make_detector("nothing", Options{}), HandsError);

  // The test keeps its own pointer, so it can push results and read the call count after
  // make_detector has wrapped the same object.
  auto scripted = std::make_shared<ScriptedDetector>();
  set_fake_detector("t", scripted);
  ASSERT_TRUE(find_backend("fake:t"));
  auto d = make_detector("fake:t", Options{});
  std::array<cv::Point2d, kLandmarks> pts;
  for (int i = 0; i < kLandmarks; ++i) pts[i] = {10.0 * i, 5.0 * i};
  Result one;
  // Pixels become fractions of the given size: landmark 20 lies at x = 10 * 20 = 200, which is 200
  // / 320 = 0.625.
  one.multi_hand_landmarks.push_back(hand_from_pixels(pts, 320, 240, 0.7));
  scripted->push(one);
  const Result r = d->process(cv::Mat(240, 320, CV_8UC3));
  ASSERT_EQ(r.multi_hand_landmarks.size(), 1u);
  EXPECT_DOUBLE_EQ(r.multi_hand_landmarks[0].landmark[20].x, 200.0 / 320);
  EXPECT_TRUE(d->process(cv::Mat(240, 320, CV_8UC3)).multi_hand_landmarks.empty());  // standing: no hand
  // Both calls went through the wrapper to the scripted object that the test holds.
  EXPECT_EQ(scripted->process_count(), 2u);
  set_fake_detector("broken", nullptr);
  EXPECT_TRUE(find_backend("fake:broken"));  // present, but it fails to load
  EXPECT_THROW(make_detector("fake:broken", Options{}), HandsError);
  // The registry outlives this test, so the names are removed to keep them from later lookups in
  // the same process.
  clear_fake_detector("t");
  clear_fake_detector("broken");
}

TEST(HandsDrawing, DrawsEveryConnectionAndLandmark) {
  std::array<cv::Point2d, kLandmarks> pts;
  // The points run from (20, 40) to (260, 160), so every dot lies fully inside the 320 by 240
  // image.
  for (int i = 0; i < kLandmarks; ++i) pts[i] = {20.0 + 12 * i, 40.0 + 6 * i};
  const Hand h = hand_from_pixels(pts, 320, 240);
  cv::Mat img(240, 320, CV_8UC3, cv::Scalar(0, 0, 0));
  draw_landmarks(img, h);
  // The filled dot has a radius of 3, so the tested pixel is covered even if scaling back and
  // truncating moves the centre by one pixel.
  for (const auto& p : pts) EXPECT_NE(img.at<cv::Vec3b>(cv::Point(p)), cv::Vec3b(0, 0, 0));
  // Four connections for each of the first four groups and five for the last: 4 * 4 + 5 = 21.
  EXPECT_EQ(hand_connections().size(), 21u);
}

}  // namespace

namespace {

// Each step supplies what the step before lacked, so loading gets further each time but still ends
// in HandsError.
TEST(HandsBackends, DnnNeedsItsSidecar) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("hands-dnn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto model = dir / "hand.onnx";
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // lookup.
  std::ofstream(model) << "not a model";
  ASSERT_TRUE(find_backend("dnn:" + model.string()));  // found: the file is there
  EXPECT_THROW(make_detector("dnn:" + model.string(), Options{}), HandsError);  // no sidecar
  std::ofstream(model.string() + ".json") << R"({"input": {"width": 224}})";
  EXPECT_THROW(make_detector("dnn:" + model.string(), Options{}), HandsError);  // incomplete sidecar
  // Opening the stream again truncates the file, so this sidecar replaces the incomplete one.
  std::ofstream(model.string() + ".json") << R"({"input": {"width": 224, "height": 224}, "landmarks": "a", "score": "b"})";
  EXPECT_THROW(make_detector("dnn:" + model.string(), Options{}), HandsError);  // not a model
  std::filesystem::remove_all(dir);
}

TEST(HandScene, ShowsEachSignInTurn) {
  auto cam = platform::camera::make_camera({{"type", "hand"}, {"hold", 2}, {"paced", false}});
  ASSERT_EQ(cam->open_cam(0, 0, 15, {320}, {240}), 0);
  BuiltinDetector d(Options{});
  std::vector<std::size_t> hands;
  for (int i = 0; i < 12; ++i) {
    auto nv12 = cam->get_img(2, 320, 240);
    ASSERT_TRUE(nv12);
    // NV12 holds one brightness byte per pixel and half as many colour bytes: 320 * 240 * 3 / 2 =
    // 115200.
    ASSERT_EQ(nv12->size(), 320u * 240 * 3 / 2);
    // Wraps the frame's bytes without copying them, as 360 rows of 320, so nv12 must live until
    // the conversion is done.
    cv::Mat yuv(240 * 3 / 2, 320, CV_8UC1, nv12->data()), rgb;
    cv::cvtColor(yuv, rgb, cv::COLOR_YUV2RGB_NV12);
    hands.push_back(d.process(rgb).multi_hand_landmarks.size());
  }
  // palm, none, fist, none, V sign, none: two frames each.
  EXPECT_EQ(hands, (std::vector<std::size_t>{1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0}));
  // Frame 4 with a hold of 2 falls in step 4 / 2 = 2, counted from 0: palm, none, fist.
  EXPECT_EQ(platform::camera::hand_scene_pose(4, 2), HandPose::fist);
  EXPECT_THROW(platform::camera::make_camera({{"type", "hand"}, {"hold", 0}}), std::invalid_argument);
}

}  // namespace
