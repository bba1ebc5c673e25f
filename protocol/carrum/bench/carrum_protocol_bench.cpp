// The link's hot paths: a heartbeat frame ten times a second, a status frame checked and
// decoded ten times a second, and a 1035-byte firmware frame built and checked per packet.
#include <benchmark/benchmark.h>

#include <vector>

#include "carrum/protocol.hpp"

using namespace carrum;

// The frame is built before the loop, so the timing covers the CRC alone. It runs over 37 bytes,
// the 39 of the frame less the two that hold the CRC itself.
static void BM_CrcStatusFrame(benchmark::State& state) {
  const Frame f = buildStatusFrame({});
  for (auto _ : state) benchmark::DoNotOptimize(App_CRC(f.data(), static_cast<uint16_t>(f.len - 2)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(f.len - 2));
}
BENCHMARK(BM_CrcStatusFrame);

static void BM_CrcBurnDataFrame(benchmark::State& state) {
  // 1035 is a 1024-byte packet plus 11 bytes of overhead; the CRC covers the first 1033.
  std::vector<uint8_t> buf(1035, 0x5A);
  for (auto _ : state) benchmark::DoNotOptimize(App_CRC(buf.data(), 1033));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 1033);
}
BENCHMARK(BM_CrcBurnDataFrame);

static void BM_BuildHeartBeat(benchmark::State& state) {
  int16_t left = 0;
  for (auto _ : state) {
    // A left target that changes on each pass keeps the compiler from building one constant frame
    // ahead of the loop.
    Frame f = buildHeartBeatFrame(4, left++, 100, 0);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_BuildHeartBeat);

static void BM_BuildVersionRequest(benchmark::State& state) {
  const VersionRequestParams p{255.0f, 255.0f, 3520, 15, 24.2f, 600};
  for (auto _ : state) {
    Frame f = buildVersionRequestFrame(p);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_BuildVersionRequest);

static void BM_CheckAndDecodeStatus(benchmark::State& state) {
  StatusWire w;
  w.speedLeft = 120;
  w.speedRight = -118;
  w.batVoltage = 26.4f;
  w.status = 1u << 12;
  w.odo = 123456;
  const Frame f = buildStatusFrame(w);
  for (auto _ : state) {
    auto n = checkFrame(f.data(), f.len);
    // n is dereferenced untested because f comes straight from buildStatusFrame, so its length and
    // CRC match.
    auto s = decodeStatus(f.data(), *n);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CheckAndDecodeStatus);

static void BM_BuildBurnDataFrame(benchmark::State& state) {
  // 102417 bytes make 101 packets, index 0 to 100. The last carries 17 image bytes and 1007 of
  // filler, so both the full copy and the padded case are timed.
  std::vector<uint8_t> image(100 * 1024 + 17, 0x33);
  std::vector<uint8_t> out(1035);
  uint32_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(buildBurnDataFrame(i, image, 1024, out.data()));
    i = (i + 1) % 101;
  }
}
BENCHMARK(BM_BuildBurnDataFrame);
