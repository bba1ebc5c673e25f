// One queue round trip (host -> worker -> host) of a small packet and of a 640x480x3
// image, through a real worker process started by fork+exec.
#include <benchmark/benchmark.h>

#include "platform/ipc/launch.hpp"

using namespace platform::ipc;

namespace {

struct Echo {
  std::shared_ptr<Queue> in = Queue::create(), out = Queue::create();
  Process proc;
  Echo() {
    Launch l("echo");
    l.pass_queue("in", *in);
    l.pass_queue("out", *out);
    proc = l.spawn(CART_BINARY_DIR "/platform/ipc/ipc_test_child");
  }
  ~Echo() {
    in->put("quit");
    proc.join(std::chrono::seconds(5));
  }
};

void BM_SmallPacketRoundTrip(benchmark::State& state) {
  Echo echo;
  const json packet = json::array({"vision", "2", "2026-12-17 18:56:20.123456"});
  for (auto _ : state) {
    echo.in->put(packet);
    benchmark::DoNotOptimize(echo.out->take());
  }
}
BENCHMARK(BM_SmallPacketRoundTrip)->UseRealTime();

void BM_ImageRoundTrip(benchmark::State& state) {
  Echo echo;
  cv::Mat img(480, 640, CV_8UC3);
  cv::randu(img, 0, 255);
  for (auto _ : state) {
    echo.in->put(json::array({"image", pack_image(img)}));  // the one host-side copy
    json back = echo.out->take();
    benchmark::DoNotOptimize(unpack_image(back[1], false).data);  // a view, no copy
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(img.total() * img.elemSize()) * 2);
}
BENCHMARK(BM_ImageRoundTrip)->UseRealTime();

}  // namespace
