// Waysider::process per frame at the sample configuration's view size (640 x 480), the way
// the main loop calls it (frame and canvas copies of a synthetic road picture), with the
// inference taken out: a scripted model answers at once with the class map the built-in
// road model found in that picture. Everything else runs: NV12 conversion, arg-max, mask,
// filter chain, warp, contour and projection, heading arrow, and with debug the drawings.

#include "vision/waysider.hpp"

#include "platform/bpu/fake.hpp"  // set_fake_loader
#include "platform/bpu/road.hpp"
#include "platform/camera/camera.hpp"
#include "platform/camera/road_scene.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <spdlog/sinks/null_sink.h>

#include <filesystem>
#include <thread>

namespace {

using vision::json;

struct Imu final : vision::RoadImu {
  bool has_imu() const override { return true; }
  std::optional<std::string> operator[](vision::IMU_STATUS key) const override {
    static const char* v[] = {"36.50", "1.25", "-0.75", "12.40"};
    return v[static_cast<int>(key)];
  }
};

// A model that answers every input at once with the same class map.
struct Answer final : platform::bpu::Model {
  Answer(platform::bpu::InputShape s, std::vector<platform::bpu::Tensor> out) : shape(s), outputs(std::move(out)) {}
  platform::bpu::InputShape input_shape() const override { return shape; }
  std::vector<platform::bpu::Tensor> forward(std::span<const std::uint8_t> nv12) override {
    platform::bpu::check_nv12(nv12, shape);
    return outputs;
  }
  platform::bpu::InputShape shape;
  std::vector<platform::bpu::Tensor> outputs;
};

void run(benchmark::State& state, bool debug) {
  cv::setNumThreads(1);  // one core, as the target is set
  const cv::Mat frame = platform::camera::road_frame(100, 640, 480);
  platform::bpu::ColourRoadModel builtin;
  cv::Mat input;
  cv::resize(frame, input, cv::Size(320, 240), 0, 0, cv::INTER_NEAREST);
  platform::camera::Bytes nv12;
  platform::camera::bgr_to_nv12(input, nv12);
  auto answer = std::make_shared<Answer>(builtin.input_shape(), builtin.forward(nv12));
  platform::bpu::set_fake_loader("bench-road", [answer](const std::string&) {
    return platform::bpu::ModelList{answer};
  });

  const auto map = std::filesystem::temp_directory_path() / "waysider_bench_map.png";
  cv::imwrite(map.string(), cv::Mat(300, 400, CV_8UC3, cv::Scalar(220, 230, 220)));
  auto conf = vision::Conf::from_json(json{
      {"debug", debug},
      {"camera_basis_center_ratio", 0.5},
      {"road",
       {{"enable", true},
        {"index", "bench"},
        {"bench", {{"model", "fake:bench-road"}, {"matchIDs", {1}}}},
        {"resolution", {640, 480}},
        {"premap", {{"file", map.string()}, {"real_distance", {{"x", 20000}, {"y", 15000}}}, {"win_resolution", {480, 360}}}},
        {"outline", {{"win_resolution", {480, 360}}}},
        {"filter",
         {{"enable", true},
          {"callfuns",
           {{"erode", {{"kernel_size", {3, 3}}, {"iterations", 1}}},
            {"dilate", {{"kernel_size", {3, 3}}, {"iterations", 1}}}}}}}}}});
  const cv::Mat rect = (cv::Mat_<float>(4, 2) << 220, 250, 420, 250, 541, 470, 99, 470);
  const std::vector<cv::Point2f> to{{0, 0}, {639, 0}, {639, 479}, {0, 479}};
  const cv::Mat M = cv::getPerspectiveTransform(rect, cv::Mat(to).reshape(1, 4));
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  vision::Waysider w(conf, conf->get("road"), logger, nullptr, rect, M, M.inv(cv::DECOMP_SVD));
  while (!w.model()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  w.set_imuNtrolleyinfo(std::make_shared<Imu>(), nullptr);
  w.set_station(cv::EVENT_LBUTTONDOWN, 100, 300);
  w.set_station(cv::EVENT_LBUTTONDOWN, 100, 60);

  for (auto _ : state) {
    // The caller's two copies of its frame are not the road follower's cost.
    state.PauseTiming();
    cv::Mat image = frame.clone(), canvas = frame.clone();
    state.ResumeTiming();
    auto r = w.process(image, canvas);
    if (!r.ret_result || !w.findings().road_cnt) state.SkipWithError("the road was not found");
    benchmark::DoNotOptimize(r);
  }
  platform::bpu::clear_fake_loader("bench-road");
}

void BM_WaysiderProcess(benchmark::State& state) { run(state, false); }
void BM_WaysiderProcessDebug(benchmark::State& state) { run(state, true); }
BENCHMARK(BM_WaysiderProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WaysiderProcessDebug)->Unit(benchmark::kMillisecond);

}  // namespace
