#include "vision/strip_gauger.hpp"

#include "platform/camera/tape_scene.hpp"
#include "tape_fixture.hpp"
#include "vision/enums.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

using namespace vision;
using tapetest::Tape;

namespace {

constexpr std::int64_t kProjection = static_cast<std::int64_t>(MODE::TAPECALIBRATION_PROJECTION);
constexpr std::int64_t kVertical = static_cast<std::int64_t>(MODE::TAPECALIBRATION_DISTANCE_VERTICAL);
constexpr std::int64_t kHorizontal = static_cast<std::int64_t>(MODE::TAPECALIBRATION_DISTANCE_HORIZONTAL);
const cv::Scalar kYellow(0, 255, 255);
const cv::Scalar kBlueTape(200, 80, 20);

cv::Mat gray(int w = 640, int h = 480) { return cv::Mat(h, w, CV_8UC3, cv::Scalar(120, 120, 120)); }

// A frame with a filled tape quadrilateral drawn in the tape colour.
cv::Mat tape_frame(const std::vector<cv::Point>& corners, int w = 640, int h = 480) {
  cv::Mat img = gray(w, h);
  cv::fillPoly(img, std::vector<std::vector<cv::Point>>{corners}, kBlueTape);
  return img;
}

bool column_is(const cv::Mat& img, int x, const cv::Scalar& c) {
  for (int y = 0; y < img.rows; ++y)
    if (img.at<cv::Vec3b>(y, x) != cv::Vec3b(c[0], c[1], c[2])) return false;
  return true;
}

bool row_is(const cv::Mat& img, int y, const cv::Scalar& c) {
  for (int x = 0; x < img.cols; ++x)
    if (img.at<cv::Vec3b>(y, x) != cv::Vec3b(c[0], c[1], c[2])) return false;
  return true;
}

}  // namespace

// ---- set-up and tables -----------------------------------------------------------------------

TEST(TapeCalibrationerState, SizeColourAndTablesComeFromTheConfiguration) {
  Tape t;
  EXPECT_EQ(t.caler->w, 640);
  EXPECT_EQ(t.caler->h, 480);
  EXPECT_EQ(t.caler->color1_H_min, json(90));
  EXPECT_EQ(t.caler->color1_V_max, json(255));
  EXPECT_EQ(t.caler->pixelsV, (std::vector<std::int64_t>{0, 120, 240}));
  EXPECT_EQ(t.caler->distancesH, (std::vector<std::int64_t>{-654, 0, 654}));
  EXPECT_EQ(t.caler->camera_projection_rect.type(), CV_32F);
  EXPECT_EQ(t.caler->camera_projection_rect.at<float>(2, 1), 479.0f);
  EXPECT_FALSE(t.caler->M.has_value());
  EXPECT_EQ(TapeCalibrationer(t.conf, t.logger, "x").w, 400);
  EXPECT_EQ(TapeCalibrationer(t.conf, t.logger, "x").h, 300);

  t.sink->clear();
  t.caler->reset();
  EXPECT_EQ(t.sink->texts(), (std::vector<std::string>{
                                 "--------------- TapeCalibrationer:reset ---------------",
                                 "d: [[0, 0], [639, 0], [639, 479], [0, 479]]",
                                 "d: 0:3480,120:2934,240:2388", "[0 120 240]", "[3480 2934 2388]",
                                 "d: 0:-654,320:0,639:654", "[0 320 639]", "[-654 0 654]"}));
}

