// The whole cart in closed loop in the simulated world: the world's camera renders scenario
// "short" (one walker who walks ahead and turns to the left) from the pose of the cart that
// the simulated box drives on rollhub's wheel targets; the vision service finds the walker
// with the world's ground-truth person model. After "ModeChange:VTK" the cart must follow:
// end behind the walker within the scenario's distance band, never come closer to a walker
// than a floor, and turn towards its person. Judged on the world's truth and the cart's
// pose by the run's metrics (sim/world-metrics), never on elapsed times.
//
// The sample's rollhub configuration stops the cart at 1.5 m (VTK.stopDist): the sample camera
// sees the floor only from about 1.26 m on, so a person nearer than that can no longer be
// measured and the cart would drive on.

#include <gtest/gtest.h>

#include <time.h>

#include <fstream>
#include <sstream>
#include <string>

#include "e2e_run.hpp"
#include "world_metrics/metrics.hpp"

namespace {

using namespace e2e;

const std::string kScenario = CART_SOURCE_DIR "/platform/world/scenarios/short.json";

double seconds(const timespec& ts) { return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9; }


double clock_offset() {
  timespec w{};
  clock_gettime(CLOCK_REALTIME, &w);
  return seconds(w) - testkit::monotonic_seconds();
}

// The time of the truth CSV's newest frame (0 while it holds none).
double truth_last(const fs::path& csv) {
  std::ifstream in(csv);
  std::string line;
  if (!std::getline(in, line)) return 0;
  double last = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string frame, t;
    if (!std::getline(row, frame, ',') || !std::getline(row, t, ',')) continue;
    try {
      last = std::stod(t);
    } catch (const std::exception&) {
    }
  }
  return last;
}

// The first `n` person messages of rollhub's log, for a failure's message.
std::string person_lines(const std::string& log, int n) {
  std::istringstream in(log);
  std::string line, out;
  while (n > 0 && std::getline(in, line))
    if (line.find("vision person buffer:") != std::string::npos) {
      out += line + "\n";
      --n;
    }
  return out;
}

template <class T>
T read_with(const fs::path& path, T (*reader)(std::istream&)) {
  std::ifstream in(path);
  return reader(in);
}

