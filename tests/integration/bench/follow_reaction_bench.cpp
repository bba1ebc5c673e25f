// Reaction time of person following, across the programs: how long after a camera frame
// shows the person on the other side does the motor box get a heartbeat frame whose wheel
// targets turn the cart that way.
//
// The real rollhub program drives the simulated motor box, which runs in this process and
// stamps every frame it parses with the steady clock. The vision main loop runs here too,
// on the sample configuration, with its real camera stream (capture worker, frame block,
// copy thread) on a folder of drawn frames: a lit person box on the left for one second,
// then on the right for one second, at the sample synthetic camera's 15 frames a second.
// The person model answers at once: it reports a person wherever the box is lit.
//
// For every side change the program finds the capture time of the first frame showing the
// new side and the first heartbeat after it whose wheel targets turn towards that side, and
// reports p50, p95 and max of the difference (ms), with the mean time of each stage between:
//   capture -> the main loop takes the frame -> the person message is written ->
//   rollhub's person reader takes it -> its control loop sets the wheel targets ->
//   the heartbeat frame reaches the box.
// Beside them, the floor that rollhub's periods alone set (a person read every 50 ms, a
// control cycle every 50 ms, a heartbeat every 100 ms, each wait uniform over its period):
// p50 100 ms, p95 157 ms.
// REACTION_SECONDS sets the measured stretch (default 60).
// Goal: p95 under 150 ms.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "carrum/protocol.hpp"
#include "carrum_sim/box.hpp"
#include "carrum_sim/client.hpp"
#include "platform/bpu/fake.hpp"
#include "platform/bpu/hog.hpp"
#include "protocol/fifo_messages.hpp"
#include "testkit/bench_log.hpp"
#include "testkit/fifo.hpp"
#include "testkit/child.hpp"
#include "testkit/regex.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "vision/controller.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using vision::json;

const std::string kRollhub = CART_BINARY_DIR "/rollhub/program/rollhub";

// ---- the scene ---------------------------------------------------------------------------

// Which way the person is, and which way the wheels turn: -1 left, +1 right, 0 neither.
using Side = int;

constexpr int kWidth = 640, kHeight = 480, kFps = 15;
// Person boxes at bearings of about -16 and +16 degrees and about 1.9 m (their bottom row
// 360 in the sample's pixel maps): far enough for rollhub to steer, inside the forcing
// corridor, and turning hard enough to pass rollhub's dead band.
const cv::Rect kLeftBox(110, 120, 100, 240), kRightBox(430, 120, 100, 240);

cv::Rect scaled(const cv::Rect& r, const cv::Mat& m) {
  const double sx = double(m.cols) / kWidth, sy = double(m.rows) / kHeight;
  return {int(r.x * sx), int(r.y * sy), std::max(1, int(r.width * sx)), std::max(1, int(r.height * sy))};
}

// The side whose box is lit, read from the first channel of an image of any size.
Side lit_side(const cv::Mat& m) {
  const double l = cv::mean(m(scaled(kLeftBox, m)))[0], r = cv::mean(m(scaled(kRightBox, m)))[0];
  if (std::abs(l - r) < 40) return 0;
  return l > r ? -1 : 1;
}

// One second on each side. The frame number keeps every frame different from the one before,
// so the camera stream's frame-change flag says "changed" as it does for a live camera.
void write_scene(const fs::path& folder) {
  fs::create_directories(folder);
  for (int i = 0; i < 2 * kFps; ++i) {
    cv::Mat m(kHeight, kWidth, CV_8UC3, cv::Scalar(90, 90, 90));
    cv::rectangle(m, i < kFps ? kLeftBox : kRightBox, cv::Scalar(230, 230, 230), cv::FILLED);
    cv::putText(m, std::to_string(i), {10, 40}, cv::FONT_HERSHEY_SIMPLEX, 1.2, cv::Scalar(0, 0, 0), 3);
    char name[32];
    std::snprintf(name, sizeof name, "frame_%03d.png", i);
    cv::imwrite((folder / name).string(), m);
  }
}