TEST(TapeCalibrationerState, TableTextsAreReadInOrderAndBadOnesFailTheReset) {
  struct Case {
    std::string text;
    std::vector<std::int64_t> pixels, values;  // empty pixels: the reset fails
  };
  const Case cases[] = {
      {"120:50,80:100,120:70", {120, 80, 120}, {50, 100, 70}},
      {"15:30:45", {15}, {30}},
      {" 15 : 30 ,-2:+4", {15, -2}, {30, 4}},
      {"15:3.5", {}, {}},
      {"", {}, {}},
      {"1:1,", {}, {}},
      {"1:1,2", {}, {}},
  };
  for (const auto& c : cases) {
    Tape t;
    t.conf->modify("camera_projection_distance_pixels_mapping", [&](json& s) { s["d"]["value"] = c.text; });
    if (c.pixels.empty()) {
      EXPECT_ANY_THROW(t.caler->reset()) << c.text;
      // The table keeps its old, consistent contents.
      EXPECT_EQ(t.caler->pixelsV.size(), t.caler->distancesV.size()) << c.text;
      EXPECT_EQ(t.caler->pixelsV, (std::vector<std::int64_t>{0, 120, 240})) << c.text;
    } else {
      t.caler->reset();
      EXPECT_EQ(t.caler->pixelsV, c.pixels) << c.text;
      EXPECT_EQ(t.caler->distancesV, c.values) << c.text;
    }
  }
  // Without the rectangle, or without the colour preset, no calibrator is made.
  EXPECT_ANY_THROW(Tape([](json& d) { d.erase("camera_projection_rect_points"); }));
  EXPECT_ANY_THROW(Tape([](json& d) { d["calibration"]["color1"] = "green"; }));
}

TEST(TapeCalibrationerState, TableTextsJoinThePairsInArrayOrder) {
  Tape t;
  struct Case {
    std::vector<std::int64_t> pixels, values;
    std::string text;
  };
  const Case cases[] = {{{250, 200, 150}, {100, 150, 200}, "250:100,200:150,150:200"},
                        {{120}, {350}, "120:350"},
                        {{40}, {-15}, "40:-15"},
                        {{200, 250, 200}, {1, 2, 3}, "200:1,250:2,200:3"},
                        {{1, 2}, {1}, ""},
                        {{}, {}, ""}};
  for (const auto& c : cases) {
    t.caler->pixelsV = c.pixels;
    t.caler->distancesV = c.values;
    t.caler->pixelsH = c.pixels;
    t.caler->distancesH = c.values;
    EXPECT_EQ(t.caler->_get_vertical_map_pixel_distance_string(), c.text);
    EXPECT_EQ(t.caler->_get_horizontal_map_pixel_distance_string(), c.text);
  }
}

// ---- drawing routines ------------------------------------------------------------------------

TEST(TapeDrawing, ProjectionOfTheWholeFrameIsTheFrame) {
  Tape t({400, 300});
  cv::Mat frame(300, 400, CV_8UC3);
  cv::randu(frame, 0, 255);
  const cv::Mat rect = (cv::Mat_<float>(4, 2) << 0, 0, 399, 0, 399, 299, 0, 299);
  const cv::Mat out = t.caler->process_projected_frame(frame, rect);
  EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF), 0);
  ASSERT_TRUE(t.caler->M);
  EXPECT_LT(cv::norm(*t.caler->M, cv::Mat::eye(3, 3, CV_64F), cv::NORM_INF), 1e-9);
  // Any frame size gives the calibrator's size; outside the frame is black.
  const cv::Mat wide = (cv::Mat_<float>(4, 2) << -100, 0, 399, 0, 399, 299, -100, 299);
  const cv::Mat out2 = t.caler->process_projected_frame(cv::Mat(50, 80, CV_8UC3, cv::Scalar::all(255)), wide);
  EXPECT_EQ(out2.size(), cv::Size(400, 300));
  EXPECT_EQ(out2.at<cv::Vec3b>(150, 0), cv::Vec3b(0, 0, 0));
  EXPECT_ANY_THROW(t.caler->process_projected_frame(frame, cv::Mat(3, 2, CV_32F, cv::Scalar(1))));
}

