// Distance and bearing run once per detected person per frame: measure 100 boxes.

#include "vision/util.hpp"

#include <benchmark/benchmark.h>

#include <array>

namespace {

struct Box {
  double x1, y1, x2, y2;
};

// The boxes step right and down, so the bottom rows run from 330 to 627 and the maps see varied
// arguments.
std::array<Box, 100> boxes() {
  std::array<Box, 100> out{};
  for (int i = 0; i < 100; ++i) {
    const double x = 7.0 * i, y = 150.0 + 3.0 * i;
    out[static_cast<std::size_t>(i)] = {x, y, x + 60.0, y + 180.0};
  }
  return out;
}

void BM_DistanceAndBearing100Boxes(benchmark::State& state) {
  using namespace vision::util;
  // The maps are fitted before the timed loop, so only their evaluation is measured.
  const auto distance = get_polynomials("480:150,400:220,330:300,270:400,220:520,190:640", 2);
  const auto bearing = get_polynomials("0:-35,160:-18,320:0,480:18,640:35", 2, 0, 0, 4);
  const auto vertical = get_polynomials("0:20,240:0,480:-20", 1);
  const auto all = boxes();
  for (auto _ : state) {
    std::int64_t sum = 0;
    for (const Box& b : all) {
      sum += get_distance(distance, b.y2, 15);
      sum += get_angle(bearing, (b.x1 + b.x2) / 2);
      sum += get_angle(vertical, b.y2);
      sum += get_distance_by_camera_image(4.0, 1700.0, 480.0, b.y2 - b.y1, 3.0);
    }
    // Without a use of the sum the compiler could drop the calls.
    benchmark::DoNotOptimize(sum);
  }
  // Counts boxes, not passes, so the reported rate is per box.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_DistanceAndBearing100Boxes);

}  // namespace
