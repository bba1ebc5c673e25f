// The running Carrum link against the simulated box on a pseudo-terminal: how far apart its
// frames reach the box. The link works in 100 ms cycles; a version request waits 500 ms
// before the next cycle (600 ms apart), a burn frame 500 ms, and a channel change keeps the
// line silent for fifty cycles. The box's own status frames come every 100 ms.
// Each run reports, as counters, the mean, least and greatest spacing in milliseconds as the
// box stamped the frames on arrival (a stalled box shrinks the gap after the stall), and
// the goal. It measures rollhub's link and the simulated box as a pair (the box's own record
// and switches), so it lives with the other suites that span programs.
//
//   scripts/bench carrum

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spdlog/sinks/null_sink.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <numeric>
#include <random>

#include "carrum_sim/client.hpp"
#include "rollhub/carrum.hpp"
#include "rollhub/context.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace {

using namespace carrum;
using namespace rollhub;
using namespace std::chrono_literals;

const char* kSim = CART_BINARY_DIR "/sim/carrum-sim/carrum-sim";

// The link on a fresh state record and its own folder, talking to its own box.
struct Rig {
  testkit::TempDir dir{"carrum-bench"};
  StateKey key = [] {
    StateKey k;
    std::mt19937 rng{std::random_device{}()};
    k.fixed = static_cast<key_t>(std::uniform_int_distribution<int>(0x10000000, 0x7ffffff0)(rng));
    return k;
  }();
  std::shared_ptr<StateSegment> segment = StateSegment::create(key);
  std::shared_ptr<spdlog::logger> logger =
      std::make_shared<spdlog::logger>("rollhub", std::make_shared<spdlog::sinks::null_sink_mt>());
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::unique_ptr<carrumsim::SimProcess> sim;
  std::unique_ptr<baseInfo_Thread> link;

  explicit Rig(const carrumsim::json& boxSwitches = carrumsim::json::object()) {
    cfg->heartBeatInfo.heartBeatPath = dir.str();
    cfg->path.versionJson = (dir / "VERSION.json").string();
    cfg->path.updateCarrumVersion = (dir / "update/updateConfig.json").string();
    cfg->path.updateCarrumHUBFW = (dir / "update/hubfw.bin").string();
    cfg->path.updateCarrumHubfw2530 = (dir / "update/hubfw2530.bin").string();
    cfg->path.updateCarrumHandset = (dir / "update/handset.bin").string();
    s().box.batVoltageLow = 30.0f;
    sim = std::make_unique<carrumsim::SimProcess>(kSim, dir / "box");
    if (!boxSwitches.empty()) sim->configure(boxSwitches);
    cfg->Carrum.device = sim->device();
  }
  ~Rig() {
    link.reset();  // the link first: its port is the box's terminal
    sim.reset();
  }
  CommonInfo& s() { return *segment->info(); }
  HubContext context() const {
    HubContext c;
    c.segment = segment;
    c.key = key;
    c.config = std::make_shared<ConfigSlot>(cfg);
    c.logger = logger;
    return c;
  }
  void start() { link = std::make_unique<baseInfo_Thread>(context(), dir.str(), "20260101_000000", 1, true); }
  bool ready() {
    return testkit::wait_until([&] { return has_bits(s().mode.stateFlags, StateBit::CarrumReady); }, 30s, 20ms);
  }

  // Arrival times of the next `count` frames the box records from now on that `pick`
  // selects; empty when they do not come within the limit.
  template <class Pick>
  std::vector<double> collect(std::size_t count, Pick pick, std::chrono::seconds limit = 60s) {
    std::size_t since = sim->frames().size();
    std::vector<double> out;
    testkit::wait_until(
        [&] {
          auto got = sim->frames(since);
          since += got.size();
          for (auto& f : got)
            if (out.size() < count && pick(f)) out.push_back(f.t);
          return out.size() >= count;
        },
        limit, 50ms);
    if (out.size() < count) out.clear();
    return out;
  }
};

bool isCmd(const carrumsim::Received& f, uint8_t start, uint8_t cmd) {
  return f.bytes.size() > 1 && f.bytes[0] == start && f.bytes[1] == cmd;
}

// The spacing of consecutive times, into the run's counters.
void report(benchmark::State& st, const std::vector<double>& times, double goalMs) {
  if (times.size() < 2) {
    st.SkipWithError("the frames did not come");
    return;
  }
  std::vector<double> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back((times[i] - times[i - 1]) * 1000.0);
  const auto [lo, hi] = std::minmax_element(gaps.begin(), gaps.end());
  st.counters["mean_ms"] = std::accumulate(gaps.begin(), gaps.end(), 0.0) / static_cast<double>(gaps.size());
  st.counters["min_ms"] = *lo;
  st.counters["max_ms"] = *hi;
  st.counters["goal_ms"] = goalMs;
  st.counters["gaps"] = static_cast<double>(gaps.size());
}