TEST(TapeDrawing, DrawTextCentresLinesAndPullsThemBackIntoTheImage) {
  const int face = cv::FONT_HERSHEY_SIMPLEX;
  int base = 0;
  auto expect_at = [&](const std::string& text, cv::Point2d anchor, const std::vector<cv::Point>& origins,
                       std::optional<cv::Scalar> outline) {
    cv::Mat got(300, 400, CV_8UC3, cv::Scalar::all(60)), want = got.clone();
    draw_text(got, text, anchor, cv::Scalar(255, 255, 255), 0.5, 1, face, outline);
    std::size_t i = 0;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
      if (outline) cv::putText(want, line, origins.at(i), face, 0.5, *outline, 3, cv::LINE_AA);
      cv::putText(want, line, origins.at(i), face, 0.5, cv::Scalar(255, 255, 255), 1, cv::LINE_AA);
      ++i;
    }
    EXPECT_EQ(i, origins.size()) << text;
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0) << text;
  };
  const cv::Size ab = cv::getTextSize("ab", face, 0.5, 1, &base);
  expect_at("ab", {200, 10}, {{200 - ab.width / 2, 10 + ab.height}}, cv::Scalar(0, 0, 0));
  expect_at("ab", {0, 10}, {{0, 10 + ab.height}}, std::nullopt);
  expect_at("ab", {400, 10}, {{400 - ab.width, 10 + ab.height}}, std::nullopt);
  // Three lines 1.5 heights apart; the one whose baseline falls below the image moves up by
  // the whole block's advance.
  const double step = ab.height * 1.5;
  const int y0 = 280;
  std::vector<cv::Point> origins;
  for (int i = 0; i < 3; ++i) {
    double y = y0 + i * step + ab.height;
    if (y > 300) y -= step * 3;
    origins.emplace_back(200 - ab.width / 2, static_cast<int>(y));
  }
  EXPECT_EQ(origins[0].y, y0 + ab.height);  // the first fits, the two others are pulled up
  EXPECT_LT(origins[1].y, origins[0].y);
  expect_at("ab\nab\nab\n", {200, y0}, origins, std::nullopt);
  cv::Mat blank(10, 10, CV_8UC3, cv::Scalar::all(0));
  draw_text(blank, "", {5, 5});
  EXPECT_EQ(cv::countNonZero(blank.reshape(1)), 0);
}

// ---- the step --------------------------------------------------------------------------------

TEST(TapeStep, WithoutAModeNoBranchRunsAndBothFramesAreWritten) {
  Tape t;
  cv::Mat frame = gray();
  frame.at<cv::Vec3b>(100, 100) = cv::Vec3b(1, 2, 3);
  for (const std::optional<std::int64_t> mode : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{2}}) {
    const auto r = t.caler->process(frame, mode, 120, json(35));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(cv::norm(r.image, frame, cv::NORM_INF), 0);
    EXPECT_NE(r.image.data, frame.data);
  }
  const cv::Mat original = t.image("original.png"), resized = t.image("resized.png");
  EXPECT_EQ(cv::norm(resized, frame, cv::NORM_INF), 0);
  // The time stamp is only in the original's copy, at (5, 20) in yellow.
  cv::Mat stamp;
  cv::inRange(original(cv::Rect(5, 8, 200, 13)), kYellow, kYellow, stamp);
  EXPECT_GT(cv::countNonZero(stamp), 20);
  EXPECT_EQ(t.overlay(), json::object());
  EXPECT_FALSE(t.caler->process(cv::Mat(), kVertical).ok);

  Tape bad([](json& d) { d["calibration"].erase("original_saved_image"); });
  EXPECT_ANY_THROW(bad.caler->process(frame, kVertical));
  EXPECT_EQ(bad.overlay(), json::object());
}

