// One tracking pass (buffer zone, picks, overlap analysis, histories, SORT update and
// identities, forbidden zone, target choice) with ten people walking across a 640x480
// view, following one of them. Logging is off, as on the cart at its usual level.

#include "vision/tracker.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>

using namespace vision;

namespace {

json document(bool features) {
  json doc = json::parse(R"({
    "debug": false,
    "settings": {"conf_rollhub": {"config": {"cart": {"width": 600}, "oa": {"width": 400}},
                                  "key_path": {"cart_width": ["cart", "width"], "oa_width": ["oa", "width"]}}},
    "tracking": {
      "enable": true, "trackings_size": 10, "behinders_size": 10, "intruders_size": 10, "occlusion_size": 10,
      "info_history_size": 10, "index": "orb",
      "orb": {"feature": "ORB", "resolution": [64, 128], "descriptor_vector_size": 32},
      "sort": {"enable": true, "max_age": 5, "min_hits": 3, "iou_threshold": 0.3},
      "buffer_zone": {"enable": true, "distance_extra": 500, "distance_per_second": 1500, "distance_max": 0},
      "iou": {"enable": true, "overlay_type": "union", "overlay_ratio": 0.7},
      "intruders_pass_throughing": {"distance": 500, "ignore": {"overlay_type": "min", "overlay_ratio": 0.9},
                                    "iou": {"overlay_type": "min", "overlay_ratio": 0.3},
                                    "occlusion_occured_count_lessthanequalto_4_sort": 3},
      "target_height_lower_bound_ratio": 0.5
    }
  })");
  if (!features) doc["tracking"]["orb"]["feature"] = "none";
  return doc;
}

// Ten people in two rows, each walking at its own speed; wraps around the view.
Tracker::People scene(int frame) {
  Tracker::People people;
  for (int k = 0; k < 10; ++k) {
    const int x = (30 + 60 * k + (k % 3 + 1) * frame) % 580;
    const int y = k % 2 ? 60 : 180;
    auto p = std::make_shared<FigureMark>(x, y, x + 55, y + 160, 55, 160, 55 * 160, 80, std::pair{640, 480},
                                          std::pair{0, 0}, std::pair{640, 480});
    p->distance0 = k % 2 ? 5000 : 3000;
    p->distance = p->distance0;
    p->angle_distance = (x - 290) * 3;
    people.push_back(p);
  }
  return people;
}

void BM_TrackerProcess(benchmark::State& state) {
  const bool features = state.range(0) != 0;
  const int width = static_cast<int>(state.range(1)), height = width * 3 / 4;
  auto logger = std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  Tracker tracker(Conf::from_json(document(features)), logger);
  cv::Mat frame(height, width, CV_8UC3);
  cv::randu(frame, 0, 255);
  const std::optional<cv::Mat> input(frame);
  std::shared_ptr<FigureMark> prev;
  auto stamp = std::chrono::system_clock::now();
  int f = 0;
  for (auto _ : state) {
    const auto people = scene(f++);
    const auto r = tracker.process(input, {0, 0}, people, !prev, prev, stamp);
    const auto& target = prev ? tracker.max_similarity_target : tracker.max_area_target;
    if (r.ret_result && target) {
      prev = std::make_shared<FigureMark>(*target);
      prev->target_assigned_datetime = stamp;
    }
    stamp += std::chrono::milliseconds(100);
    benchmark::DoNotOptimize(r);
  }
}
// Arguments: ORB features off/on, frame width (640: the camera view; 64: the pass without
// the cost of its two full-frame image copies).
BENCHMARK(BM_TrackerProcess)->ArgNames({"orb", "width"})->Args({0, 640})->Args({0, 64})->Args({1, 640})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
