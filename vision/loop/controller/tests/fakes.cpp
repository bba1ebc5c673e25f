/*
 * Stands in for the controller's components so that tests can see what it asks of them. The
 * factories from recording_builder and the fakes they make share one Recorder: calls are logged
 * there as text events, and an event a test has listed as failing throws, which simulates a
 * failure at that exact step. Components with no worker flag here, such as the tracker and the
 * outputs, are logged and then built by the real builder. ControllerTest supplies the
 * surroundings: its SetUp must run before load, which turns a document into files for a real Conf.
 */
#include "fakes.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <fstream>
#include <thread>

namespace fakes {

// The event is logged before it throws, so a failed call still shows in events(). The whole text
// must match: failing "dimwinker.pause 1" leaves "dimwinker.pause 0" working. A listed event fails
// on each call until it is taken out of failing.
void Recorder::note(const std::string& event) {
  bool fails;
  {
    std::lock_guard lk(mutex);
    log.push_back(event);
    fails = failing.count(event) > 0;
  }
  if (fails) throw std::runtime_error(event + " failed");
}

std::vector<std::string> Recorder::events() const {
  std::lock_guard lk(mutex);
  return log;
}

// A prefix can catch more than one name: "vs" finds "vs", "vs.start" and "vs.stop", and "s" finds
// stop_vncrecord, set_affinity and sleep alike. It filters the copy from events(), which does the
// locking, so it must not hold the mutex itself.
std::vector<std::string> Recorder::matching(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& e : events())
    if (e.rfind(prefix, 0) == 0) out.push_back(e);
  return out;
}

// Empties the log only. Failures still listed and the workers' flags carry over into the next step
// of a test.
void Recorder::clear() {
  std::lock_guard lk(mutex);
  log.clear();
}

void Recorder::fail(const std::string& event) {
  std::lock_guard lk(mutex);
  failing.insert(event);
}

// Raises the flag of the worker made last under this name, without logging an event; at() throws
// if none was ever made.
void Recorder::kill(const std::string& name) {
  std::lock_guard lk(mutex);
  workers.at(name)->store(true);
}

// Puts a new flag in the name's place instead of lowering the old one. A component that was killed
// keeps its own flag and goes on reporting down, while its replacement starts alive and is the one
// the next kill reaches.
std::shared_ptr<std::atomic<bool>> Recorder::fresh_worker(const std::string& name) {
  std::lock_guard lk(mutex);
  return workers[name] = std::make_shared<std::atomic<bool>>(false);
}

// Reading does not consume: the same text comes back with the same stamp until the next put, so a
// caller can tell a new message from an old one only by the stamp. A channel nothing was put on
// yields no message.
vision::FifoFeed::ReadResult Feed::read(const std::string& pipe_name) {
  std::lock_guard lk(mutex_);
  auto it = latest_.find(pipe_name);
  if (it == latest_.end()) return {true, std::nullopt};
  return {true, it->second};
}

void Feed::put(const std::string& channel, const std::string& text) {
  std::lock_guard lk(mutex_);
  // One counter serves all channels, so the same text put twice still gets two stamps and counts
  // as new. Padding to six digits (7 becomes .000007) keeps the stamps in text order.
  latest_[channel] = {text, fmt::format("2026-12-17 12:00:00.{:06d}", ++arrivals_)};
}