// The tape of the synthetic scene is found and its corners are stored: the running
// configuration holds the new rectangle and the projected view is saved.
TEST(TapeProjection, TheSceneTapeGivesTheProjectionRectangle) {
  Tape t;
  const cv::Mat frame = platform::camera::tape_scene_frame(3, 640, 480);
  const auto r = t.caler->process(frame, kProjection);
  ASSERT_TRUE(r.ok) << fmt::format("{}", fmt::join(t.sink->texts(), "\n"));
  const json o = t.overlay();
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(o.begin().key(), "camera_projection_rect_points");
  const json& value = o.at("camera_projection_rect_points").at("0").at("value");
  const auto scene = platform::camera::tape_scene_layout(640, 480);
  ASSERT_EQ(value.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(value[i][0].is_number_integer());
    EXPECT_NEAR(value[i][0].get<double>(), scene.corners[i].x, 2.0) << i;
    EXPECT_NEAR(value[i][1].get<double>(), scene.corners[i].y, 2.0) << i;
  }
  EXPECT_EQ(o.at("camera_projection_rect_points").at("index"), json("0"));
  EXPECT_EQ(o.at("camera_projection_basis_center_ratio").dump(), "0.5");
  const double ratio = o.at("camera_basis_center_ratio").get<double>();
  EXPECT_NEAR(ratio, 0.5, 0.01);
  // The running configuration takes it when read again: a reset before that keeps the old
  // rectangle, one after it takes the new.
  const float old_corner = t.caler->camera_projection_rect.at<float>(2, 0);
  t.caler->reset();
  EXPECT_EQ(t.caler->camera_projection_rect.at<float>(2, 0), old_corner);
  ASSERT_TRUE(t.conf->readAll());
  t.caler->reset();
  EXPECT_EQ(t.caler->camera_projection_rect.at<float>(2, 0), value[2][0].get<float>());
  // The projected view of the tape: the tape's outer edge along the image border.
  const cv::Mat projected = t.image("projected.png");
  ASSERT_EQ(projected.size(), cv::Size(640, 480));
  EXPECT_LT(cv::norm(projected.at<cv::Vec3b>(2, 320), cv::Vec3b(200, 80, 20)), 60.0);
  EXPECT_GT(cv::norm(projected.at<cv::Vec3b>(240, 320), cv::Vec3b(200, 80, 20)), 100.0);
  // The display image carries the marks, the frame does not.
  EXPECT_GT(cv::norm(r.image, frame, cv::NORM_INF), 0);
  EXPECT_EQ(cv::norm(t.image("resized.png"), r.image, cv::NORM_INF), 0);
}

