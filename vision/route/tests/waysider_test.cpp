#include "vision/waysider.hpp"

#include "road_fixture.hpp"

#include "platform/camera/road_scene.hpp"

#include <gtest/gtest.h>
#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <fstream>

using namespace vision;
using roadtest::FakeImu;
using roadtest::RoadFixture;
using roadtest::class_scores;
using A = ROAD_ACTION_COMMANDS;

namespace {

cv::Mat blank_mask() { return cv::Mat(96, 128, CV_8UC1, cv::Scalar(0)); }

TEST(WaysiderSetUp, MapScaleAndInitialState) {
  RoadFixture f(128, 96, 800, 600, 4000, 3000);
  auto w = f.make(false);
  EXPECT_EQ(w->premap_distance_imageaxis_ratio, std::make_pair(5.0, 5.0));
  EXPECT_EQ(w->current_action, A::STOP);
  const auto st = w->stations();
  EXPECT_EQ(st.station_set_index, 0);
  EXPECT_FALSE(st.station_first || st.station_second || w->station_spin || w->station_current);
  EXPECT_TRUE(testkit::wait_until([&] { return w->model() != nullptr; }));
  EXPECT_EQ(w->model_h(), 64);
  EXPECT_EQ(w->model_w(), 64);
  EXPECT_TRUE(f.log.second->contains(spdlog::level::info, "--------------- Waysider:_load_model ---------------"));
  EXPECT_TRUE(testkit::wait_until([&] { return !f.log.second->matching("Model(fake:" + f.model_name).empty(); }));
}

TEST(WaysiderSetUp, UnreadableMapFailsConstruction) {
  RoadFixture f;
  f.set_road([](json& r) { r["premap"]["file"] = "/nonexistent/route.png"; });
  EXPECT_THROW(f.make(false), ValueError);
  f.set_road([](json& r) { r["premap"].erase("real_distance"); });
  EXPECT_ANY_THROW(f.make(false));
}

TEST(WaysiderFrame, WithoutModelOrImageNothingRuns) {
  RoadFixture f;
  f.set_road([](json& r) { r["scripted"]["model"] = "fake:nobody-registered-this"; });
  auto w = f.make(false);
  EXPECT_TRUE(testkit::wait_until([&] { return !f.log.second->matching("road model not loaded").empty(); }));
  auto r = w->process(RoadFixture::camera_frame(), std::nullopt);
  EXPECT_FALSE(r.ret_result);
  EXPECT_FALSE(r.ret_frame || r.ret_frame_original || r.ret_frame_outline);
  EXPECT_EQ(r.ret_timeexecuted, 0.0);
  EXPECT_TRUE(f.log.second->contains(spdlog::level::info, "[EXISTS] model: False, process_image: True"));

  RoadFixture g;
  auto w2 = g.make();
  EXPECT_FALSE(w2->process(std::nullopt).ret_result);
  EXPECT_TRUE(g.log.second->contains(spdlog::level::info, "[EXISTS] model: True, process_image: False"));
}

TEST(WaysiderFrame, FailingInferenceFailsTheFrame) {
  RoadFixture f;
  auto w = f.make();
  f.model->push_failure("accelerator gone");
  auto r = w->process(RoadFixture::camera_frame(), RoadFixture::camera_frame());
  EXPECT_FALSE(r.ret_result);
  EXPECT_FALSE(r.ret_frame);
  EXPECT_GT(r.ret_timeexecuted, 0.0);
  EXPECT_TRUE(f.log.second->contains(spdlog::level::err, "accelerator gone"));
  // A grey frame fails inside the frame as well.
  f.model->set_standing({class_scores(blank_mask())});
  EXPECT_FALSE(w->process(cv::Mat(96, 128, CV_8UC1, cv::Scalar(0))).ret_result);
}

TEST(WaysiderFrame, FrameAtModelSizeReachesTheModelUnchanged) {
  RoadFixture f;
  auto w = f.make();
  f.model->set_standing({class_scores(blank_mask())});
  cv::Mat frame(64, 64, CV_8UC3);
  cv::randu(frame, 0, 255);
  ASSERT_TRUE(w->process(frame).ret_result);
  ASSERT_EQ(f.model->inputs().size(), 1u);
  EXPECT_EQ(f.model->inputs()[0], bgr2nv12_opencv(frame));
}

// The contour from a scripted class map, through mask and projection, on hand-made masks.
TEST(WaysiderContour, StraightRoadKeepsNoBorderPointInsideTheBand) {
  RoadFixture f;
  auto w = f.make();
  cv::Mat mask = blank_mask();
  cv::rectangle(mask, cv::Rect(40, 0, 48, 96), 255, cv::FILLED);
  f.model->set_standing({class_scores(mask)});
  auto r = w->process(RoadFixture::camera_frame(), RoadFixture::camera_frame());
  ASSERT_TRUE(r.ret_result);
  const auto& fd = w->findings();
  ASSERT_TRUE(fd.road_cnt);
  EXPECT_EQ(fd.road_cnt->size(), 4u);
  // Vertical borders reduce to their end points, rows 0 and 95, outside rows 10 to 90.
  ASSERT_TRUE(fd.outline_cnt && fd.outline_points);
  EXPECT_TRUE(fd.outline_cnt->empty());
  EXPECT_TRUE(fd.outline_points->empty());
  EXPECT_EQ(cv::countNonZero(fd.binary), 48 * 96);
}

TEST(WaysiderContour, BendKeepsBandPointsAndProjectsThemTruncated) {
  RoadFixture f;
  // x - 40.7 and 2y: truncation toward zero shows on negative columns.
  f.M = (cv::Mat_<double>(3, 3) << 1, 0, -40.7, 0, 2, 0, 0, 0, 1);
  auto w = f.make();
  cv::Mat mask = blank_mask();
  cv::rectangle(mask, cv::Rect(60, 30, 30, 66), 255, cv::FILLED);  // the road ahead
  cv::rectangle(mask, cv::Rect(10, 30, 80, 20), 255, cv::FILLED);  // bending to the left
  cv::rectangle(mask, cv::Rect(110, 0, 5, 5), 255, cv::FILLED);    // a smaller patch elsewhere
  f.model->set_standing({class_scores(mask)});
  ASSERT_TRUE(w->process(RoadFixture::camera_frame(), RoadFixture::camera_frame()).ret_result);
  const auto& fd = w->findings();
  ASSERT_TRUE(fd.road_cnt && fd.outline_cnt && fd.outline_points);
  // The largest region is the bend, not the patch.
  EXPECT_GT(cv::contourArea(*fd.road_cnt), 1000.0);
  std::vector<cv::Point> expected;
  for (const auto& p : *fd.road_cnt)
    if (p.y > 10 && p.y < 90) expected.push_back(p);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(*fd.outline_cnt, expected);
  ASSERT_EQ(fd.outline_points->size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ((*fd.outline_points)[i].first, static_cast<std::int64_t>(std::trunc(expected[i].x - 40.7)));
    EXPECT_EQ((*fd.outline_points)[i].second, 2 * expected[i].y);
  }
  // The inner corner of the bend at column 10 maps to -30, not -31.
  EXPECT_NE(std::find(fd.outline_points->begin(), fd.outline_points->end(), std::make_pair<std::int64_t, std::int64_t>(-30, 98)),
            fd.outline_points->end());
}

TEST(WaysiderContour, NoRoadLeavesEverythingNone) {
  RoadFixture f;
  auto w = f.make();
  f.model->set_standing({class_scores(blank_mask())});
  auto r = w->process(RoadFixture::camera_frame());
  ASSERT_TRUE(r.ret_result);
  EXPECT_FALSE(w->findings().road_cnt || w->findings().outline_cnt || w->findings().outline_points);
  EXPECT_EQ(r.ret_frame->size(), cv::Size(128, 96));  // no canvas: the view size
}

TEST(WaysiderMask, FilterChainRunsInConfiguredOrder) {
  cv::Mat mask = blank_mask();
  cv::rectangle(mask, cv::Rect(10, 10, 40, 40), 255, cv::FILLED);
  cv::line(mask, {80, 10}, {80, 80}, 255, 1);  // a one-pixel line and a one-pixel gap beside
  cv::line(mask, {82, 10}, {82, 80}, 255, 1);
  auto run = [&](json callfuns) {
    RoadFixture f;
    f.set_road([&](json& r) { r["filter"] = {{"enable", true}, {"callfuns", callfuns}}; });
    auto w = f.make();
    f.model->set_standing({class_scores(mask)});
    EXPECT_TRUE(w->process(RoadFixture::camera_frame()).ret_result);
    return w->findings().binary.clone();
  };
  const json erode{{"kernel_size", {3, 3}}, {"iterations", 1}};
  const json dilate{{"kernel_size", {3, 3}}, {"iterations", 1}};
  json open = json::object(), close = json::object();
  open["erode"] = erode, open["dilate"] = dilate;
  close["dilate"] = dilate, close["erode"] = erode;
  const cv::Mat opened = run(open), closed = run(close);
  EXPECT_EQ(opened.at<std::uint8_t>(40, 80), 0);    // erosion first removes the thin line
  EXPECT_EQ(closed.at<std::uint8_t>(40, 81), 255);  // dilation first fills the gap
  EXPECT_EQ(opened.at<std::uint8_t>(30, 30), 255);
  // An unknown name changes nothing; without its sizes it fails the frame.
  json other = json::object();
  other["Erode"] = erode;
  EXPECT_EQ(cv::countNonZero(run(other) != mask), 0);
}

// Heading arrow on a 512 x 512 view.
TEST(WaysiderHeading, ArrowPointsFollowTheYaw) {
  RoadFixture f(512, 512, 200, 500, 2000, 5000, 150);
  f.rect = (cv::Mat_<float>(4, 2) << 0, 100, 511, 100, 511, 500, 0, 500);
  auto w = f.make();
  f.model->set_standing({platform::bpu::Tensor({1, 8, 8, 2})});
  auto imu = std::make_shared<FakeImu>();
  w->set_imuNtrolleyinfo(imu, nullptr);
  struct Row {
    const char* yaw;
    cv::Point end;
  };
  const Row rows[] = {{"0", {256, 384}},     {"-0.0", {256, 384}}, {"10", {323, 384}},  {"45", {639, 384}},
                      {"-45", {-127, 384}},  {"-30.5", {30, 384}}, {"135", {-128, 384}}, {"180", {256, 384}}};
  for (const auto& row : rows) {
    imu->yaw(row.yaw);
    ASSERT_TRUE(w->process(cv::Mat(512, 512, CV_8UC3, cv::Scalar::all(0))).ret_result) << row.yaw;
    EXPECT_EQ(w->findings().start_point, cv::Point(256, 512)) << row.yaw;
    EXPECT_EQ(w->findings().end_point, row.end) << row.yaw;
    EXPECT_EQ(w->findings().yaw_end_point, row.end) << row.yaw;  // identity projection
  }
  // 90 degrees: the head lies far out, pulled in along its own direction.
  imu->yaw("90.00");
  ASSERT_TRUE(w->process(cv::Mat(512, 512, CV_8UC3, cv::Scalar::all(0))).ret_result);
  EXPECT_GT(w->findings().end_point->x, 100000);
  EXPECT_LE(w->findings().end_point->y, 512);
  // No heading yet, or no sensor: no points; a heading that is no number fails the frame.
  imu->yaw(std::nullopt);
  ASSERT_TRUE(w->process(cv::Mat(512, 512, CV_8UC3, cv::Scalar::all(0))).ret_result);
  EXPECT_FALSE(w->findings().start_point || w->findings().yaw_end_point);
  imu->yaw("north");
  imu->present = false;
  ASSERT_TRUE(w->process(cv::Mat(512, 512, CV_8UC3, cv::Scalar::all(0))).ret_result);
  imu->present = true;
  EXPECT_FALSE(w->process(cv::Mat(512, 512, CV_8UC3, cv::Scalar::all(0))).ret_result);
}

TEST(WaysiderHeading, NinetyDegreesNeverFailsTheFrame) {
  // A tall view and the sample configuration's perspective: the raw head would lie beyond
  // 64 bits after projection.
  RoadFixture f(640, 1080, 200, 500, 2000, 5000, 150);
  f.rect = (cv::Mat_<float>(4, 2) << 220, 250, 420, 250, 541, 470, 99, 470);
  const std::vector<cv::Point2f> to{{0, 0}, {639, 0}, {639, 479}, {0, 479}};
  f.M = cv::getPerspectiveTransform(f.rect, cv::Mat(to).reshape(1, 4));
  f.set("debug", true);
  auto w = f.make();
  f.model->set_standing({platform::bpu::Tensor({1, 8, 8, 2})});
  auto imu = std::make_shared<FakeImu>();
  w->set_imuNtrolleyinfo(imu, nullptr);
  for (const char* yaw : {"90.00", "-90.00", "270.00"}) {
    imu->yaw(yaw);
    ASSERT_TRUE(w->process(cv::Mat(1080, 640, CV_8UC3, cv::Scalar::all(0))).ret_result) << yaw;
    ASSERT_TRUE(w->findings().yaw_end_point) << yaw;
    if (yaw[0] != '2') {  // at 270 the tangent's sign is a matter of rounding
      EXPECT_EQ(w->findings().end_point->x > 320, yaw[0] == '9') << yaw;
    }
  }
}

TEST(WaysiderOverlay, BirdsEyeSitsInTheMiddleOfTheOutlineForAnyViewSize) {
  // View 128 x 96: the outline image is 256 x 192 and is shown unscaled under the map.
  RoadFixture f(128, 96, 256, 192, 2560, 1920, 192);
  f.set("debug", true);
  auto w = f.make();
  f.model->set_standing({class_scores(blank_mask())});
  cv::Mat canvas = RoadFixture::camera_frame();
  auto r = w->process(RoadFixture::camera_frame(), canvas);
  ASSERT_TRUE(r.ret_result);
  ASSERT_EQ(r.ret_frame_outline->size(), cv::Size(256, 384));
  const cv::Mat outline = (*r.ret_frame_outline)(cv::Rect(0, 192, 256, 192));
  const cv::Vec3b grey(64, 64, 64);
  EXPECT_EQ(outline.at<cv::Vec3b>(1, 1), grey);
  EXPECT_EQ(outline.at<cv::Vec3b>(48 + 95, 64 + 127), cv::Vec3b(30, 60, 90));  // the warped canvas
  EXPECT_EQ(outline.at<cv::Vec3b>(48 + 96, 64 + 128), grey);
  // The overlay is drawn on the caller's canvas: the floor band's top edge is red.
  EXPECT_EQ(canvas.at<cv::Vec3b>(10, 60), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(r.ret_frame->size(), canvas.size());
}

TEST(WaysiderOverlay, DebugOffDrawsNothing) {
  RoadFixture f(128, 96, 256, 192, 2560, 1920, 192);
  auto w = f.make();
  f.model->set_standing({class_scores(blank_mask())});
  cv::Mat canvas = RoadFixture::camera_frame();
  auto r = w->process(RoadFixture::camera_frame(), canvas);
  ASSERT_TRUE(r.ret_result);
  EXPECT_EQ(cv::countNonZero(cv::Mat(canvas != RoadFixture::camera_frame()).reshape(1)), 0);
  const cv::Mat outline = (*r.ret_frame_outline)(cv::Rect(0, 192, 256, 192));
  EXPECT_EQ(cv::countNonZero(cv::Mat(outline != cv::Scalar::all(64)).reshape(1)), 0);
}

// ---- stations -----------------------------------------------------------------------

TEST(WaysiderStations, LeftClicksPlaceAThenB) {
  RoadFixture f(128, 96, 640, 480, 6400, 4800, 100);
  f.set_road([](json& r) { r["premap"]["win_resolution"] = {320, 240}; });
  auto w = f.make(false);
  w->set_station(cv::EVENT_MOUSEMOVE, 10, 10);
  w->set_station(cv::EVENT_RBUTTONDOWN, 10, 10);
  w->set_station(cv::EVENT_LBUTTONDBLCLK, 10, 10);
  EXPECT_FALSE(w->stations().station_first);
  w->set_station(cv::EVENT_LBUTTONDOWN, 100, 50);
  auto st = w->stations();
  EXPECT_EQ(st.station_set_index, 1);
  EXPECT_EQ(st.station_first, cv::Point(200, 100));
  EXPECT_FALSE(st.station_second);
  w->set_station(cv::EVENT_LBUTTONDOWN, 5, 7);
  st = w->stations();
  EXPECT_EQ(st.station_set_index, 0);
  EXPECT_EQ(st.station_second, cv::Point(10, 14));
  w->set_station(cv::EVENT_LBUTTONDOWN, 1, 1);  // a third click moves A and drops B
  st = w->stations();
  EXPECT_EQ(st.station_first, cv::Point(2, 2));
  EXPECT_FALSE(st.station_second);
}

TEST(WaysiderStations, DistanceBetweenTheStations) {
  RoadFixture f(128, 96, 400, 300, 20, 30, 100);
  auto w = f.make();
  f.model->set_standing({class_scores(blank_mask())});
  w->set_station(cv::EVENT_LBUTTONDOWN, 100, 200);
  ASSERT_TRUE(w->process(RoadFixture::camera_frame()).ret_result);
  EXPECT_FALSE(w->findings().distance);
  w->set_station(cv::EVENT_LBUTTONDOWN, 160, 120);
  ASSERT_TRUE(w->process(RoadFixture::camera_frame()).ret_result);
  ASSERT_TRUE(w->findings().distance);
  EXPECT_NEAR(*w->findings().distance, std::hypot(3.0, 8.0), 1e-9);
}

// ---- the route manoeuvre state machine ----------------------------------------------

struct Route {
  RoadFixture f;  // map 200 x 500 over 2000 x 5000: 10 units a pixel
  std::unique_ptr<Waysider> w;
  std::shared_ptr<FakeImu> imu = std::make_shared<FakeImu>();
  std::shared_ptr<TrolleyInfo> cart = std::make_shared<TrolleyInfo>(nullptr);

  Route() {
    w = f.make();
    f.model->set_standing({class_scores(blank_mask())});
    w->set_imuNtrolleyinfo(imu, cart);
  }
  void stations() {
    w->set_station(cv::EVENT_LBUTTONDOWN, 100, 400);
    w->set_station(cv::EVENT_LBUTTONDOWN, 100, 100);
  }
  void readings(const std::string& odo, const std::string& yaw) {
    cart->dict[static_cast<int>(CART_STATUS::ODO)] = odo;
    imu->yaw(yaw);
  }
  bool frame() { return w->process(RoadFixture::camera_frame()).ret_result; }
};

TEST(WaysiderRoute, ManoeuvresEndOnYawAndOdometer) {
  Route r;  // debug stays off: the state machine runs all the same
  r.stations();
  struct Step {
    std::optional<A> call;
    const char* odo;
    const char* yaw;
    A after;
  };
  const Step steps[] = {
      {A::START, "0", "0.0", A::START},
      {std::nullopt, "500", "0.0", A::START},   // straight on the line A-B
      {std::nullopt, "500", "10.0", A::RIGHT2},  // 8 pixels left of the line: steer right
      {A::START, "500", "10.0", A::RIGHT2},      // not from STOP: no new route base; still off
      {A::SPINLEFT90, "500", "100.0", A::SPINLEFT90},  // exactly 90 degrees: still spinning
      {std::nullopt, "520", "100.01", A::SPINEND},
      {A::FORWARD500SPINRIGHT90, "1210", "100.01", A::FORWARD500SPINRIGHT90},  // 690: still going
      {std::nullopt, "1211", "100.01", A::SPINRIGHT90},
      {std::nullopt, "1211", "10.0", A::SPINEND},  // -90.01 counts by its size
      {A::SPINLEFT90FORWARD500SPINRIGHT90, "1211", "10.0", A::SPINLEFT90FORWARD500SPINRIGHT90},
      {std::nullopt, "1211", "-80.5", A::FORWARD500SPINRIGHT90},
      {std::nullopt, "1902", "-80.5", A::SPINRIGHT90},
      {std::nullopt, "1902", "-171.0", A::SPINEND},
      {A::START, "3001", "-171.0", A::END},  // more than the 3000 of A-B since the route began
  };
  // Each call is made with the readings of the row before, then the row's readings arrive.
  int n = 0;
  r.readings("0", "0.0");
  for (const auto& s : steps) {
    if (s.call) r.w->set_current_action(*s.call);
    r.readings(s.odo, s.yaw);
    ASSERT_TRUE(r.frame());
    EXPECT_EQ(r.w->current_action, s.after) << "step " << n;
    ++n;
  }
  EXPECT_EQ(r.w->current_action_road_init_odo, 0);
  auto& log = *r.f.log.second;
  EXPECT_EQ(log.matching("------- set_current_action ------- 1").size(), 1u);
  EXPECT_EQ(log.matching("------- set_current_action ------- 2").size(), 2u);
  EXPECT_EQ(log.matching("------- set_current_action ------- 3").size(), 1u);
  EXPECT_TRUE(log.contains(spdlog::level::info, "CART2:[RIGHT2]8.00/-2400.00"));
  EXPECT_TRUE(log.matching("error").empty());
}

TEST(WaysiderRoute, PositionDuringASpinStaysPut) {
  Route r;
  r.stations();
  r.readings("0", "0.0");
  r.w->set_current_action(A::START);
  r.readings("300", "-20.0");
  ASSERT_TRUE(r.frame());
  EXPECT_EQ(r.w->station_current, cv::Point(110, 372));  // d_x -10.26 truncates to -10
  r.w->set_current_action(A::SPINRIGHT90);
  r.readings("900", "-50.0");
  ASSERT_TRUE(r.frame());
  EXPECT_EQ(r.w->station_current, cv::Point(110, 372));
}

// A spin ordered before any frame has placed the cart counts from station A, where the
// route begins: without a point to count from, every frame would fail and the spin never end.
TEST(WaysiderRoute, ASpinBeforeAnyPositionCountsFromStationA) {
  Route r;
  r.stations();
  r.readings("0", "0.0");
  r.w->set_current_action(A::SPINLEFT90);
  EXPECT_EQ(r.w->station_spin, cv::Point(100, 400));
  r.readings("0", "91.0");
  ASSERT_TRUE(r.frame());
  EXPECT_EQ(r.w->current_action, A::SPINEND);
  EXPECT_EQ(r.w->station_current, cv::Point(100, 400));
  EXPECT_TRUE(r.f.log.second->matching("error").empty());
}

// Starting the route and beginning any manoeuvre, spin or forward leg, count from the
// stations: each is refused, with one line naming it however often it is asked again, while
// neither station or only A is placed.
TEST(WaysiderRoute, ActiveActionsNeedBothStations) {
  for (const bool station_a : {false, true}) {
    for (const A action : {A::START, A::SPINLEFT90, A::SPINRIGHT90, A::FORWARD500SPINLEFT90,
                           A::FORWARD500SPINRIGHT90, A::SPINRIGHT90FORWARD500SPINLEFT90,
                           A::SPINLEFT90FORWARD500SPINRIGHT90}) {
      const std::string name(enum_name(action));
      SCOPED_TRACE(name + (station_a ? ", station A only" : ", no station"));
      Route r;
      r.readings("0", "0.0");
      if (station_a) r.w->set_station(cv::EVENT_LBUTTONDOWN, 100, 400);
      r.w->set_current_action(action);
      EXPECT_EQ(r.w->current_action, A::STOP);
      EXPECT_TRUE(r.f.log.second->contains(spdlog::level::warn,
                                           "route action " + name + " refused: stations A and B are not both set"));
      r.w->set_current_action(action);  // asked again on the next pass: no second line
      EXPECT_EQ(r.w->current_action, A::STOP);
      EXPECT_EQ(r.f.log.second->matching("refused").size(), 1u);
    }
  }
  Route r;
  r.w->set_current_action(A::STOP);  // inactive actions are always taken
  EXPECT_EQ(r.w->current_action, A::STOP);
  EXPECT_TRUE(r.f.log.second->matching("refused").empty());
}

TEST(WaysiderRoute, BadReadingLeavesTheStateWhole) {
  Route r;
  r.stations();
  r.readings("12", "abc");
  EXPECT_ANY_THROW(r.w->set_current_action(A::START));
  EXPECT_EQ(r.w->current_action, A::STOP);
  EXPECT_EQ(r.w->current_action_road_init_odo, 0);
  r.readings("12", "1.5");
  r.cart->dict.clear();
  EXPECT_ANY_THROW(r.w->set_current_action(A::START));
  EXPECT_EQ(r.w->current_action, A::STOP);
  EXPECT_EQ(r.w->current_action_spin_init_yaw, 0.0);
}

TEST(WaysiderRoute, InnerFailureKeepsTheFrame) {
  Route r;
  r.stations();
  r.readings("0", "0.0");
  r.w->set_current_action(A::START);
  r.w->set_station(cv::EVENT_LBUTTONDOWN, 50, 50);  // a new A, no B: the route cannot be placed
  r.readings("100", "0.0");
  auto res = r.w->process(RoadFixture::camera_frame());
  EXPECT_TRUE(res.ret_result);
  EXPECT_TRUE(res.ret_frame_outline);
  EXPECT_TRUE(r.f.log.second->contains(spdlog::level::err, "station B is not set"));
}

}  // namespace

// ---- real road models -----------------------------------------------------------------

namespace {

// A Darknet network of one 1x1 convolution with two outputs: class 0 scores 0.5 everywhere,
// class 1 the green channel, so green pixels are road.
void write_green_road_model(const std::filesystem::path& cfg) {
  testkit::write_file(cfg,
                      "[net]\nwidth=64\nheight=64\nchannels=3\n\n[convolutional]\nfilters=2\nsize=1\nstride=1\n"
                      "pad=0\nactivation=linear\n");
  auto weights = cfg;
  weights.replace_extension(".weights");
  std::ofstream out(weights, std::ios::binary);
  const std::int32_t header[3] = {0, 2, 0};
  const std::uint64_t seen = 0;
  const float bias[2] = {0.5f, 0.0f};
  const float kernel[6] = {0, 0, 0, 0, 1, 0};
  out.write(reinterpret_cast<const char*>(header), sizeof header);
  out.write(reinterpret_cast<const char*>(&seen), sizeof seen);
  out.write(reinterpret_cast<const char*>(bias), sizeof bias);
  out.write(reinterpret_cast<const char*>(kernel), sizeof kernel);
}

TEST(WaysiderModels, SegmentationModelFileThroughDnn) {
  RoadFixture f;
  const auto cfg = f.dir.path() / "green.cfg";
  write_green_road_model(cfg);
  testkit::write_file(f.dir.path() / "green.cfg.json", R"({"layout": "nchw"})");
  f.set_road([&](json& r) {
    r["index"] = "green";
    r["green"] = {{"model", cfg.string()}, {"matchIDs", {1}}};
  });
  auto w = f.make();
  cv::Mat frame(96, 128, CV_8UC3, cv::Scalar(0, 0, 0));
  cv::rectangle(frame, cv::Rect(32, 24, 64, 72), cv::Scalar(0, 255, 0), cv::FILLED);
  ASSERT_TRUE(w->process(frame).ret_result);
  ASSERT_TRUE(w->findings().road_cnt);
  const cv::Rect box = cv::boundingRect(*w->findings().road_cnt);
  EXPECT_NEAR(box.x, 32, 2);
  EXPECT_NEAR(box.y, 24, 2);
  EXPECT_NEAR(box.width, 64, 3);
  EXPECT_EQ(box.y + box.height, 96);
}

TEST(WaysiderModels, BuiltInRoadModelOnTheSyntheticRoad) {
  RoadFixture f;
  f.set_road([&](json& r) {
    r["index"] = "builtin";
    r["builtin"] = {{"model", "builtin:road-colour"}, {"matchIDs", {1}}};
  });
  auto w = f.make();
  for (std::int64_t i : {0, 100, 300}) {
    const cv::Mat frame = platform::camera::road_frame(i, 640, 480);
    ASSERT_TRUE(w->process(frame, frame.clone()).ret_result);
    cv::Mat truth;
    cv::resize(platform::camera::road_truth(i, 640, 480), truth, cv::Size(128, 96), 0, 0, cv::INTER_NEAREST);
    const cv::Mat found = w->findings().binary;
    const double inter = cv::countNonZero(found & truth), uni = cv::countNonZero(found | truth);
    EXPECT_GT(inter / uni, 0.85) << "frame " << i;
    EXPECT_TRUE(w->findings().road_cnt);
  }
}

}  // namespace