namespace {

struct Camera : vision::parts::Camera {
  // The parameter is already moved from when dead is initialised, hence this->rec. It also relies
  // on rec being declared before dead, as members are initialised in that order.
  explicit Camera(std::shared_ptr<Recorder> rec) : rec(std::move(rec)), dead(this->rec->fresh_worker("vs")) {}
  void start() override { rec->note("vs.start"); }
  void stop() override { rec->note("vs.stop"); }
  // Has its own event so that a test can tell it from a plain stop; note that matching("vs.stop")
  // finds both.
  void stop_after_worker_end() override { rec->note("vs.stop_after_worker_end"); }
  bool worker_down() const override { return *dead; }
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<std::atomic<bool>> dead;
};

struct Runner : vision::parts::Runner {
  // The flag is registered under this->name, since the parameter is empty or unspecified after the
  // move; rec and name must therefore stay declared before dead.
  Runner(std::shared_ptr<Recorder> rec, std::string name)
      : rec(std::move(rec)), name(std::move(name)), dead(this->rec->fresh_worker(this->name)) {}
  void start() override { rec->note(name + ".start"); }
  void stop() override { rec->note(name + ".stop"); }
  bool worker_down() const override { return *dead; }
  // A constant that parses as a number, and not logged, so polling leaves no trace in the event
  // lists.
  std::string get_result() override { return "0"; }
  std::shared_ptr<Recorder> rec;
  std::string name;
  std::shared_ptr<std::atomic<bool>> dead;
};

struct Display : vision::parts::Display {
  explicit Display(std::shared_ptr<Recorder> rec) : rec(std::move(rec)), dead(this->rec->fresh_worker("exhibitor")) {}
  void start() override { rec->note("exhibitor.start"); }
  void stop() override { rec->note("exhibitor.stop"); }
  bool worker_down() const override { return *dead; }
  void name_slide(const std::string& title, std::optional<int> props) override {
    // Absent props are written as -1.
    rec->note(fmt::format("name_slide {} {}", title, props.value_or(-1)));
  }
  void setmousecallback_slide(const std::string& title, MouseCallback cb) override {
    // Only whether a callback was given is logged, as true or false; the callback itself is
    // dropped.
    rec->note(fmt::format("setmousecallback_slide {} {}", title, static_cast<bool>(cb)));
  }
  std::shared_ptr<Recorder> rec;
  std::shared_ptr<std::atomic<bool>> dead;
};

// Takes what follows the last dot: "oculo3.controller" gives "controller". Without a dot, rfind
// returns npos, and adding 1 wraps to 0, so the whole name is kept.
std::string short_name(const vision::LoggerPtr& logger) {
  const std::string& n = logger->name();
  return n.substr(n.rfind('.') + 1);
}

}  // namespace

