// One pass of the person-following branch at 640x480, all but the model's inference: the
// frame hand-over and its copies, the detector's resize and NV12 conversion, YOLOv3 decoding
// and NMS of a scripted model's outputs (three people), the person records, the target
// choice, the person message to a FIFO, the frame-rate step and the fault report; with the
// argument 1 the tracker's pass as well (the sample's setting), with 0 without it.
// Goal: under 5 ms on one core.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <opencv2/core.hpp>

#include <filesystem>
#include <fstream>

#include "platform/bpu/fake.hpp"
#include "platform/bpu/hog.hpp"
#include "platform/pipe/pipe.hpp"
#include "testkit/bench_log.hpp"
#include "vision/controller.hpp"
#include "vision/figurer.hpp"
#include "vision/main_loop.hpp"

namespace {

namespace fs = std::filesystem;
using vision::json;

// The cores this process may run on (`taskset -c 5` gives one).
json given_cores() {
  json cores = json::array();
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0)
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mask)) cores.push_back(c);
  return cores;
}

struct Camera : vision::parts::Camera {
  void start() override {}
  void stop() override {}
  vision::parts::CameraFrame read() override {
    // A new capture time each pass, so every pass counts as a new frame.
    stamp += std::chrono::milliseconds(50);
    return {image, image, json{640, 480}, {0, 0}, stamp, 1};
  }
  double get_fps() const override { return 20; }
  double get_camera_fps() const override { return 20; }
  cv::Mat image = [] {
    cv::Mat m(480, 640, CV_8UC3);
    cv::randu(m, 0, 255);
    return m;
  }();
  std::chrono::system_clock::time_point stamp = std::chrono::system_clock::now();
};

struct Feed : vision::parts::Feed {
  void start() override {}
  void stop() override {}
  vision::FifoFeed::ReadResult read(const std::string&) override { return {true, std::nullopt}; }
};
struct Runner : vision::parts::Runner {
  void start() override {}
  void stop() override {}
  std::string get_result() override { return "45000"; }
};
struct Display : vision::parts::Display {
  void start() override {}
  void stop() override {}
  void name_slide(const std::string&, std::optional<int>) override {}
  void setmousecallback_slide(const std::string&, MouseCallback) override {}
};

void FollowingPass(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("main-loop-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir);

  // The sample configuration with its FIFOs here, the scripted model, tracking as asked, the
  // log file at info level and no console stream; the configuration's own reports go to
  // testkit::bench_logger (warnings only unless BENCH_LOG_LEVEL asks for more).
  std::ifstream in(CART_SOURCE_DIR "/config/vision.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string here = "\"" + dir.string() + "/";
  for (auto at = text.find("\"/tmp/"); at != std::string::npos; at = text.find("\"/tmp/", at + here.size()))
    text.replace(at, 6, here);
  std::ofstream(dir / "vision.json") << text;
  std::ofstream(dir / "vision.d.json") << "{}";
  auto conf = std::make_shared<vision::Conf>((dir / "vision.json").string(), (dir / "vision.d.json").string(),
                                             testkit::bench_logger("main-loop-bench"));
  // The cores the benchmark was given: the sample's `affinity` [0, 1, 2, 3] would widen a
  // `taskset -c N` at the set-up, and OpenCV's pool would get a thread per listed core.
  conf->set("affinity", given_cores());
  conf->modify("person", [](json& s) { s["hog_yolov3"]["model"] = "fake:bench"; });
  // Without the tracker the largest person is the target at once. With it, the scripted
  // people standing still on noise go through its forcing delays first; the messages sent
  // are counted either way.
  const bool tracking = state.range(0) != 0;
  conf->modify("tracking", [tracking](json& s) { s["enable"] = tracking; });
  conf->modify("logging", [](json& s) {
    s["stream"]["enable"] = false;
    s["level"] = "INFO";
    s["file"]["level"] = "INFO";
  });

  auto model = std::make_shared<platform::bpu::ScriptedModel>(platform::bpu::InputShape{416, 416});
  model->set_standing(platform::bpu::encode_persons(
      platform::bpu::Layout::yolov3,
      {{78, 35, 182, 260, 0.9}, {200, 60, 260, 230, 0.8}, {300, 80, 370, 300, 0.7}}));
  platform::bpu::set_fake_loader("bench", [model](const std::string&) { return platform::bpu::ModelList{model}; });

  auto b = vision::ControllerBuilder::real();
  b.camera = [](vision::ConfPtr, const json&, vision::LoggerPtr) { return std::make_shared<Camera>(); };
  b.fifofeed = [](vision::LoggerPtr, vision::ConfPtr, vision::InputPaths) { return std::make_shared<Feed>(); };
  b.exhibitor = [](vision::LoggerPtr, vision::ConfPtr) { return std::make_shared<Display>(); };
  b.commander = [](std::string, vision::LoggerPtr, vision::ConfPtr) { return std::make_shared<Runner>(); };
  b.popen_read = [](const std::string&) { return std::vector<std::string>{}; };
  b.sleep = [](double) {};
  {
    vision::Controller c(conf, b);
    c._initialize();
    while (!c.figurer1->load_finished()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    platform::Pipe rollhub(json{{"file", (dir / "person_pipe_output").string()}});
    vision::Pass pass;
    c.loop_start(pass);
    c.current_cart_mode = static_cast<std::int64_t>(vision::MODE::VISIONFOLLOW);
    for (auto _ : state) {
      c.cycle(pass);
      benchmark::DoNotOptimize(rollhub.read());
    }
    if (!tracking && c.current_vision_follow_count_person == 0) state.SkipWithError("no person message was sent");
    state.counters["found_share"] = static_cast<double>(c.current_vision_follow_count_person) /
                                    static_cast<double>(state.iterations());
    state.counters["predicted_share"] = static_cast<double>(c.current_vision_follow_count_fakeperson) /
                                        static_cast<double>(state.iterations());
    c._finalize();
  }
  platform::bpu::clear_fake_loader("bench");
  fs::current_path(old_cwd);
  fs::remove_all(dir);
}
BENCHMARK(FollowingPass)->ArgName("tracking")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
