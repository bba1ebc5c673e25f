/*
 * Checks that a Waysider holds the very objects it was given, refuses a null section and records
 * left-button presses alone, also when several threads click at once. Inputs supplies one set of
 * constructor arguments, and the tests compare the built object against that same set.
 */
#include "vision/waysider.hpp"

#include "testkit/capture_sink.hpp"

#include <gtest/gtest.h>
#include <opencv2/highgui.hpp>

#include <thread>

using namespace vision;

namespace {

struct Inputs {
  std::shared_ptr<Conf> conf = Conf::from_json(json{{"road", {{"enable", true}, {"map", "route.png"}}}});
  std::shared_ptr<spdlog::logger> logger = testkit::capture_logger().first;
  util::SurfaceMapPtr surface = std::make_shared<util::SurfaceMap>(1, std::vector<double>{1, 2, 3},
                                                                    std::vector<double>{4, 5, 6});
  cv::Mat rect = (cv::Mat_<int>(1, 4) << 10, 20, 300, 200);
  cv::Mat m = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat im = cv::Mat::eye(3, 3, CV_64F) * 2;

  // The mutex in Waysider rules out copying and moving, so the object must be returned as a
  // temporary, which is built directly in the caller's variable.
  Waysider make(Conf::Section section, util::SurfaceMapPtr surface_fun) const {
    return Waysider(conf, std::move(section), logger, std::move(surface_fun), rect, m, im);
  }
};

TEST(Waysider, KeepsWhatItIsGivenAndAsksToStop) {
  Inputs in;
  auto w = in.make(in.conf->get("road"), in.surface);
  EXPECT_EQ(w.conf, in.conf);
  EXPECT_EQ(w.self_conf, in.conf->get("road"));
  EXPECT_EQ(w.logger, in.logger);
  EXPECT_EQ(w.surface_fun, in.surface);
  // The very matrices, not copies.
  EXPECT_EQ(w.camera_projection.data, in.rect.data);
  // cv::Mat copies share their pixel data, so equal data pointers show that no deep copy was made.
  EXPECT_EQ(w.camera_projection_M.data, in.m.data);
  EXPECT_EQ(w.camera_projection_IM.data, in.im.data);
  EXPECT_EQ(w.current_action(), ROAD_ACTION_COMMANDS::STOP);
  EXPECT_TRUE(w.stations().empty());

  EXPECT_EQ(in.make(in.conf->get("road"), nullptr).surface_fun, nullptr);  // no surface map is allowed
  EXPECT_THROW(in.make(nullptr, in.surface), ValueError);
}

TEST(Waysider, RecordsLeftClicksAsStationsFromAnyThread) {
  Inputs in;
  auto w = in.make(in.conf->get("road"), in.surface);
  w.set_station(cv::EVENT_LBUTTONDOWN, 5, 6);
  for (int event : {cv::EVENT_MOUSEMOVE, cv::EVENT_LBUTTONUP, cv::EVENT_RBUTTONDOWN, cv::EVENT_LBUTTONDBLCLK})
    w.set_station(event, 99, 99);
  w.set_station(cv::EVENT_LBUTTONDOWN, 7, 8);
  EXPECT_EQ(w.stations(), (std::vector<cv::Point>{{5, 6}, {7, 8}}));

  constexpr int kThreads = 4, kClicks = 200;
  {
    // The threads join when this vector goes out of scope, so every click is in before the size is
    // read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&w, t] {
        for (int i = 0; i < kClicks; ++i) w.set_station(cv::EVENT_LBUTTONDOWN, t, i);
      });
  }
  // Two earlier clicks plus 4 * 200 make 802; an unguarded list could lose some.
  EXPECT_EQ(w.stations().size(), 2u + kThreads * kClicks);
}

}  // namespace
