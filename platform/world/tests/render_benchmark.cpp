// One frame of the world camera's view: the floor, the walkers, their truth, and the
// thumbnail the truth ring stores (what the `world` camera does per frame besides NV12).
#include <benchmark/benchmark.h>

#include "world/render.hpp"
#include "world/truth_ring.hpp"

namespace {

void BM_RenderCrossing(benchmark::State& state) {
  const world::Renderer renderer(
      world::load_scenario(std::string(CART_SOURCE_DIR) + "/platform/world/scenarios/crossing.json"));
  cv::Mat img;
  double t = 12;
  for (auto _ : state) {
    const auto truth = renderer.render({0, 0, 0.05}, t, 640, 480, img);
    benchmark::DoNotOptimize(world::thumbnail(img));
    benchmark::DoNotOptimize(truth.data());
    t += 0.1;
  }
}
BENCHMARK(BM_RenderCrossing)->Unit(benchmark::kMillisecond);

}  // namespace