TEST(TapeProjection, NoTapeATooSmallTapeAndAMissingOverlayStoreNothing) {
  {
    Tape t;
    const auto r = t.caler->process(gray(), kProjection);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(t.sink->texts().empty());
    EXPECT_EQ(t.overlay(), json::object());
    EXPECT_FALSE(std::filesystem::exists(t.dir / "projected.png"));
    // Only the red search trapezoid is drawn.
    cv::Mat red;
    cv::inRange(r.image, cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
    EXPECT_GT(cv::countNonZero(red), 500);
  }
  {
    Tape t;  // 20 x 20 pixels: the area is below min_area
    const auto r = t.caler->process(tape_frame({{300, 400}, {320, 400}, {320, 420}, {300, 420}}), kProjection);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(t.sink->texts(), std::vector<std::string>{"80/400"});
    EXPECT_EQ(t.overlay(), json::object());
  }
  {
    Tape t;  // outside the search trapezoid (above its top edge)
    EXPECT_FALSE(t.caler->process(tape_frame({{200, 20}, {440, 20}, {440, 150}, {200, 150}}), kProjection).ok);
    EXPECT_EQ(t.overlay(), json::object());
  }
  {
    Tape t;
    std::filesystem::remove(t.overlay_file);
    const auto r = t.caler->process(platform::camera::tape_scene_frame(0, 640, 480), kProjection);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(t.errors().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(t.overlay_file));
    EXPECT_FALSE(std::filesystem::exists(t.dir / "projected.png"));
  }
}

// The worked corners: tl (130, 40), tr (281, 41), br (395, 290), bl (12, 288); the centre
// lines at 205, 203 and 204 give the ratio 204 / 400.
TEST(TapeProjection, CornersAreOrderedAndTheCentreRatioComputed) {
  Tape t([](json& d) {
    d["calibration"]["roi_bottom_up_ratio"] = 0.95;
    d["calibration"]["roi_upper_center_side_ratio"] = 1.0;
  }, {400, 300});
  const auto r = t.caler->process(tape_frame({{12, 288}, {130, 40}, {281, 41}, {395, 290}}, 400, 300), kProjection);
  ASSERT_TRUE(r.ok) << fmt::format("{}", fmt::join(t.sink->texts(), "\n"));
  const json o = t.overlay();
  // The drawn corners come back within a pixel (the bottom-left one is rasterised one row up).
  const json want = json::parse("[[130, 40], [281, 41], [395, 290], [12, 288]]");
  const json& got = o.at("camera_projection_rect_points").at("0").at("value");
  ASSERT_EQ(got.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(got[i][0], want[i][0]) << i;
    EXPECT_NEAR(got[i][1].get<int>(), want[i][1].get<int>(), 1) << i;
  }
  EXPECT_EQ(o.at("camera_basis_center_ratio").get<double>(), 204.0 / 400);
  EXPECT_TRUE(t.sink->contains("[130, 40]"));  // the contour's first point
  // The centre line at 204 is white where nothing else is drawn.
  EXPECT_EQ(r.image.at<cv::Vec3b>(10, 204), cv::Vec3b(255, 255, 255));
  EXPECT_EQ(r.image.at<cv::Vec3b>(10, 205), cv::Vec3b(242, 243, 244));
  EXPECT_EQ(r.image.at<cv::Vec3b>(10, 203), cv::Vec3b(249, 249, 243));
}

// With the debug view on, the mask and the projected view go beside the display image, also
// when the frame is wider than the calibrator's size.
TEST(TapeProjection, DebugViewIsJoinedEvenWhenTheWidthsDiffer) {
  Tape t([](json& d) {
    d["tape_calibration_more_debug"] = true;
    // A search region around the whole tape, measured in the calibrator's smaller size.
    d["calibration"]["roi_bottom_up_ratio"] = 0.5;
    d["calibration"]["roi_upper_center_side_ratio"] = 1.6;
    d["calibration"]["roi_buttom_center_side_ratio"] = 3.2;
  }, {400, 300});
  const auto r = t.caler->process(platform::camera::tape_scene_frame(0, 640, 480), kProjection);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.image.size(), cv::Size(640 + 320, 480));
  EXPECT_TRUE(t.errors().empty());
}

// ---- vertical distances ------------------------------------------------------------------------

TEST(TapeVertical, ARequestChangesItsRowAndEveryFrameSavesTheTable) {
  Tape t;
  const cv::Mat frame = gray();
  auto r = t.caler->process(frame, kVertical, 120, json(3000));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(t.caler->distancesV, (std::vector<std::int64_t>{3480, 3000, 2388}));
  const json o = t.overlay();
  EXPECT_EQ(o.at("camera_projection_distance_pixels_mapping").dump(),
            R"({"index":"0","0":{"value":"0:3480,120:3000,240:2388"}})");
  EXPECT_TRUE(t.sink->contains("SAVE: 0:3480,120:3000,240:2388"));
  EXPECT_TRUE(t.sink->contains("[1]"));
  // Lines across the projected image at each row, labels on them.
  for (int row : {0, 120, 240}) EXPECT_TRUE(row_is(r.image, row, kYellow)) << row;
  EXPECT_EQ(cv::norm(t.image("projected.png"), r.image, cv::NORM_INF), 0);
  // The running configuration keeps its table until it is read again: a reset brings the old
  // value back and the next frame saves that; after a reload a reset keeps the new one.
  t.caler->reset();
  EXPECT_EQ(t.caler->distancesV, (std::vector<std::int64_t>{3480, 2934, 2388}));
  EXPECT_TRUE(t.caler->process(frame, kVertical, std::nullopt, std::nullopt).ok);
  EXPECT_EQ(t.overlay().at("camera_projection_distance_pixels_mapping").at("0").at("value"),
            json("0:3480,120:2934,240:2388"));
  EXPECT_TRUE(t.caler->process(frame, kVertical, 120, json(3000)).ok);
  ASSERT_TRUE(t.conf->readAll());
  t.caler->reset();
  EXPECT_EQ(t.caler->distancesV, (std::vector<std::int64_t>{3480, 3000, 2388}));

  // A row that is not in the table changes nothing; the table is saved all the same.
  t.sink->clear();
  r = t.caler->process(frame, kVertical, 121, json(1));
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(t.sink->contains("[]"));
  EXPECT_EQ(t.caler->distancesV, (std::vector<std::int64_t>{3480, 3000, 2388}));
  // A position text is no request here.
  r = t.caler->process(frame, kVertical, 120, json("130,85"));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(t.caler->distancesV[1], 3000);
}

