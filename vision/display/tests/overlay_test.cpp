/*
 * Draws the debug overlay on a black canvas and checks it pixel by pixel, with no window opened.
 * Each test starts from the settings of pass(), changes what its mode needs, runs the drawing
 * halves together or one by one, and then looks for labels with text_at. The returned slides are
 * checked for title, order and position. Expected label positions are baseline origins, counted
 * from the top, from kH upwards, or from the right edge through right().
 */
#include "vision/exhibitor/overlay.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

using namespace vision;

namespace {

constexpr int kW = 640, kH = 480;

// Whether `text` stands at `org` in `colour`: every pixel the text lights (drawn alone on
// black with the same font, scale and thickness) has that colour in the canvas, and inside
// the text's own box the canvas has that colour nowhere else.
::testing::AssertionResult text_at(const cv::Mat& canvas, const std::string& text, cv::Point org, COLOR colour,
                                   double scale = 0.75, int thickness = 1) {
  // The reference has the canvas size, so both images share coordinates and a text running over an
  // edge is clipped alike in both.
  cv::Mat ref(canvas.size(), CV_8UC1, cv::Scalar(0));
  cv::putText(ref, text, org, cv::FONT_HERSHEY_PLAIN, scale, cv::Scalar(255), thickness);
  const cv::Vec3b want(static_cast<uchar>(bgr(colour).b), static_cast<uchar>(bgr(colour).g),
                       static_cast<uchar>(bgr(colour).r));
  int lit = 0;
  for (int y = 0; y < canvas.rows; ++y)
    for (int x = 0; x < canvas.cols; ++x)
      if (ref.at<uchar>(y, x)) {
        // Counting the lit pixels keeps the check from passing with nothing compared, as it would
        // for an empty text or an origin off the canvas.
        ++lit;
        if (canvas.at<cv::Vec3b>(y, x) != want)
          return ::testing::AssertionFailure() << "'" << text << "' not drawn at (" << x << ", " << y << ")";
      }
  if (lit == 0) return ::testing::AssertionFailure() << "'" << text << "' lights nothing at that place";
  int baseline = 0;
  const cv::Size size = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, scale, thickness, &baseline);
  // Rows of the text above its baseline, away from the lines above and below.
  const cv::Rect box = cv::Rect(org.x, org.y - size.height + 2, size.width, size.height - 2) & cv::Rect(0, 0, canvas.cols, canvas.rows);
  // The second pass rejects a longer or different text that merely covers the wanted pixels. It
  // skips the top two rows of the box and everything from the baseline down, where neighbouring
  // lines, ten pixels apart, may reach in.
  for (int y = box.y; y < box.y + box.height; ++y)
    for (int x = box.x; x < box.x + box.width; ++x)
      if (!ref.at<uchar>(y, x) && canvas.at<cv::Vec3b>(y, x) == want)
        return ::testing::AssertionFailure() << "more than '" << text << "' drawn at (" << x << ", " << y << ")";
  return ::testing::AssertionSuccess();
}

// The x origin that makes a text end at the right canvas edge: 640 minus its measured width. Scale
// and thickness must be those of the drawing, since both affect the width.
int right(const std::string& text, double scale, int thickness) {
  int b = 0;
  return kW - cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, scale, thickness, &b).width;
}

// Common starting values. Fields left out keep their defaults, and several tests expect those
// defaults on screen, such as the "PW: None" and "person:-1" labels.
DisplayPass pass(MODE mode) {
  DisplayPass v;
  v.debug = true;
  v.current_cart_mode = mode;
  v.camera_id = 0;
  v.version_detail = "-bench";
  v.dev_get_buf_timeout = "0";
  v.fps_label = "FPS: 14.93";
  v.sysinfo_label = "CPU: 48.0C";
  v.image_resized_resolution = {640, 360};
  v.image_resized_sliding_window_lefttop = {120, 0};
  v.freezing_FPS_timeout_count = 1;
  v.freezing_duration_timeout_count = 2;
  v.faulter = "00000000000";
  v.vs_id = 3;
  v.FIGURER_name = "person";
  return v;
}

