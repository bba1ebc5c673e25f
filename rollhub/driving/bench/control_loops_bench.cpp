// One cycle of each control loop on a real state record (the loops run every 50 ms on a
// small board; a cycle should cost well under 10 microseconds).

#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>

#include <random>

#include "rollhub/driving.hpp"

namespace {

using namespace rollhub;

struct Bench {
  StateKey key = [] {
    StateKey k;
    std::mt19937 rng{std::random_device{}()};
    k.fixed = static_cast<key_t>(std::uniform_int_distribution<int>(0x10000000, 0x7ffffff0)(rng));
    return k;
  }();
  std::shared_ptr<StateSegment> segment = StateSegment::create(key);
  std::shared_ptr<spdlog::logger> logger =
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  std::shared_ptr<Config> cfg = [] {
    auto c = std::make_shared<Config>();
    c->VTK.visionValidValue = 10000;
    for (int i = 0; i < 200; ++i) {
      c->VTK.distTable.push_back(static_cast<uint16_t>(i * 20));
      c->VTM.distTable.push_back(static_cast<uint16_t>(i * 10));
    }
    for (int i = 0; i < 100; ++i) {
      c->VTK.angleTable.push_back(static_cast<uint16_t>(i * 3));
      c->VTM.angleTable.push_back(static_cast<uint16_t>(i * 3));
    }
    return c;
  }();
  CommonInfo& s() { return *segment->info(); }
  HubContext context() const {
    HubContext c;
    c.segment = segment;
    c.config = std::make_shared<ConfigSlot>(cfg);
    c.logger = logger;
    c.key = key;
    return c;
  }
};

void BM_VTKCycle(benchmark::State& st) {
  Bench b;
  VTKControl loop{b.context()};
  loop.beginRun(*b.cfg);
  int i = 0;
  for (auto _ : st) {
    // A fresh person message every cycle, walking about 1.5 m ahead and to the side.
    b.s().vision.vtkDist.store(static_cast<uint16_t>(1400 + (i % 200)));
    b.s().vision.vtkAngle.store(static_cast<int8_t>((i % 21) - 10));
    b.s().vision.vtkSsim.store(1);
    b.s().vision.vtkInvalidTime.store(0);
    b.s().vision.vtkFresh.fetch_add(1);
    ++i;
    benchmark::DoNotOptimize(loop.step(*b.cfg));
  }
}
BENCHMARK(BM_VTKCycle);

void BM_VTMCycle(benchmark::State& st) {
  Bench b;
  VTMControl loop{b.context()};
  loop.beginRun(*b.cfg);
  int i = 0;
  for (auto _ : st) {
    b.s().vision.vtmDist.store(static_cast<uint16_t>(600 + (i % 200)));
    b.s().vision.vtmAngle.store(static_cast<int8_t>((i % 21) - 10));
    b.s().vision.vtmInvalidTime.store(0);
    ++i;
    benchmark::DoNotOptimize(loop.step(*b.cfg));
  }
}
BENCHMARK(BM_VTMCycle);

void BM_RCCycle(benchmark::State& st) {
  Bench b;
  RCControl loop{b.context()};
  loop.beginRun(*b.cfg);
  b.s().box.carrumStatus.store(bits(CarrumBit::RcSign));
  b.s().inertial.roll.store(8);
  for (auto _ : st) {
    b.s().inertial.azimuthAngle.fetch_add(0.01);
    benchmark::DoNotOptimize(loop.step(*b.cfg));
  }
}
BENCHMARK(BM_RCCycle);

// A straight run logs one line every cycle; the run logger formats it.
void BM_MoveCycle(benchmark::State& st) {
  Bench b;
  moveControl loop{b.context()};
  loop.start(MoveType::MOVE_FORWARD, 300, 30000);
  loop.finish();
  while (loop.running()) std::this_thread::yield();
  loop.beginRun(*b.cfg);
  for (auto _ : st) {
    b.s().box.odo.fetch_add(1);
    benchmark::DoNotOptimize(loop.step(*b.cfg));
    if (b.s().box.odo.load() % 20000 == 0) loop.beginRun(*b.cfg);  // never reach the amount
  }
}
BENCHMARK(BM_MoveCycle);

}  // namespace