TEST(TapeVertical, OnlyTheFirstOfTwoEqualRowsChanges) {
  Tape t([](json& d) { d["camera_projection_distance_pixels_mapping"]["d"]["value"] = "40:1,40:2"; });
  EXPECT_TRUE(t.caler->process(gray(), kVertical, 40, json(9)).ok);
  EXPECT_EQ(t.caler->distancesV, (std::vector<std::int64_t>{9, 2}));
}

TEST(TapeVertical, SuccessNeedsTheTableTheOverlayAndTheImage) {
  {
    Tape t;  // unequal counts: nothing drawn or written
    t.caler->pixelsV.push_back(300);
    EXPECT_FALSE(t.caler->process(gray(), kVertical, 120, json(1)).ok);
    EXPECT_EQ(t.caler->distancesV[1], 1);
    EXPECT_EQ(t.overlay(), json::object());
    EXPECT_FALSE(std::filesystem::exists(t.dir / "projected.png"));
  }
  {
    Tape t;  // no overlay: one error line, the image is still written, no success
    std::filesystem::remove(t.overlay_file);
    EXPECT_FALSE(t.caler->process(gray(), kVertical).ok);
    EXPECT_EQ(t.errors().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(t.overlay_file));
    EXPECT_TRUE(std::filesystem::exists(t.dir / "projected.png"));
  }
  {
    Tape t([](json& d) { d["calibration"]["projected_saved_image"] = "/nonexistent-folder/p.png"; });
    EXPECT_FALSE(t.caler->process(gray(), kVertical).ok);
    EXPECT_EQ(t.errors(), std::vector<std::string>{"cannot write the image '/nonexistent-folder/p.png'"});
    EXPECT_EQ(t.overlay().size(), 1u);  // the table itself was stored
  }
}

// ---- horizontal lengths --------------------------------------------------------------------------

TEST(TapeHorizontal, ColumnsAreDrawnDownTheImageAndEdited) {
  Tape t([](json& d) { d["camera_projection_horizontal_length_pixels_mapping"]["d"]["value"] = "0:-1,200:0,399:1"; },
         {400, 300});
  const auto r = t.caler->process(gray(), kHorizontal, 200, json(150));
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.image.size(), cv::Size(400, 300));
  for (int x : {0, 200, 399}) EXPECT_TRUE(column_is(r.image, x, kYellow)) << x;
  EXPECT_EQ(t.overlay().at("camera_projection_horizontal_length_pixels_mapping").at("0").at("value"),
            json("0:-1,200:150,399:1"));
  // The label of column 200 is centred on it, on the fifth text row.
  int base = 0;
  const cv::Size size = cv::getTextSize("200:150", cv::FONT_HERSHEY_PLAIN, 1, 1, &base);
  cv::Mat want(300, 400, CV_8UC3, cv::Scalar::all(0));
  cv::putText(want, "200:150", cv::Point(200 - size.width / 2, 5 * size.height), cv::FONT_HERSHEY_PLAIN, 1, kYellow, 1);
  cv::Mat got_yellow, want_yellow;
  const cv::Rect band(0, 4 * size.height, 400, size.height + 2);
  cv::inRange(r.image(band), kYellow, kYellow, got_yellow);
  cv::inRange(want(band), kYellow, kYellow, want_yellow);
  cv::Mat missing = want_yellow & ~got_yellow;
  EXPECT_EQ(cv::countNonZero(missing), 0);
}