std::shared_ptr<Built> recording_builder() {
  auto built = std::make_shared<Built>();
  auto rec = built->rec;
  // The feed factory is stored inside Built, so a shared pointer captured there would form a cycle
  // and Built would never be freed.
  std::weak_ptr<Built> weak = built;
  auto real = vision::ControllerBuilder::real();
  auto& b = built->builder;
  // As in the other factories, the note comes first: when it is set to fail, no fake is made and
  // the flag of the previous worker stays registered.
  b.camera = [rec](vision::ConfPtr, const json&, vision::LoggerPtr logger) -> std::shared_ptr<vision::parts::Camera> {
    rec->note(short_name(logger));
    return std::make_shared<Camera>(rec);
  };
  // The attempt is logged even when the section is absent and the factory throws. The message is
  // the one Python gives for indexing None.
  b.figurer = [rec](vision::ConfPtr, vision::Conf::Section self_conf, vision::LoggerPtr logger, vision::util::PixelMapPtr,
                    vision::util::PixelMapPtr, vision::util::PixelMapPtr) -> std::shared_ptr<vision::Figurer> {
    rec->note(short_name(logger));
    if (!self_conf) throw std::runtime_error("'NoneType' object is not subscriptable");
    return nullptr;  // no detector model in these tests
  };
  b.tracker = [rec, real](vision::ConfPtr c, vision::LoggerPtr l) {
    rec->note("tracker");
    return real.tracker(std::move(c), std::move(l));
  };
  // The resolution is part of the event, so a pair of 640 and 480 is logged as "person_caler
  // 640x480".
  b.person_caler = [rec, real](vision::ConfPtr c, vision::LoggerPtr l, std::string f, std::pair<int, int> r) {
    rec->note(fmt::format("person_caler {}x{}", r.first, r.second));
    return real.person_caler(std::move(c), std::move(l), std::move(f), r);
  };
  b.tape_caler = [rec, real](vision::ConfPtr c, vision::LoggerPtr l, std::string f, std::pair<int, int> r) {
    rec->note(fmt::format("tape_caler {}x{}", r.first, r.second));
    return real.tape_caler(std::move(c), std::move(l), std::move(f), r);
  };
  // Serves both dimwinker and finger; the logger's name tells them apart. Mode and pause go into
  // the event so that a test can check what state a front end was built with. The callback is
  // ignored, so these fakes never call the controller back.
  auto gesture = [rec](vision::LoggerPtr l, vision::ConfPtr, std::int64_t mode, std::optional<std::string> pause,
                       vision::ModeCallback) -> std::shared_ptr<vision::parts::Gesture> {
    const std::string name = short_name(l);
    rec->note(fmt::format("{} mode {} pause {}", name, mode, pause.value_or("None")));
    return std::make_shared<Gesture>(rec, name);
  };
  b.dimwinker = gesture;
  b.inertor = [rec](vision::LoggerPtr l, vision::ConfPtr) -> std::shared_ptr<vision::parts::Inertial> {
    rec->note(short_name(l));
    return std::make_shared<Inertial>(rec);
  };
  b.finger = gesture;
  b.waysider = [rec, real](vision::ConfPtr c, vision::Conf::Section s, vision::LoggerPtr l, vision::util::SurfaceMapPtr m,
                           cv::Mat r, cv::Mat M, cv::Mat IM) {
    rec->note("waysider");
    return real.waysider(std::move(c), std::move(s), std::move(l), std::move(m), r, M, IM);
  };
  // Each feed built becomes built->feed, so after a reset a test's put reaches the reader the
  // controller now uses, and comparing the pointer with an earlier one shows whether it was
  // replaced. If Built is gone, the feed is still returned.
  b.fifofeed = [rec, weak](vision::LoggerPtr l, vision::ConfPtr, vision::InputPaths) -> std::shared_ptr<vision::parts::Feed> {
    rec->note(short_name(l));
    auto feed = std::make_shared<Feed>(rec, short_name(l));
    if (auto owner = weak.lock()) owner->feed = feed;
    return feed;
  };
  // Real outputs are made, so tests can read from the FIFO what the controller wrote.
  b.output = [rec, real](const std::string& path, vision::LoggerPtr l) {
    rec->note("output " + short_name(l));
    return real.output(path, std::move(l));
  };
  b.exhibitor = [rec](vision::LoggerPtr, vision::ConfPtr) -> std::shared_ptr<vision::parts::Display> {
    rec->note("exhibitor");
    return std::make_shared<Display>(rec);
  };
  // The command itself is ignored and nothing is run; runners differ only by their logger's name.
  b.commander = [rec](std::string, vision::LoggerPtr l, vision::ConfPtr) -> std::shared_ptr<vision::parts::Runner> {
    rec->note(short_name(l));
    return std::make_shared<Runner>(rec, short_name(l));
  };
  // Runs no process: "uname -a" gets one fixed line and other commands get no lines.
  b.popen_read = [rec](const std::string& cmd) -> std::vector<std::string> {
    rec->note("popen " + cmd);
    if (cmd == "uname -a") return {"Linux cart 6.1.0 aarch64"};
    return {};
  };
  b.irq_set_affinity = [rec](const std::string& dev, std::int64_t mask, vision::LoggerPtr) {
    rec->note(fmt::format("irq {} {}", dev, mask));
  };
  b.stop_vncrecord = [rec](vision::LoggerPtr) { rec->note("stop_vncrecord"); };
  // Only folder, mode and clipping are logged. dump() writes the clipping as JSON, so a string
  // keeps its quotes: mode 2 gives 2 "640x480+0+0". The pid returned is a fixed number that tests
  // look for again in the set_affinity event.
  b.start_vncrecord = [rec](vision::LoggerPtr, const std::string& store, std::int64_t mode, const std::string&,
                            const json&, const json& clipping, const json&, const json&, const json&, const json&,
                            const json&) {
    rec->note(fmt::format("start_vncrecord {} {} {}", store, mode, clipping.dump()));
    return pid_t{4242};
  };
  // Logs how many CPUs were given, not which: the sample's affinity {0} shows as 1.
  b.set_affinity = [rec](pid_t pid, const std::vector<int>& cpus) {
    rec->note(fmt::format("set_affinity {} {}", pid, cpus.size()));
  };
  // The requested time is only logged; a wait of 0.01 s and one of 30 s both take about a
  // millisecond.
  b.sleep = [rec](double s) {
    rec->note(fmt::format("sleep {}", s));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a running main loop must not spin
  };
  return built;
}