// The person model: at once, one person where the box is lit (in its 416x416 input).
class SideModel final : public platform::bpu::Model {
 public:
  SideModel() {
    auto box = [](const cv::Rect& r) {
      const double sx = 416.0 / kWidth, sy = 416.0 / kHeight;
      return platform::bpu::PersonBox{r.x * sx, r.y * sy, (r.x + r.width) * sx, (r.y + r.height) * sy, 0.9};
    };
    left_ = platform::bpu::encode_persons(platform::bpu::Layout::yolov3, {box(kLeftBox)});
    right_ = platform::bpu::encode_persons(platform::bpu::Layout::yolov3, {box(kRightBox)});
    nobody_ = platform::bpu::encode_persons(platform::bpu::Layout::yolov3, {});
  }
  platform::bpu::InputShape input_shape() const override { return {416, 416}; }
  std::vector<platform::bpu::Tensor> forward(std::span<const std::uint8_t> nv12) override {
    platform::bpu::check_nv12(nv12, input_shape());
    const cv::Mat luma(416, 416, CV_8UC1, const_cast<std::uint8_t*>(nv12.data()));
    const Side s = lit_side(luma);
    return s < 0 ? left_ : s > 0 ? right_ : nobody_;
  }

 private:
  std::vector<platform::bpu::Tensor> left_, right_, nobody_;
};

// ---- what the vision side did, stamped as it happened ------------------------------------

struct FrameSeen {
  std::chrono::system_clock::time_point captured;
  steady::time_point taken;  // when the main loop's read returned it
  Side side;
};
struct MessageSent {
  steady::time_point written;  // after the write returned
  Side side;                   // the bearing's sign; 0 for a message without a bearing
  bool stale;                  // the camera-retrieval null distance (a repeated frame)
};

struct Record {
  std::mutex mutex;
  std::vector<FrameSeen> frames;
  std::vector<MessageSent> messages;
  std::optional<std::chrono::system_clock::time_point> last_capture;
};

// The real camera stream, with each new frame noted as the main loop takes it.
class StampedCamera final : public vision::parts::Camera {
 public:
  StampedCamera(std::shared_ptr<vision::parts::Camera> inner, Record& rec) : inner_(std::move(inner)), rec_(rec) {}
  void start() override { inner_->start(); }
  void stop() override { inner_->stop(); }
  std::shared_ptr<vision::BoardCam> board() const override { return inner_->board(); }
  vision::parts::CameraFrame read() override {
    auto f = inner_->read();
    const auto now = steady::now();
    if (f.image_resized && f.image_captured_timestamp) {
      std::lock_guard lock(rec_.mutex);
      if (rec_.last_capture != f.image_captured_timestamp) {
        rec_.last_capture = f.image_captured_timestamp;
        rec_.frames.push_back({*f.image_captured_timestamp, now, lit_side(*f.image_resized)});
      }
    }
    return f;
  }
  double get_fps() const override { return inner_->get_fps(); }
  double get_camera_fps() const override { return inner_->get_camera_fps(); }
  void move_sliding_window(int x, int y) override { inner_->move_sliding_window(x, y); }
  bool waits_for_frames() const override { return inner_->waits_for_frames(); }
  bool wait_for_frame(const std::optional<std::chrono::system_clock::time_point>& seen, double seconds) override {
    return inner_->wait_for_frame(seen, seconds);
  }

 private:
  std::shared_ptr<vision::parts::Camera> inner_;
  Record& rec_;
};

// The real person FIFO writer, with each message noted after it was written.
class StampedOutput final : public vision::parts::Output {
 public:
  StampedOutput(std::shared_ptr<vision::parts::Output> inner, Record& rec) : inner_(std::move(inner)), rec_(rec) {}
  bool write(const std::string& text) override {
    const bool ok = inner_->write(text);
    const auto now = steady::now();
    if (auto f = protocol::parse_person_message(text)) {
      std::lock_guard lock(rec_.mutex);
      rec_.messages.push_back({now, f->angle < 0 ? -1 : f->angle > 0 ? 1 : 0, f->distance == 65534});
    }
    return ok;
  }
  explicit operator bool() const override { return static_cast<bool>(*inner_); }

 private:
  std::shared_ptr<vision::parts::Output> inner_;
  Record& rec_;
};

struct Display final : vision::parts::Display {
  void start() override {}
  void stop() override {}
  void name_slide(const std::string&, std::optional<int>) override {}
  void setmousecallback_slide(const std::string&, MouseCallback) override {}
};
struct Runner final : vision::parts::Runner {
  void start() override {}
  void stop() override {}
  std::string get_result() override { return "45000"; }
};