// ---- floor grid --------------------------------------------------------------------------------

namespace {

json grid(int rows, int cols) {
  json t = json::array();
  for (int i = 0; i < rows; ++i) {
    json row = json::array();
    for (int j = 0; j < cols; ++j) row.push_back({10 * j, 100 * i});
    t.push_back(row);
  }
  return t;
}

void grid_section(json& d, int rows, int cols) {
  d["camera_projection_surface_location_pixels_mapping"] = {
      {"enable", true},
      {"horizontal_axis_pixels", {20, 100, 200, 300, 380}},
      {"vertical_axis_pixels", {20, 100, 200, 280}},
      {"index", "g"},
      {"g", {{"value", grid(rows, cols)}}}};
}

}  // namespace

TEST(TapeFloorGrid, APointNumberAndAPositionSetOneCell) {
  Tape t([](json& d) { grid_section(d, 4, 5); }, {400, 300});
  auto r = t.caler->process(gray(400, 300), kHorizontal, 7, json("130,85"));
  ASSERT_TRUE(r.ok);
  const auto texts = t.sink->texts();
  const std::vector<std::string> want{"7", "130,85", "7:[20, 100]", "SAVE: 7:[130, 85]"};
  EXPECT_TRUE(std::search(texts.begin(), texts.end(), want.begin(), want.end()) != texts.end());
  const auto sec = t.conf->get("camera_projection_surface_location_pixels_mapping");
  EXPECT_EQ(sec->at("g").at("value")[1][2], json::parse("[130, 85]"));
  const json stored = t.overlay().at("camera_projection_surface_location_pixels_mapping");
  EXPECT_EQ(stored.at("index"), json("0"));
  EXPECT_EQ(stored.at("0").at("value")[1][2], json::parse("[130, 85]"));
  EXPECT_FALSE(stored.contains("enable"));
  EXPECT_EQ(sec->at("enable"), json(true));  // the base keys stay in the running configuration
  // Red dots at the grid points.
  EXPECT_EQ(r.image.at<cv::Vec3b>(100, 200), cv::Vec3b(0, 0, 255));

  // No request, a text without a comma, a whole number and a point beyond the table: no change.
  for (const std::optional<json>& pos : {std::optional<json>{}, std::optional<json>{json("130")},
                                         std::optional<json>{json(130)}}) {
    EXPECT_FALSE(t.caler->process(gray(400, 300), kHorizontal, 8, pos).ok);
  }
  EXPECT_FALSE(t.caler->process(gray(400, 300), kHorizontal, 20, json("1,1")).ok);
  EXPECT_EQ(t.conf->get("camera_projection_surface_location_pixels_mapping")->at("g").at("value"),
            stored.at("0").at("value"));
}

// Numbers run over the table's own columns, as the labels show them.
TEST(TapeFloorGrid, RequestsAreDecodedWithTheTablesColumnCount) {
  Tape t([](json& d) { grid_section(d, 4, 3); }, {400, 300});
  ASSERT_TRUE(t.caler->process(gray(400, 300), kHorizontal, 3, json("7,8")).ok);
  EXPECT_EQ(t.conf->get("camera_projection_surface_location_pixels_mapping")->at("g").at("value")[1][0],
            json::parse("[7, 8]"));
}