TEST(WorldFollowEndToEnd, TheCartFollowsTheScriptedWalkerInTheSimulatedWorld) {
  if (!fs::exists(kScenario)) GTEST_SKIP() << "no scenario " << kScenario;
  const auto scenario = nlohmann::json::parse(std::ifstream(kScenario), nullptr, true, true);
  const double duration = scenario.at("duration").get<double>();
  worldmetrics::Settings settings;
  settings.bandMin = scenario.at("keep").at("min").get<double>();
  settings.bandMax = scenario.at("keep").at("max").get<double>();

  testkit::TempDir dir("world-e2e");
  const std::string d = dir.str();
  fs::create_directories(dir / "init");
  fs::create_directories(dir / "vision");
  fs::create_directories(dir / "world");
  const auto pose = dir / "world" / "pose";
  const auto pose_log = dir / "world" / "pose.csv";
  const auto truth = dir / "world" / "truth.csv";
  const auto scenario_clock = dir / "world" / "scenario_clock";
  const double offset = clock_offset();
  // The scenario starts when rollhub enters following; until then the walkers wait at their
  // starts (its clock lies far ahead), however long the programs take to start.
  testkit::write_file(scenario_clock, "9999999999.000000\n");

  // The box drives the cart from the scenario's start (0, 0, heading 0 in "short").
  carrumsim::SimProcess sim(kSim, dir / "box", {"--pose", pose.string(), "--pose-log", pose_log.string()});
  write_rollhub_conf(dir.path(), sim.device(), [](std::string settings) {
    return replace_all(settings, "\"vision_pipe_log\": false", "\"vision_pipe_log\": true");
  });
  Child hub({kRollhub, "--dir", d}, dir.path(), dir / "rollhub.out");
  ASSERT_TRUE(testkit::wait_until([&] { return all_logs(dir / "rtlog").find("enter SB") != std::string::npos; }, 60s));

  // The vision service on the sample configuration: the world's camera in place of the
  // video, the ground-truth person model in place of both CPU detectors.
  std::string conf = sample_vision_conf(dir.path());
  const std::string video_backend =
      R"("backend": {"type": "video", "path": "/usr/share/doc/opencv-doc/examples/data/vtest.avi", "loop": true})";
  ASSERT_NE(conf.find(video_backend), std::string::npos);
  const auto ring = dir / "world" / "truth_ring";
  conf = replace_all(conf, video_backend,
                     R"("backend": {"type": "world", "scenario": ")" + kScenario + R"(", "pose": ")" + pose.string() +
                         R"(", "truth_csv": ")" + truth.string() + R"(", "truth_ring": ")" + ring.string() +
                         R"(", "clock_file": ")" + scenario_clock.string() + R"("})");
  for (const char* decoder : {"yolov3", "fcos"}) {
    const std::string model = std::string("builtin:hog-person-") + decoder;
    ASSERT_NE(conf.find(model), std::string::npos) << model;
    conf = replace_all(conf, model, std::string("truth:") + decoder + "?ring=" + ring.string());
  }
  testkit::write_file(dir / "vision" / "vision.json", conf);
  testkit::write_file(dir / "vision" / "vision.d.json", "{}");
  Child host({kHost, "--conf", "vision.json", "--overlay", "vision.d.json"}, dir / "vision", dir / "vision" / "host.out");
  ASSERT_TRUE(testkit::wait_until(
      [&] { return all_logs(dir / "vision").find("controller startup") != std::string::npos; }, 180s))
      << testkit::read_file(dir / "vision" / "host.out");

  ASSERT_TRUE(write_until(
      dir / "rollhub_pipe_input", "ModeChange:VTK",
      [&] { return all_logs(dir / "rtlog").find("enter VTK") != std::string::npos; }, 120s));

  // Written aside and renamed: the camera reads the clock at every frame, never half of it.
  const double start = testkit::monotonic_seconds();
  testkit::write_file(dir / "world" / "scenario_clock.tmp", std::to_string(start) + "\n");
  fs::rename(dir / "world" / "scenario_clock.tmp", scenario_clock);

  // The scenario plays out: the world's truth reaches its end. The limit is a safety net for
  // a machine many times slower than real time.
  ASSERT_TRUE(testkit::wait_until([&] { return truth_last(truth) >= start + duration; }, std::chrono::seconds(600),
                                  500ms))
      << "the truth reaches " << truth_last(truth) - start << " s of " << duration;

  EXPECT_EQ(host.stop(), 0) << testkit::read_file(dir / "vision" / "host.out");
  EXPECT_EQ(hub.stop(), 0);

  // Judged over the scenario's span: the camera renders on while the programs stop.
  settings.start = start;
  settings.end = start + duration;
  std::string all = all_logs(dir / "rtlog");
  std::istringstream log_text(all);
  const auto m = worldmetrics::compute(read_with(truth, worldmetrics::readTruth),
                                       read_with(pose_log, worldmetrics::readPoses),
                                       worldmetrics::readRunLog(log_text), offset, settings);
  const std::string report = worldmetrics::table(m, "short (truth)");
  std::cout << report;

  // The person messages reached rollhub and pointed at the walker.
  EXPECT_GT(m.valid, 0) << report << "messages as rollhub read them:\n" << person_lines(all, 10);
  EXPECT_GT(m.targetShare, 0.9) << report;
  // Never into a walker: the cart's centre stays this far from every walker.
  EXPECT_GE(m.minWalkerDist, 0.5) << report;
  // The walker turned to the left (towards (12.5, 2)): so did the cart (turns count to the right).
  EXPECT_LT(m.cartTurn, -10.0) << report;
  // It ends behind its person, within the band.
  EXPECT_TRUE(m.endBehind) << report;
  EXPECT_GE(m.endDist, settings.bandMin) << report;
  EXPECT_LE(m.endDist, settings.bandMax) << report;
}

}  // namespace
