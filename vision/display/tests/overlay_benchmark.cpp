// Both display halves on a 640x480 canvas, in the busiest modes (every label and block).
#include <benchmark/benchmark.h>

#include "vision/exhibitor/overlay.hpp"

using namespace vision;

namespace {

// One pass serves all three benchmarks and only current_cart_mode differs, so a gap between their
// timings comes from the work the mode selects.
DisplayPass busy(MODE mode) {
  DisplayPass v;
  v.debug = true;
  v.tape_more_debug = true;
  v.current_cart_mode = mode;
  v.camera_id = 0;
  v.version_detail = "-2.0.17";
  v.dev_get_buf_timeout = "[ 1234.5] camera timeout\n[ 1240.1] camera timeout\n[ 1251.9] camera timeout";
  v.fps_label = "FPS: 14.93";
  v.sysinfo_label = "CPU: 48.0C BPU: 35%/12%";
  v.image_resized_resolution = {640, 480};
  v.image_resized_sliding_window_lefttop = {0, 0};
  v.faulter = "00000010000";
  v.faulter_value = 16;
  v.dimwinker = DimwinkerEntries{json(2), json(false), json(false), json(false)};
  v.finger = FingerEntries{json("NONE")};
  v.vs_id = 1;
  v.FIGURER_name = "person";
  v.previous_p_miss_count = 0;
  v.output_pipe_info = "-3,1200,1180,25,2,800,0,0";
  v.current_vision_follow_count_person = 120;
  v.current_vision_follow_count_fakeperson = 3;
  v.waysider = true;
  // Two hundred equal poses fix the length of the list, so the work per pose is repeated the same
  // way in each iteration.
  v.cartpose.assign(200, {3000.0, 45.0});
  v.current_cart_status = {std::string("1"), std::string("0"), std::string("1234"), std::string("0")};
  v.inertor = std::array<std::optional<std::string>, 4>{std::string("31.2"), std::string("0.5"),
                                                        std::string("-1.2"), std::string("87.0")};
  v.ret_frame_outline = cv::Mat(120, 160, CV_8UC3, cv::Scalar(9, 9, 9));
  return v;
}

void BM_DisplayHalves(benchmark::State& state, MODE mode) {
  const DisplayPass v = busy(mode);
  const cv::Mat frame(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  // Cloned once, outside the timed loop. copyTo reuses a destination of the same size and type, so
  // each timing holds the pixel copy and the drawing but no canvas allocation.
  cv::Mat canvas = frame.clone();
  for (auto _ : state) {
    frame.copyTo(canvas);  // the main loop draws on a fresh copy each pass
    auto slides = draw_display(canvas, v);
    // Marks the slides as used, so the optimiser cannot drop the work that builds them. They are
    // destroyed before the next copy overwrites the canvas.
    benchmark::DoNotOptimize(slides);
  }
}

}  // namespace

BENCHMARK_CAPTURE(BM_DisplayHalves, person_following, MODE::VISIONFOLLOW)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DisplayHalves, route_following, MODE::VISIONTAPE)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DisplayHalves, standby, MODE::STANDBY)->Unit(benchmark::kMicrosecond);