// The one flag switches tracking, dim_wink, road, finger and debug together. Tests change single
// entries of the result before they load it.
json sample_document(const std::filesystem::path& dir, bool features) {
  auto fifo = [&](const char* name) { return json{{"file", (dir / name).string()}}; };
  // The index names the entry to use and is also that entry's key: "d1" gives {"index": "d1", ...,
  // "d1": {"value": ...}}. The extra keys are merged in and must be an object, so callers with
  // none pass json::object(); a null would make update throw.
  auto table = [](const char* index, const char* value, json extra) {
    json s = {{"index", index}, {"polyfit_deg", 2}, {"max_allow_over_buffer", 10}, {"max_allow_under_buffer", 10}};
    s.update(extra);
    s[index] = {{"value", value}};
    return s;
  };
  // The JSON library reads a braced list as an object only if each element is a pair starting with
  // a string. So {"enable", false} pairs form objects, while {640, 480} and {0} stay arrays.
  json doc = {
      {"records_subfolder_timestamp_format", "%Y%m%d_%H%M%S"},
      {"logging",
       {{"name", "oculo3"},
        {"propagate", true},
        {"level", "DEBUG"},
        {"formatter", "%(asctime)s %(name)s %(levelname)s %(message)s"},
        {"enable", true},
        {"file",
         {{"enable", true},
          {"prefix_name", "oculo3_"},
          {"extens_name", ".log"},
          {"delay", false},
          {"level", "DEBUG"},
          {"memory_buffer", {{"enable", false}, {"capacity", 10}, {"flushLevel", "ERROR"}}}}},
        {"stream", {{"enable", false}}}}},
      {"settings", json::object()},
      {"camera",
       {{"index", "sim"},
        {"sim", {{"resolution", {640, 480}}, {"resize_resolution", {400, 300}}, {"window_resolution", {640, 480}}}}}},
      {"distance_pixels_mapping", table("d1", "479:50,400:100,300:200,240:400", json::object())},
      {"angle_pixels_map_horizontal", table("h1", "0:-30,160:-15,320:0,480:15,639:30", {{"pixel_shift", 0}})},
      {"angle_pixels_map_vertical", table("v1", "0:20,240:0,479:-20", {{"pixel_shift", 0}})},
      {"camera_projection_distance_pixels_mapping", table("p1", "479:30,300:100,200:200", json::object())},
      {"camera_projection_horizontal_length_pixels_mapping", table("l1", "0:-100,320:0,639:100", json::object())},
      {"camera_projection_surface_location_pixels_mapping", {{"enable", false}}},
      {"distance_between_target_and_camera_parameters",
       {{"index", "c1"}, {"c1", {{"focal_length", 2.8}, {"target_height", 1700}, {"camera_height", 3.6}}}}},
      {"camera_projection_rect_points",
       {{"index", "r1"}, {"r1", {{"value", {{200, 250}, {440, 250}, {600, 470}, {40, 470}}}}}}},
      {"calibration", {{"color1", "blue"}}},
      {"color", {{"blue", {{"H_min", 90}, {"H_max", 130}, {"S_min", 100}, {"S_max", 255}, {"V_min", 50}, {"V_max", 255}}}}},
      {"person", {{"name", "person"}}},
      {"person2", {{"name", "person2"}}},
      {"tracking",
       {{"enable", features},
        {"trackings_size", 5},
        {"behinders_size", 5},
        {"intruders_size", 5},
        {"occlusion_size", 5},
        {"info_history_size", 5},
        {"index", "orb"},
        {"orb", {{"feature", "ORB"}, {"resolution", {64, 128}}, {"descriptor_vector_size", 32}}},
        {"sort", {{"enable", true}}}}},
      {"dim_wink", {{"enable", features}}},
      {"road",
       {{"enable", features},
        {"index", "builtin"},
        {"builtin", {{"model", "builtin:road-colour"}, {"matchIDs", {1}}}},
        {"resolution", {640, 480}},
        {"premap",
         {{"file", CART_SOURCE_DIR "/config/route_map.png"},
          {"real_distance", {{"x", 20000}, {"y", 15000}}},
          {"win_resolution", {480, 360}}}},
        {"outline", {{"win_resolution", {480, 360}}}},
        {"filter", {{"enable", false}}}}},
      {"finger", {{"enable", features}}},
      {"debug", features},
      {"max_seconds_since_temperature_update", 10},
      {"motor_release_camera_release", false},
      {"main_loop_delay_seconds",
       {{"person", 0.01}, {"tape", 0.01}, {"tape_calibration", 0.01}, {"person_calibration", 0.01},
        {"motor_release", 0.01}, {"standby", 0.01}, {"none", 0.01}}},
      {"pipe",
       {{"inputs", {{"vision", fifo("vision_in")}, {"cart_status_vision", fifo("cart_status_in")}}},
        {"outputs",
         {{"mode_change", fifo("mode_change")},
          {"person", fifo("person")},
          {"tape", fifo("tape")},
          {"vision", fifo("vision_out")},
          {"person_calibration", fifo("person_calibration_out")},
          {"tape_calibration", fifo("tape_calibration_out")}}}}},
      {"irq_devices_toARMCoreNo3", false},
      {"vnc2flv",
       {{"enable", false},
        {"person", {{"enable", true}, {"clipping", "640x480+0+0"}}},
        {"tape", {{"enable", false}, {"clipping", nullptr}}},
        {"standby", {{"enable", true}, {"clipping", nullptr}}},
        {"motor_release", {{"enable", false}, {"clipping", nullptr}}},
        {"store_location", "./tmp/vnc"},
        {"vncpasswd", "secret"},
        {"preferred_encoding", "raw"},
        {"nice", 20},
        {"display", 0},
        {"fps", 12},
        {"keyframe", 120},
        {"blocksize", 32},
        {"affinity", {0}}}},
  };
  return doc;
}