TEST(TapeFloorGrid, NegativeNumbersAndBadPositionsChangeNothing) {
  Tape t([](json& d) { grid_section(d, 4, 5); }, {400, 300});
  const json before = t.conf->get("camera_projection_surface_location_pixels_mapping")->at("g").at("value");
  EXPECT_FALSE(t.caler->process(gray(400, 300), kHorizontal, -1, json("1,1")).ok);
  EXPECT_EQ(t.errors(), std::vector<std::string>{"grid point -1 rejected: grid point numbers are not negative"});
  EXPECT_ANY_THROW(t.caler->process(gray(400, 300), kHorizontal, 7, json("130,x")));
  EXPECT_EQ(t.conf->get("camera_projection_surface_location_pixels_mapping")->at("g").at("value"), before);
  EXPECT_EQ(t.overlay(), json::object());
}

// ---- failures met in every pass ---------------------------------------------------------

namespace {

std::size_t count_of(const std::vector<std::string>& lines, const std::string& fragment) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; }));
}

}  // namespace

// The projection step saves in every pass that finds the tape. A refused overlay (a link at
// its path) is told once over many passes, not once a pass; a different refusal (a folder
// there) is told again, and so is the link's once a save worked in between.
TEST(TapeFailures, ARefusedOverlayIsToldOnceUntilWhatIsThereChanges) {
  Tape t;
  const cv::Mat frame = platform::camera::tape_scene_frame(3, 640, 480);
  auto passes = [&](int n) {
    for (int i = 0; i < n; ++i) EXPECT_FALSE(t.caler->process(frame, kProjection).ok);
  };
  std::filesystem::remove(t.overlay_file);
  testkit::write_file(t.dir / "elsewhere.json", "{}");
  std::filesystem::create_symlink(t.dir / "elsewhere.json", t.overlay_file);
  passes(20);
  EXPECT_EQ(count_of(t.errors(), "is a link, never followed"), 1u) << fmt::format("{}", fmt::join(t.errors(), "\n"));
  EXPECT_EQ(t.errors().size(), 1u);

  std::filesystem::remove(t.overlay_file);
  std::filesystem::create_directory(t.overlay_file);
  passes(20);
  EXPECT_EQ(t.errors().size(), 2u) << fmt::format("{}", fmt::join(t.errors(), "\n"));

  std::filesystem::remove(t.overlay_file);
  testkit::write_file(t.overlay_file, "{}");
  EXPECT_TRUE(t.caler->process(frame, kProjection).ok);
  std::filesystem::remove(t.overlay_file);
  std::filesystem::create_symlink(t.dir / "elsewhere.json", t.overlay_file);
  passes(20);
  EXPECT_EQ(count_of(t.errors(), "is a link, never followed"), 2u) << fmt::format("{}", fmt::join(t.errors(), "\n"));
  EXPECT_EQ(t.errors().size(), 3u);
}

// A refused grid point request stays pending and comes back every pass: told once; another
// refused request is told, and the first again after a pass without it.
TEST(TapeFailures, ARefusedGridRequestIsToldOnceUntilTheRequestChanges) {
  Tape t([](json& d) { grid_section(d, 4, 5); }, {400, 300});
  const std::string first = "grid point -1 rejected: grid point numbers are not negative";
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(t.caler->process(gray(400, 300), kHorizontal, -1, json("1,1")).ok);
  EXPECT_EQ(t.errors(), std::vector<std::string>{first});
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(t.caler->process(gray(400, 300), kHorizontal, -2, json("1,1")).ok);
  EXPECT_EQ(t.errors().size(), 2u);
  EXPECT_FALSE(t.caler->process(gray(400, 300), kHorizontal).ok);  // no request in this pass
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(t.caler->process(gray(400, 300), kHorizontal, -1, json("1,1")).ok);
  EXPECT_EQ(count_of(t.errors(), first), 2u);
  EXPECT_EQ(t.errors().size(), 3u);
}