// ---- rollhub and the box -----------------------------------------------------------------

// A program started in `cwd` with its output in `out`; SIGTERM and reaped at the end.
struct Child : testkit::Child {
  Child(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out)
      : testkit::Child(args, {.cwd = cwd, .out = out, .err = out}) {}
  void stop() { testkit::Child::stop(SIGTERM, 30s); }
  ~Child() { stop(); }
};

// The box on a thread of its own; asked to quit over its control socket.
struct BoxThread {
  fs::path dir;
  carrumsim::Box box;
  std::thread thread;
  std::string device;
  explicit BoxThread(fs::path d) : dir(std::move(d)), box(dir, 100) {}
  bool start() {
    fs::create_directories(dir);
    if (!box.open((dir / "device").string())) return false;
    std::ifstream(dir / "device") >> device;
    thread = std::thread([this] { box.run(); });
    return true;
  }
  ~BoxThread() {
    if (!thread.joinable()) return;
    try {
      carrumsim::request(dir, {{"cmd", "quit"}});
    } catch (...) {
    }
    thread.join();
  }
};

struct Heartbeat {
  steady::time_point parsed;
  Side turn;
  int left, right;
};

// rollhub's mixing slows the inner wheel: turning right, the right wheel is the slower one.
Side turn_of(int left, int right) { return left > right ? 1 : left < right ? -1 : 0; }

std::vector<Heartbeat> heartbeats(const fs::path& box_dir) {
  std::vector<Heartbeat> out;
  const json reply = carrumsim::request(box_dir, {{"cmd", "frames"}, {"since", 0}});
  for (const auto& f : reply.at("frames")) {
    if (!f.at("ok").get<bool>()) continue;
    const std::string hex = f.at("hex").get<std::string>();
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    if (bytes.size() < 2 || bytes[1] != carrum::kCarrumCmdHeartBeat) continue;
    if (auto hb = carrum::decodeHeartBeat(bytes.data(), bytes.size())) {
      const auto t = steady::time_point(std::chrono::duration_cast<steady::duration>(
          std::chrono::duration<double>(f.at("t").get<double>())));
      out.push_back({t, turn_of(hb->wheelLeft, hb->wheelRight), hb->wheelLeft, hb->wheelRight});
    }
  }
  return out;
}

std::string logs_of(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return all;
  for (auto& f : fs::recursive_directory_iterator(folder, ec))
    if (f.is_regular_file() && f.path().extension() == ".log") {
      std::ifstream in(f.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  return all;
}

// ---- clocks ------------------------------------------------------------------------------

// Wall-clock stamps (capture times, rollhub's log lines) moved onto the steady clock.
struct Clocks {
  std::chrono::system_clock::duration offset{};  // wall minus steady
  Clocks() {
    auto best = steady::duration::max();
    for (int i = 0; i < 20; ++i) {
      const auto a = steady::now();
      const auto w = std::chrono::system_clock::now();
      const auto b = steady::now();
      if (b - a < best) {
        best = b - a;
        offset = w.time_since_epoch() - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                            (a + (b - a) / 2).time_since_epoch());
      }
    }
  }
  steady::time_point steady_of(std::chrono::system_clock::time_point w) const {
    return steady::time_point(std::chrono::duration_cast<steady::duration>(w.time_since_epoch() - offset));
  }
  steady::time_point steady_of_ms(long long epoch_ms) const {
    return steady_of(std::chrono::system_clock::time_point(std::chrono::milliseconds(epoch_ms)));
  }
};

// A rollhub log line's own stamp, "[YYYY-mm-dd HH:MM:SS:mmm]" in local time, as epoch ms.
std::optional<long long> line_ms(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "[%d-%d-%d %d:%d:%d:%d]", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&tm)) * 1000 + ms;
}

struct RollhubSeen {
  std::vector<std::pair<steady::time_point, Side>> reads;     // person messages taken in following
  std::vector<std::pair<steady::time_point, Side>> controls;  // control-loop cycles, by their wheel targets
  int lines = 0, unreadable = 0;  // person FIFO lines received, and those that are no person message
  int stale_reads = 0;            // messages taken that carry the camera-retrieval null distance
};

