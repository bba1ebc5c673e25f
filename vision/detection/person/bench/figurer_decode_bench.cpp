// Decoding plus suppression of one frame's outputs at their full sizes: FCOS (15 tensors,
// 5456 locations x 80 classes) and YOLOv3 (3 grids, 10647 rows x 85 fields), with a
// handful of people so suppression has work to do. One core: run with taskset if needed.
#include "platform/bpu/hog.hpp"
#include "vision/figurer_decode.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <random>

namespace {

std::vector<platform::bpu::Tensor> frame_outputs(platform::bpu::Layout layout) {
  std::vector<platform::bpu::PersonBox> people;
  for (int k = 0; k < 6; ++k) people.push_back({20.0 + 60 * k, 40.0 + 10 * k, 80.0 + 60 * k, 300.0, 0.6 + 0.05 * k});
  auto out = platform::bpu::encode_persons(layout, people);
  // Background logits as a trained network gives them: low, never constant.
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(-6.0f, 1.5f);
  for (auto& t : out)
    for (auto& v : t.data)
      if (v == -30.0f) v = noise(rng);
  return out;
}

void BM_FcosPostprocess(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto out = frame_outputs(platform::bpu::Layout::fcos);
  for (auto _ : state) benchmark::DoNotOptimize(vision::fcos_postprocess(out, vision::FrameShape{480, 640}, 0.5, 0.6));
}
BENCHMARK(BM_FcosPostprocess)->Unit(benchmark::kMillisecond);

void BM_Yolov3Postprocess(benchmark::State& state) {
  cv::setNumThreads(1);
  const auto out = frame_outputs(platform::bpu::Layout::yolov3);
  for (auto _ : state)
    benchmark::DoNotOptimize(vision::yolov3_postprocess(out, vision::FrameShape{480, 640}, 0.3, 0.45));
}
BENCHMARK(BM_Yolov3Postprocess)->Unit(benchmark::kMillisecond);

void BM_Yolov3Literal(benchmark::State& state) {
  const auto out = frame_outputs(platform::bpu::Layout::yolov3);
  for (auto _ : state)
    benchmark::DoNotOptimize(vision::yolov3_postprocess_reference(out, vision::FrameShape{480, 640}, 0.3, 0.45));
}
BENCHMARK(BM_Yolov3Literal)->Unit(benchmark::kMillisecond);

}  // namespace