// An override in a derived fixture must call this first. Relative paths such as "./tmp/vnc" then
// land under dir, and what goes to the default logger lands in sink. Both settings belong to the
// whole process, so the old values are kept for TearDown.
void ControllerTest::SetUp() {
  old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto [logger, capture] = testkit::capture_logger("root");
  sink = capture;
  old_default = spdlog::default_logger();
  spdlog::set_default_logger(logger);
}

void ControllerTest::TearDown() {
  spdlog::set_default_logger(old_default);
  std::filesystem::current_path(old_cwd);
}

// The document is rewritten on each call, so a test can change it and load again. The overlay is
// created only when missing, which keeps one that a test wrote itself or that an earlier load
// left.
std::shared_ptr<vision::Conf> ControllerTest::load(const json& document) {
  const auto conf_path = dir.path() / "vision.json";
  const auto overlay_path = dir.path() / "vision.d.json";
  // The temporary stream is closed at the end of this statement, so the text is on file before
  // Conf opens it; a named stream would still hold it in its buffer.
  std::ofstream(conf_path) << document.dump(2);
  if (!std::filesystem::exists(overlay_path)) std::ofstream(overlay_path) << "{}";
  return std::make_shared<vision::Conf>(conf_path.string(), overlay_path.string());
}

}  // namespace fakes
