// Per-frame cost of the tape calibration on 640 x 480 frames: the projection step (outline
// search, overlay rewrite with fsync, projected view and three image files), the vertical
// step (top-down view, table drawing, overlay rewrite, two image files), and the overlay
// rewrite alone.

#include "platform/camera/tape_scene.hpp"
#include "testkit/temp_dir.hpp"
#include "vision/enums.hpp"
#include "vision/overlay.hpp"
#include "vision/strip_gauger.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

using namespace vision;

namespace {

// Each benchmark builds one of these before its timed loop, so folder, configuration and
// calibrator construction stay out of the figures. The calibrator and its overlay then persist
// across the iterations.
struct Setup {
  testkit::TempDir dir{"tape-bench"};
  std::shared_ptr<Conf> conf;
  // The null sink discards messages, which keeps console or file output out of the measured time.
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("b", std::make_shared<spdlog::sinks::null_sink_mt>());
  std::unique_ptr<TapeCalibrationer> caler;

  Setup() {
    // The tables span rows 0 to 479 and columns 0 to 639, the full 640 x 480 frame. A change of
    // frame size has to be made here, in the calibrator's resolution and in the benchmark frames
    // together.
    json doc = json::parse(R"({
      "calibration": {"color1": "blue", "roi_bottom_up_ratio": 0.6, "roi_upper_center_side_ratio": 0.6,
        "roi_buttom_center_side_ratio": 1.0, "min_area": 5000, "max_area": 250000, "min_arcLength": 300,
        "max_arcLength": 2400, "preprocess_approxpolydp_epsilon_ratio": 0.02},
      "color": {"blue": {"H_min": 90, "H_max": 130, "S_min": 100, "S_max": 255, "V_min": 50, "V_max": 255}},
      "camera_projection_rect_points": {"index": "d", "d": {"value": [[220, 250], [420, 250], [541, 470], [99, 470]]}},
      "camera_projection_distance_pixels_mapping": {"index": "d", "d": {"value": "0:3480,120:2934,240:2388,360:1842,479:1301"}},
      "camera_projection_horizontal_length_pixels_mapping": {"index": "d", "d": {"value": "0:-654,320:0,639:654"}},
      "camera_projection_surface_location_pixels_mapping": {"enable": false}
    })");
    // The image paths must be in the document before the configuration is made from it.
    for (const char* key : {"original_saved_image", "original_resized_saved_image", "projected_saved_image"})
      doc["calibration"][key] = (dir / key).string() + ".jpg";
    testkit::write_file(dir / "overlay.json", "{}");
    conf = Conf::from_json(doc);
    caler = std::make_unique<TapeCalibrationer>(conf, logger, (dir / "overlay.json").string(), std::make_pair(640, 480));
  }
};

void BM_ProjectionStep(benchmark::State& state) {
  Setup s;
  const cv::Mat frame = platform::camera::tape_scene_frame(0, 640, 480);
  for (auto _ : state) {
    auto r = s.caler->process(frame, static_cast<std::int64_t>(MODE::TAPECALIBRATION_PROJECTION));
    // A pass that finds no tape does not do the full work, so the run is marked as failed instead
    // of giving a misleading time.
    if (!r.ok) state.SkipWithError("no tape found");
    benchmark::DoNotOptimize(r.image.data);
  }
}
BENCHMARK(BM_ProjectionStep)->Unit(benchmark::kMillisecond);

void BM_VerticalStep(benchmark::State& state) {
  Setup s;
  const cv::Mat frame = platform::camera::tape_scene_frame(0, 640, 480);
  for (auto _ : state) {
    // Row 120 with value 2934 repeats an entry the configured vertical table already holds, so
    // each iteration requests the same edit.
    auto r = s.caler->process(frame, static_cast<std::int64_t>(MODE::TAPECALIBRATION_DISTANCE_VERTICAL), 120,
                              json(2934));
    benchmark::DoNotOptimize(r.image.data);
  }
}
BENCHMARK(BM_VerticalStep)->Unit(benchmark::kMillisecond);

// Uses just the folder and logger of the setup. The same single entry is written under the same
// key each time, giving a baseline for the share of file writing in the two steps above.
void BM_OverlayRewrite(benchmark::State& state) {
  Setup s;
  const std::string path = (s.dir / "overlay.json").string();
  for (auto _ : state)
    benchmark::DoNotOptimize(overlay::rewrite(path, {{"t", overlay::table_entry("0:3480,120:2934")}}, *s.logger));
}
BENCHMARK(BM_OverlayRewrite)->Unit(benchmark::kMillisecond);

}  // namespace