// Heartbeats in a mode: one a cycle.
void BM_CarrumHeartbeatPeriod(benchmark::State& st) {
  std::vector<double> times;
  for (auto _ : st) {
    Rig rig;
    rig.start();
    if (!rig.ready()) {
      st.SkipWithError("the handshake did not finish");
      return;
    }
    rig.s().mode.cartState = CartState::VTK;
    times = rig.collect(31, [](auto& f) { return isCmd(f, kFrameStart, kCarrumCmdHeartBeat); });
  }
  report(st, times, 100.0);
}
BENCHMARK(BM_CarrumHeartbeatPeriod)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An unanswered handshake: the version request every 500 ms plus a cycle.
void BM_CarrumHandshakeSpacing(benchmark::State& st) {
  std::vector<double> times;
  for (auto _ : st) {
    Rig rig(carrumsim::json{{"answer_version", false}});
    rig.start();
    times = rig.collect(9, [](auto& f) { return isCmd(f, kFrameStart, kCarrumCmdVersionRequest); });
  }
  report(st, times, 600.0);
}
BENCHMARK(BM_CarrumHandshakeSpacing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// An unanswered burn start frame, sent again every 500 ms.
void BM_CarrumBurnResendSpacing(benchmark::State& st) {
  std::vector<double> times;
  for (auto _ : st) {
    Rig rig(carrumsim::json{{"burn_answer", false}});
    std::filesystem::create_directories(rig.dir / "update");
    {
      std::ofstream(rig.dir / "update/updateConfig.json") << R"({"handset": true})";
      std::ofstream(rig.dir / "update/handset.bin") << std::string(700, 'h');
    }
    rig.start();
    if (!rig.ready()) {
      st.SkipWithError("the handshake did not finish");
      return;
    }
    rig.link->readyToBurnCarrum();
    set_bits(rig.s().mode.stateFlags, StateBit::Burning);
    times = rig.collect(9, [](auto& f) { return isCmd(f, kBurnStart, kBurnStartCode); });
  }
  report(st, times, 500.0);
}
BENCHMARK(BM_CarrumBurnResendSpacing)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A channel change: from the last heartbeat to the new version request, fifty silent
// cycles between them (51 x 100 ms).
void BM_CarrumChannelChangeSilence(benchmark::State& st) {
  std::vector<double> times;
  for (auto _ : st) {
    Rig rig;
    rig.start();
    if (!rig.ready()) {
      st.SkipWithError("the handshake did not finish");
      return;
    }
    rig.s().mode.cartState = CartState::VTK;
    rig.s().mode.nextCartState = CartState::VTK;
    rig.sim->setStatus({{"modeProposal", 0}, {"modeRequest", 0}});
    if (rig.collect(2, [](auto& f) { return isCmd(f, kFrameStart, kCarrumCmdHeartBeat); }).empty()) {
      st.SkipWithError("no heartbeat");
      return;
    }
    const std::size_t since = rig.sim->frames().size();
    // The box shows the sign until the link has acted on it (the link takes each status
    // frame whole, so a sign it has not yet seen at its next step would be lost).
    rig.sim->setStatus({{"status", 1 << 13}}, true);
    const bool acted = testkit::wait_until([&] { return rig.s().mode.cartState.load() == CartState::None; }, 10s, 2ms);
    rig.sim->setStatus({{"status", 0}});
    if (!acted) {
      st.SkipWithError("the link did not take the sign");
      return;
    }
    if (rig.collect(1, [](auto& f) { return isCmd(f, kFrameStart, kCarrumCmdVersionRequest); }).empty()) {
      st.SkipWithError("no new handshake");
      return;
    }
    // The frame before the new request is the last heartbeat.
    const auto frames = rig.sim->frames();
    for (std::size_t k = std::max<std::size_t>(since, 1); k < frames.size(); ++k)
      if (isCmd(frames[k], kFrameStart, kCarrumCmdVersionRequest)) {
        times = {frames[k - 1].t, frames[k].t};
        break;
      }
  }
  report(st, times, 5100.0);
}
BENCHMARK(BM_CarrumChannelChangeSilence)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The box's status frames as the link's end of the line reads them (stamped on reading).
void BM_CarrumBoxStatusPeriod(benchmark::State& st) {
  std::vector<double> times;
  for (auto _ : st) {
    Rig rig;
    const int fd = ::open(rig.sim->device().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
      st.SkipWithError("cannot open the box's terminal");
      return;
    }
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
    ::tcflush(fd, TCIFLUSH);
    // Frames split by their length byte; each stamped when the read that completes it returns.
    std::vector<uint8_t> pending;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (times.size() < 31 && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      uint8_t buf[256];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) continue;
      const double now = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      pending.insert(pending.end(), buf, buf + n);
      while (!pending.empty()) {
        if (pending[0] != kFrameStart || (pending.size() >= 3 && pending[2] < kMinFrameLen)) {
          pending.erase(pending.begin());  // not a frame start (the open may cut one)
          continue;
        }
        if (pending.size() < 3 || pending.size() < pending[2]) break;
        if (pending[1] == kCarrumCmdStatus) times.push_back(now);
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pending[2]));
      }
    }
    ::close(fd);
  }
  report(st, times, 100.0);
}
BENCHMARK(BM_CarrumBoxStatusPeriod)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