cv::Mat black() { return cv::Mat(kH, kW, CV_8UC3, cv::Scalar(0, 0, 0)); }

}  // namespace

TEST(Overlay, StandbyLabelsTimeoutLinesFaultWordAndWorkerBlock) {
  auto v = pass(MODE::STANDBY);
  // The empty third line still takes its ten pixel row: the lines start at y = 20, so the fourth
  // stands at 20 + 3 * 10 = 50 and the fifth at 60.
  v.dev_get_buf_timeout = "cam timeout 1\ncam timeout 2\n\nline 4\nline 5";
  // Read as binary, this word is 16, the same as faulter_value below. A word with a set digit is
  // expected in red; the all-zero word of the motor release test is expected in green.
  v.faulter = "00000010000";
  v.faulter_value = 16;
  // Covers each way a value is printed: a number as it is, false as "False", and a missing entry
  // as "None".
  v.dimwinker = DimwinkerEntries{json(2), json(false), std::nullopt, json(0.5)};
  v.finger = FingerEntries{std::nullopt};  // never published: None, not a stale value
  cv::Mat c = black();
  // The first half only draws on the canvas; the slides come from the second half, which is why
  // the two are called separately here.
  EXPECT_TRUE(draw_display_first_half(c, v).empty());

  EXPECT_TRUE(text_at(c, "FPS: 14.93", {5, 10}, COLOR::YELLOW));
  EXPECT_TRUE(text_at(c, "CPU: 48.0C", {5, 20}, COLOR::YELLOW));
  EXPECT_TRUE(text_at(c, "[640, 360]-(120, 0)", {5, 30}, COLOR::YELLOW));
  for (auto [line, y] : std::vector<std::pair<std::string, int>>{
           {"cam timeout 1", 20}, {"cam timeout 2", 30}, {"line 4", 50}, {"line 5", 60}})
    EXPECT_TRUE(text_at(c, line, {right(line, 0.75, 1), y}, COLOR::RED)) << line;
  EXPECT_TRUE(text_at(c, "00000010000", {right("00000010000", 2, 2), kH}, COLOR::RED, 2, 2));
  EXPECT_TRUE(text_at(c, "(0)-bench", {5, kH}, COLOR::YELLOW));
  EXPECT_TRUE(text_at(c, "COUNT:  2", {5, kH - 60}, COLOR::GREEN));
  EXPECT_TRUE(text_at(c, "DUSKY:  False", {5, kH - 50}, COLOR::GREEN));
  EXPECT_TRUE(text_at(c, "LIGHT:  None", {5, kH - 40}, COLOR::GREEN));
  EXPECT_TRUE(text_at(c, "BLURRY: 0.5", {5, kH - 30}, COLOR::GREEN));
  // The hand line is drawn at scale 1, unlike its neighbours at 0.75, so the scale must be passed
  // for the reference to match.
  EXPECT_TRUE(text_at(c, "HAND:  None", {5, kH - 20}, COLOR::GREEN, 1, 1));
  EXPECT_TRUE(text_at(c, "CAMID:  3, FRZN: 1/2", {5, kH - 10}, COLOR::RED));
  // The check tells texts and colours apart.
  EXPECT_FALSE(text_at(c, "HAND:  True", {5, kH - 20}, COLOR::GREEN, 1, 1));
  EXPECT_FALSE(text_at(c, "CAMID:  3, FRZN: 1/2", {5, kH - 10}, COLOR::GREEN));
  // One row below the real label, so a right text at a wrong height is also refused.
  EXPECT_FALSE(text_at(c, "[640, 360]-(120, 0)", {5, 40}, COLOR::YELLOW));

  const auto slides = draw_display_second_half(c, v);
  ASSERT_EQ(slides.size(), 1u);
  EXPECT_EQ(slides[0].win_title, "main");
  EXPECT_EQ(slides[0].win_position, (std::pair{0, 30}));
  EXPECT_EQ(slides[0].image.data, c.data);  // put_slide takes the copy
}

