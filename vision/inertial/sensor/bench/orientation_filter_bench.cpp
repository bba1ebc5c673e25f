// One cycle of the inertial worker's orientation filter chain, with every stage on
// (Kalman filter, low-pass filter, complementary blend on x and y).
#include <benchmark/benchmark.h>

#include "vision/orientation_filter.hpp"

namespace {

vision::json conf(bool kalman, bool lowpass) {
  return vision::json{
      {"kalmanfilter", {{"enable", kalman}, {"Q", 0.001}, {"R", 0.03}}},
      {"smoothener", {{"enable", lowpass}, {"rc", 0.5}}},
      {"complementaryfilter",
       {{"x", {{"enable", true}, {"tau", 0.98}}}, {"y", {{"enable", true}, {"tau", 0.98}}}, {"z", {{"enable", false}}}}}};
}

void BM_FilterChainCycle(benchmark::State& state) {
  const vision::json c = conf(state.range(0) != 0, state.range(1) != 0);
  vision::OrientationFilter f(c);
  vision::MotionReading r{0.01, 0.02, 0.99, 0.3, -0.2, 0.1};
  for (auto _ : state) {
    r[3] = -r[3];
    benchmark::DoNotOptimize(f.cycle(r, 0.02, c));
  }
}
BENCHMARK(BM_FilterChainCycle)->Args({1, 1})->Args({0, 1})->Args({0, 0})->ArgNames({"kalman", "lowpass"});

}  // namespace