RollhubSeen parse_rollhub(const std::string& log, const Clocks& clocks) {
  RollhubSeen seen;
  static const std::regex info(R"(VTK Info \[\d+\]:(-?\d+) (\d+) \d+ \| (\d+))");
  static const std::regex driving(R"(driving info:.* \| (-?\d+) (-?\d+)\s*$)");
  std::istringstream in(log);
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (auto at = line.find("vision person buffer:"); at != std::string::npos) {
      ++seen.lines;
      if (!protocol::parse_person_message(line.substr(at + 21))) ++seen.unreadable;
    } else if (std::regex_search(line, m, info)) {
      const int angle = std::stoi(m[1]);
      seen.stale_reads += std::stoi(m[2]) == 65534 ? 1 : 0;
      seen.reads.push_back({clocks.steady_of_ms(std::stoll(m[3])), angle < 0 ? -1 : angle > 0 ? 1 : 0});
    } else if (std::regex_search(line, m, driving)) {
      if (auto ms = line_ms(line)) seen.controls.push_back({clocks.steady_of_ms(*ms), turn_of(std::stoi(m[1]), std::stoi(m[2]))});
    }
  }
  return seen;
}

// ---- figures -----------------------------------------------------------------------------

double ms_of(steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Nearest rank, so that a change never answered (infinite) stays infinite.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * double(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

// The reaction that rollhub's periods alone allow: the waits for the person reader (50 ms),
// the control loop (50 ms) and the heartbeat (100 ms), each uniform over its period, summed
// on a 1 ms grid.
std::vector<double> period_floor() {
  std::vector<double> sums;
  sums.reserve(50 * 50 * 100);
  for (int read = 0; read < 50; ++read)
    for (int control = 0; control < 50; ++control)
      for (int beat = 0; beat < 100; ++beat) sums.push_back(read + control + beat + 1.5);
  return sums;
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / double(v.size());
}

// The first stamp at or after `from` (less `slack`, for millisecond log stamps) on `side`.
template <class T, class F>
std::optional<steady::time_point> first_on(const std::vector<T>& items, steady::time_point from, Side side, F get,
                                           steady::duration slack = {}) {
  for (const auto& it : items) {
    auto [t, s] = get(it);
    if (t + slack >= from && s == side) return t;
  }
  return std::nullopt;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void FollowReaction(benchmark::State& state) {
  const char* env = std::getenv("REACTION_SECONDS");
  const double seconds = env ? std::atof(env) : 60.0;
  if (!(seconds > 0)) {
    state.SkipWithError("REACTION_SECONDS must be a positive number");
    return;
  }
  testkit::TempDir dir("follow-reaction");
  const std::string d = dir.str();
  fs::create_directories(dir / "init");
  fs::create_directories(dir / "vision");
  write_scene(dir / "scene");

  BoxThread box(dir / "box");
  if (!box.start()) {
    state.SkipWithError("the simulated box did not open");
    return;
  }

  // rollhub with its shipped files as scripts/run places them; its person reads and its
  // control loop's wheel targets logged, to stamp the stages in between.
  std::string config = read_text(CART_SOURCE_DIR "/rollhub/files/init/config.json");
  config = replace_all(config, "@DIR@", d);
  config = replace_all(config, "@CARRUM_DEVICE@", box.device);
  config = replace_all(config, "@IMU_ENABLE@", "false");
  config = replace_all(config, "@IMU_BUS@", "sim");
  testkit::write_file(dir / "init" / "config.json", config);
  std::string settings = read_text(CART_SOURCE_DIR "/rollhub/files/init/settings.json");
  settings = replace_all(settings, "\"vision_pipe_log\": false", "\"vision_pipe_log\": true");
  settings = replace_all(settings, "\"driving_log\": false", "\"driving_log\": true");
  testkit::write_file(dir / "init" / "settings.json", settings);
  Child hub({kRollhub, "--dir", d}, dir.path(), dir / "rollhub.out");
  if (!testkit::wait_until([&] { return logs_of(dir / "rtlog").find("enter SB") != std::string::npos; }, 30s)) {
    state.SkipWithError("rollhub did not reach standby");
    return;
  }

  // The vision side: the sample configuration on rollhub's FIFOs, its synthetic camera
  // entry reading the scene, the person model above; no console log, no display, no shell
  // commands; the configuration's own reports to testkit::bench_logger (warnings only unless
  // BENCH_LOG_LEVEL asks for more).
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir / "vision");
  std::string text = read_text(CART_SOURCE_DIR "/config/vision.json");
  text = replace_all(text, "\"/tmp/", "\"" + d + "/");
  testkit::write_file(dir / "vision" / "vision.json", text);
  testkit::write_file(dir / "vision" / "vision.d.json", "{}");
  auto conf = std::make_shared<vision::Conf>((dir / "vision" / "vision.json").string(),
                                             (dir / "vision" / "vision.d.json").string(),
                                             testkit::bench_logger("follow-reaction-bench"));
  conf->modify("camera", [&](json& c) {
    c["index"] = "synthetic";
    c["synthetic"]["backend"] = json{{"type", "folder"}, {"path", (dir / "scene").string()}};
  });
  conf->modify("person", [](json& s) { s["hog_yolov3"]["model"] = "fake:reaction"; });
  conf->modify("logging", [](json& s) { s["stream"]["enable"] = false; });
  // The person jumps from one side to the other between two frames, which the tracker rightly
  // takes for someone else (it predicts the old box, then forces a new target after its
  // delays). Without it the target is the largest person of each frame, so what is timed is
  // the way of a frame's news to the wheels.
  conf->modify("tracking", [](json& s) { s["enable"] = false; });
  conf->modify("main_loop_delay_seconds", [&](json& s) { s["person"] = double(state.range(0)) / 1000.0; });
  platform::bpu::set_fake_loader("reaction", [](const std::string&) {
    return platform::bpu::ModelList{std::make_shared<SideModel>()};
  });

  Record rec;
  auto b = vision::ControllerBuilder::real();
  b.camera = [real = b.camera, &rec](vision::ConfPtr c, const json& self, vision::LoggerPtr l) {
    return std::make_shared<StampedCamera>(real(std::move(c), self, std::move(l)), rec);
  };
  b.output = [real = b.output, &rec](const std::string& path, vision::LoggerPtr l) -> std::shared_ptr<vision::parts::Output> {
    auto out = real(path, std::move(l));
    if (path.ends_with("/person_pipe_output"))
      return std::make_shared<StampedOutput>(out, rec);
    return out;
  };
  b.exhibitor = [](vision::LoggerPtr, vision::ConfPtr) { return std::make_shared<Display>(); };
  b.commander = [](std::string, vision::LoggerPtr, vision::ConfPtr) { return std::make_shared<Runner>(); };
  b.popen_read = [](const std::string&) { return std::vector<std::string>{}; };

  std::string error;
  steady::time_point from, until;
  {
    vision::Controller controller(conf, b);
    controller.start();
    // Person following, asked for until rollhub takes it; then wait until the cart steers.
    const bool following = testkit::wait_until(
        [&] {
          testkit::write_fifo(dir / "rollhub_pipe_input", "ModeChange:VTK");
          return testkit::wait_until([&] { return logs_of(dir / "rtlog").find("enter VTK") != std::string::npos; },
                                     500ms);
        },
        60s);
    const bool steering = following && testkit::wait_until(
                                           [&] {
                                             for (auto& h : heartbeats(box.dir))
                                               if (h.turn != 0) return true;
                                             return false;
                                           },
                                           60s, 100ms);
    if (!following) error = "rollhub did not enter person following";
    else if (!steering) error = "the wheel targets never turned";
    if (!error.empty()) state.SkipWithError(error.c_str());
    for (auto _ : state) {
      from = steady::now();
      until = from + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
      std::this_thread::sleep_until(until);
      // The last side change's answer may come after the stretch.
      state.PauseTiming();
      std::this_thread::sleep_for(1s);
      state.ResumeTiming();
    }
    controller.stop();
    if (!controller.wait(60s) && error.empty()) {
      error = "the vision main loop did not stop";
      state.SkipWithError(error.c_str());
    }
  }
  fs::current_path(old_cwd);
  platform::bpu::clear_fake_loader("reaction");
  const auto beats = heartbeats(box.dir);
  hub.stop();
  if (!error.empty()) return;

  // Side changes seen by the main loop, each with the stamps of its way to the box.
  const Clocks clocks;
  const RollhubSeen hubseen = parse_rollhub(logs_of(dir / "rtlog"), clocks);
  struct Change {
    steady::time_point captured, taken;
    Side side;
    bool after_gap;  // a frame was missed just before: this may not be the first of its side
  };
  std::vector<Change> changes;
  std::lock_guard lock(rec.mutex);
  {
    Side last = 0;
    std::optional<std::chrono::system_clock::time_point> prev;
    for (const auto& f : rec.frames) {
      const bool gap = prev && f.captured - *prev > 1.5 * std::chrono::duration<double>(1.0 / kFps);
      prev = f.captured;
      if (f.side == 0) continue;
      if (last != 0 && f.side != last) changes.push_back({clocks.steady_of(f.captured), f.taken, f.side, gap});
      last = f.side;
    }
  }
  // A change counts as answered by a heartbeat turning its way before the next change; an
  // unanswered one counts as never (infinite) in the percentiles.
  constexpr double kNever = std::numeric_limits<double>::infinity();
  std::vector<double> total, taken, written, read, control, wire;
  int counted = 0, unanswered = 0, skipped = 0;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const Change& c = changes[i];
    if (c.captured < from || c.captured > until) continue;
    ++counted;
    if (c.after_gap) {
      ++skipped;
      continue;
    }
    const auto end = i + 1 < changes.size() ? changes[i + 1].captured : c.captured + 1s;
    const auto hb = first_on(beats, c.captured, c.side, [](const Heartbeat& h) { return std::pair{h.parsed, h.turn}; });
    if (!hb || *hb > end) {
      ++unanswered;
      total.push_back(kNever);
      continue;
    }
    total.push_back(ms_of(*hb - c.captured));
    // The stages, where each stamp can be found (rollhub's stamps are whole milliseconds).
    const auto msg = first_on(rec.messages, c.taken, c.side, [](const MessageSent& m) {
      return std::pair{m.written, m.stale ? 0 : m.side};
    });
    const auto pair_of = [](const std::pair<steady::time_point, Side>& p) { return p; };
    const auto rd = msg ? first_on(hubseen.reads, *msg, c.side, pair_of, 1ms) : std::nullopt;
    const auto ctl = rd ? first_on(hubseen.controls, *rd, c.side, pair_of, 1ms) : std::nullopt;
    if (msg && rd && ctl && *ctl <= *hb) {
      taken.push_back(ms_of(c.taken - c.captured));
      written.push_back(ms_of(*msg - c.taken));
      read.push_back(ms_of(*rd - *msg));
      control.push_back(ms_of(*ctl - *rd));
      wire.push_back(ms_of(*hb - *ctl));
    }
  }
  std::size_t stale = 0;
  for (const auto& m : rec.messages) stale += m.stale ? 1 : 0;

  if (total.empty()) {
    state.SkipWithError("the main loop saw no side change");
    return;
  }
  state.counters["changes"] = counted;
  state.counters["unanswered"] = unanswered;
  state.counters["skipped"] = skipped;
  state.counters["p50_ms"] = percentile(total, 50);
  state.counters["p95_ms"] = percentile(total, 95);
  state.counters["max_ms"] = percentile(total, 100);
  state.counters["staged"] = double(taken.size());
  state.counters["1_taken_ms"] = mean(taken);
  state.counters["2_written_ms"] = mean(written);
  state.counters["3_read_ms"] = mean(read);
  state.counters["4_control_ms"] = mean(control);
  state.counters["5_wire_ms"] = mean(wire);
  state.counters["stale_msg_pct"] = rec.messages.empty() ? 0 : 100.0 * double(stale) / double(rec.messages.size());
  state.counters["unreadable_line_pct"] =
      hubseen.lines ? 100.0 * double(hubseen.unreadable) / double(hubseen.lines) : 0;
  state.counters["stale_read_pct"] =
      hubseen.reads.empty() ? 0 : 100.0 * double(hubseen.stale_reads) / double(hubseen.reads.size());
  const auto floor = period_floor();
  state.counters["floor_p50_ms"] = percentile(floor, 50);
  state.counters["floor_p95_ms"] = percentile(floor, 95);
}
// The main loop's pause after a following pass, which ends early at the camera's next frame:
// 20 ms and 50 ms (shorter than a frame period), and the sample configuration's 200 ms.
BENCHMARK(FollowReaction)
    ->ArgName("person_delay_ms")
    ->Arg(20)
    ->Arg(50)
    ->Arg(200)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