TEST(Overlay, MotorReleaseHasOnlyTheWorkerBlockAndNoFaultIsGreen) {
  auto v = pass(MODE::MOTORRELEASE);
  v.finger = FingerEntries{json("CLENCHEDFIST")};
  cv::Mat c = black();
  draw_display(c, v);
  EXPECT_TRUE(text_at(c, "00000000000", {right("00000000000", 2, 2), kH}, COLOR::GREEN, 2, 2));
  // A timeout text of "0" is not hidden: it is drawn as a single red line in the first row.
  EXPECT_TRUE(text_at(c, "0", {right("0", 0.75, 1), 20}, COLOR::RED));
  EXPECT_TRUE(text_at(c, "HAND:  CLENCHEDFIST", {5, kH - 20}, COLOR::GREEN, 1, 1));
  EXPECT_FALSE(text_at(c, "FPS: 14.93", {5, 10}, COLOR::YELLOW));
  // No cover-the-lens front end: its four rows stay empty.
  EXPECT_EQ(cv::countNonZero(c(cv::Rect(0, kH - 75, 200, 40)).reshape(1)), 0);
}

// Both person modes must give the same layout. The worker block sits 60 pixels higher than in
// standby: the hand line is at kH - 80 instead of kH - 20.
TEST(Overlay, PersonFollowingLabelsAndTheBlockMovedUp) {
  for (MODE mode : {MODE::VISIONFOLLOW, MODE::VISIONMARCH}) {
    auto v = pass(mode);
    v.finger = FingerEntries{json(3)};
    cv::Mat c = black();
    const auto slides = draw_display(c, v);
    EXPECT_TRUE(text_at(c, "P/T: 0.000/0.000", {5, 30}, COLOR::YELLOW));
    EXPECT_TRUE(text_at(c, "PW: None", {5, 40}, COLOR::YELLOW));
    EXPECT_TRUE(text_at(c, "[640, 360]-(120, 0)", {5, 50}, COLOR::YELLOW));
    // With no person counted yet the share is shown as 0.00%, not as the NaN that 0/0 would give.
    EXPECT_TRUE(text_at(c, "0/0=0.00%", {5, 60}, COLOR::YELLOW));
    EXPECT_TRUE(text_at(c, "person:-1", {5, 70}, COLOR::YELLOW));
    EXPECT_TRUE(text_at(c, "HAND:  3", {5, kH - 80}, COLOR::GREEN, 1, 1));
    EXPECT_TRUE(text_at(c, "CAMID:  3, FRZN: 1/2", {5, kH - 70}, COLOR::RED));
    ASSERT_EQ(slides.size(), 1u);
    EXPECT_EQ(slides[0].win_title, "main");
  }
  auto v = pass(MODE::VISIONFOLLOW);
  // Times are shown with three rounded decimals: 0.0421 becomes 0.042 and 0.0016 becomes 0.002.
  v.figurer_timeexecuted = 0.0421;
  v.tracker_timeexecuted = 0.0016;
  v.output_pipe_info = "-3,1200,1180,25,2,800,0,0";
  // The share is the fakeperson count over the person count: 1/3 gives 33.33%.
  v.current_vision_follow_count_person = 3;
  v.current_vision_follow_count_fakeperson = 1;
  v.previous_p_miss_count = 4;
  cv::Mat c = black();
  draw_display(c, v);
  EXPECT_TRUE(text_at(c, "P/T: 0.042/0.002", {5, 30}, COLOR::YELLOW));
  EXPECT_TRUE(text_at(c, "PW: -3,1200,1180,25,2,800,0,0", {5, 40}, COLOR::YELLOW));
  EXPECT_TRUE(text_at(c, "1/3=33.33%", {5, 60}, COLOR::YELLOW));
  EXPECT_TRUE(text_at(c, "person:4", {5, 70}, COLOR::YELLOW));
}

