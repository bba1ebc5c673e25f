#pragma once
// A road follower on a scripted model: the test draws the class map it wants as a mask, and
// the model answers with two-class scores that arg-max back to that mask.

#include "vision/waysider.hpp"

#include "platform/bpu/fake.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <atomic>
#include <string>

namespace roadtest {

using vision::json;

// Road where the mask is non-zero: class 1 scores 1, class 0 scores 0.
inline platform::bpu::Tensor class_scores(const cv::Mat& mask) {
  platform::bpu::Tensor t({1, mask.rows, mask.cols, 2});
  for (int r = 0; r < mask.rows; ++r)
    for (int c = 0; c < mask.cols; ++c) t.at(0, r, c, mask.at<std::uint8_t>(r, c) ? 1 : 0) = 1.0f;
  return t;
}

// The inertial front end with texts the test sets.
struct FakeImu final : vision::RoadImu {
  bool present = true;
  std::optional<std::string> fields[4];
  bool has_imu() const override { return present; }
  std::optional<std::string> operator[](vision::IMU_STATUS key) const override {
    return fields[static_cast<int>(key)];
  }
  void yaw(std::optional<std::string> y) { fields[3] = std::move(y); }
};

struct RoadFixture {
  testkit::TempDir dir{"road-test"};
  std::string model_name;
  std::shared_ptr<platform::bpu::ScriptedModel> model;
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<testkit::CaptureSink>> log =
      testkit::capture_logger("waysider");
  std::shared_ptr<vision::Conf> conf;
  cv::Mat rect = (cv::Mat_<float>(4, 2) << 0, 10, 127, 10, 127, 90, 0, 90);
  cv::Mat M = cv::Mat::eye(3, 3, CV_64F);
  cv::Mat IM = cv::Mat::eye(3, 3, CV_64F);

  // A route map of map_w x map_h covering real_x x real_y; view of view_w x view_h.
  // The route map is shown at its own size; the outline window as wide as the map.
  explicit RoadFixture(int view_w = 128, int view_h = 96, int map_w = 200, int map_h = 500, double real_x = 2000,
                       double real_y = 5000, int outline_h = 150) {
    static std::atomic<int> counter{0};
    model_name = "road" + std::to_string(counter++);
    model = std::make_shared<platform::bpu::ScriptedModel>(platform::bpu::InputShape{64, 64});
    auto m = model;
    platform::bpu::set_fake_loader(model_name, [m](const std::string&) { return platform::bpu::ModelList{m}; });
    const auto map_path = (dir.path() / "route.png").string();
    cv::imwrite(map_path, cv::Mat(map_h, map_w, CV_8UC3, cv::Scalar(200, 200, 200)));
    conf = vision::Conf::from_json(json{
        {"debug", false},
        {"camera_basis_center_ratio", 0.5},
        {"road",
         {{"enable", true},
          {"index", "scripted"},
          {"scripted", {{"model", "fake:" + model_name}, {"matchIDs", json::array({1})}}},
          {"resolution", {view_w, view_h}},
          {"premap",
           {{"file", map_path},
            {"real_distance", {{"x", real_x}, {"y", real_y}}},
            {"win_resolution", {map_w, map_h}}}},
          {"outline", {{"win_resolution", {map_w, outline_h}}}},
          {"filter", {{"enable", false}, {"callfuns", json::object()}}}}}});
  }
  ~RoadFixture() { platform::bpu::clear_fake_loader(model_name); }

  void set(const std::string& key, json value) { conf->set(key, std::move(value)); }
  void set_road(const std::function<void(json&)>& edit) { conf->modify("road", edit); }

  std::unique_ptr<vision::Waysider> make(bool wait_for_model = true) {
    auto w = std::make_unique<vision::Waysider>(conf, conf->get("road"), log.first, nullptr, rect, M, IM);
    if (wait_for_model) {
      EXPECT_TRUE(testkit::wait_until([&] { return w->model() != nullptr; }));
    }
    return w;
  }

  // The frame and canvas the main loop passes; the scripted model ignores their content.
  static cv::Mat camera_frame() { return cv::Mat(96, 128, CV_8UC3, cv::Scalar(30, 60, 90)); }
};

}  // namespace roadtest
