// One gesture pass (the built-in estimator included) on a drawn hand at the worker's
// working size, 320 x 240 from a 640 x 480 frame, on this thread.
#include "platform/camera/hand_scene.hpp"
#include "platform/hands/builtin.hpp"
#include "vision/gesture_loop.hpp"

#include "../tests/gesture_conf.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

namespace {

using platform::camera::HandPose;

// Times the landmark detector alone: the scene is drawn and converted from BGR to RGB before the
// loop. One detector serves all iterations, so its construction is not measured either.
void BM_BuiltinEstimator(benchmark::State& state) {
  const auto pose = static_cast<HandPose>(state.range(0));
  cv::Mat rgb;
  cv::cvtColor(platform::camera::hand_frame(pose, 320, 240), rgb, cv::COLOR_BGR2RGB);
  platform::hands::BuiltinDetector d(platform::hands::Options{});
  for (auto _ : state) benchmark::DoNotOptimize(d.process(rgb));
}
BENCHMARK(BM_BuiltinEstimator)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

// Times a whole pass with inert outputs: records are dropped and sleep returns at once, so neither
// queue nor waiting time enters the result, while both clocks stay real.
void BM_GesturePass(benchmark::State& state) {
  const auto pose = static_cast<HandPose>(state.range(0));
  auto conf = vision::Conf::from_json(finger_test::gesture_conf("builtin"));
  vision::GestureIO io;
  io.put = [](vision::json) {};
  io.cart_mode = [] { return 1; };  // motor release: counts, no commands
  io.person = [](int) { return 0; };
  io.now = [] { return std::chrono::system_clock::now(); };
  io.steady = [] { return std::chrono::steady_clock::now(); };
  io.sleep = [](double) {};
  io.print = [](const std::string&) {};
  io.show = [](const cv::Mat&) {};
  vision::GestureLoop loop(conf, std::make_shared<vision::handDetector>(conf), io);
  // The gesture state and history must exist before the first pass, as in the worker's setup.
  loop.start();
  const cv::Mat frame = platform::camera::hand_frame(pose, 640, 480);
  for (auto _ : state) {
    // The clone gives each pass a fresh frame, as the worker's own copy does; its cost is part of
    // the measured time.
    loop.frame_pass(frame.clone());
    loop.timeout_test();
  }
}
BENCHMARK(BM_GesturePass)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