TEST(Overlay, RouteFollowingLabelsPoseWindowAndOutline) {
  auto v = pass(MODE::VISIONTAPE);
  v.waysider = true;
  v.waysider_timeexecuted = 0.0412;
  v.current_cartroad_mode = MODE::ROAD_PATHEXECUTE_START;
  v.ret_frame_outline = cv::Mat(120, 160, CV_8UC3, cv::Scalar(9, 9, 9));
  v.tape_more_debug = true;
  // A first value of 5000 lands 50 pixels from the centre of the 200 x 200 pose image, one pose to
  // the right at (150, 100) and one above at (100, 50). The centre itself must stay black.
  v.cartpose = {{5000, 90}, {5000, 0}};
  // A missing status field keeps its place between the slashes as "None", giving "1/0/1234/None".
  v.current_cart_status = {std::string("1"), std::string("0"), std::string("1234"), std::nullopt};
  cv::Mat c = black();
  auto slides = draw_display(c, v);
  EXPECT_TRUE(text_at(c, "FPS: 0.04", {5, 30}, COLOR::YELLOW));
  EXPECT_TRUE(text_at(c, "1/0/1234/None", {5, 40}, COLOR::YELLOW));
  EXPECT_TRUE(text_at(c, "s", {5, 60}, COLOR::YELLOW));
  // countNonZero takes a single channel, so reshape(1) lays the three colour channels side by side
  // without copying. The inertial row stays blank because inertor was never set.
  EXPECT_EQ(cv::countNonZero(c(cv::Rect(0, 45, 200, 5)).reshape(1)), 0);  // no inertial line
  ASSERT_EQ(slides.size(), 3u);
  EXPECT_EQ(slides[0].win_title, "cartposes");
  EXPECT_FALSE(slides[0].win_position);
  // This refers into slides, so it must be read before slides is assigned again below.
  const cv::Mat& poses = slides[0].image;
  ASSERT_EQ(poses.size(), cv::Size(200, 200));
  EXPECT_EQ(poses.at<cv::Vec3b>(100, 150), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(poses.at<cv::Vec3b>(50, 100), cv::Vec3b(0, 255, 0));
  EXPECT_EQ(poses.at<cv::Vec3b>(100, 100), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(slides[1].win_title, "outline");
  EXPECT_EQ(slides[1].win_position, (std::pair{520, 30}));
  EXPECT_EQ(slides[2].win_title, "main");

  // Without the extra switch, a road follower or an outline: only the road word and "main".
  v.tape_more_debug = false;
  // The poses and the outline image are still held in v, so a single remaining slide shows that
  // the switches, not missing data, keep the other two away.
  v.waysider = false;
  // Here inertor is present but its four values are empty, and rows 22 to 49 must still be blank.
  v.inertor = std::array<std::optional<std::string>, 4>{};
  cv::Mat c2 = black();
  slides = draw_display(c2, v);
  ASSERT_EQ(slides.size(), 1u);
  EXPECT_TRUE(text_at(c2, "s", {5, 60}, COLOR::YELLOW));
  EXPECT_EQ(cv::countNonZero(c2(cv::Rect(0, 22, 200, 28)).reshape(1)), 0);
}

// With debug off both the canvas and the slide list must stay untouched, even in a mode that
// otherwise draws many labels.
TEST(Overlay, DebugOffDrawsAndShowsNothing) {
  auto v = pass(MODE::VISIONFOLLOW);
  v.debug = false;
  cv::Mat c = black();
  EXPECT_TRUE(draw_display(c, v).empty());
  EXPECT_EQ(cv::countNonZero(c.reshape(1)), 0);
}
