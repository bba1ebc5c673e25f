// The controller's lifecycle: the thread, the stop sequence and the gesture callback.

#include "vision/controller.hpp"

#include <fmt/format.h>

#include <iostream>

#include "controller_util.hpp"
#include "mode_branches.hpp"
#include "vision/boardcam.hpp"
#include "vision/logging.hpp"

namespace vision {

// Runs the controller on a thread of its own and reports how it ended. start() launches _update();
// a standard exception leaving it is kept for failure(), and the done flag then wakes wait().
// stop() only raises a flag, while the destructor also joins. Gesture events enter through
// on_callback(), which forwards accepted ones to the "mode_change" pipe.
const char* const Controller::kCpuTempCommand = "cat /sys/class/thermal/thermal_zone0/temp";
const char* const Controller::kBpu0Command =
    "sudo hrut_bpuprofile -b 0 -r 1 | tail -n 1 | awk -F' ' '{print $2}'";
const char* const Controller::kBpu1Command =
    "sudo hrut_bpuprofile -b 1 -r 1 | tail -n 1 | awk -F' ' '{print $2}'";
// Splitting at parentheses makes field 4 the content of the second pair: "a(b)c(1700000000)"
// yields 1700000000, which date reads as epoch seconds. The log path is relative, so the working
// directory matters.
const char* const Controller::kBufTimeoutCommand =
    "cat ./tmp/oculo3_00.out.log | grep --text -E '.*dev_get_buf_timeout.*TIME OUT.*' | awk -F'[()]' "
    "'{print $4}' | { while read -r gmt; do date -d @$gmt +'%Y%m%d_%H%M%S: dev_get_buf_timeout'; done; } | "
    "tail -5";

// ModeDispatch receives *this before construction has finished, so its constructor must not use
// members declared after modes_.
Controller::Controller(std::shared_ptr<Conf> conf_, ControllerBuilder builder)
    : conf(std::move(conf_)), builder_(std::move(builder)), modes_(std::make_unique<ModeDispatch>(*this)) {}

// The thread uses `this`, and destroying a joinable std::thread would end the program, hence the
// join. It must not run on the controller thread itself.
Controller::~Controller() {
  stop();
  if (thread_.joinable()) thread_.join();
}

// Call it once: assigning to thread_ while it is still joinable terminates the program.
Controller& Controller::start() {
  thread_ = std::thread([this] {
    try {
      _update();
    } catch (const std::exception& e) {
      // The error ends the controller thread; the host sees it through failure().
      const std::string text = conf->explain(e);
      {
        std::lock_guard lk(thread_mutex_);
        failure_ = text;
      }
      // An error raised before there is a logger goes to stderr instead.
      if (auto log = logger)
        log->critical("controller thread ended by an error: {}", text);
      else
        std::cerr << "controller thread ended by an error: " << text << std::endl;
    }
    // The flag is set after failure_, so whoever sees finished() return true can already read the
    // error.
    std::lock_guard lk(thread_mutex_);
    thread_done_ = true;
    thread_cv_.notify_all();
  });
  return *this;
}

void Controller::stop() { stopped = true; }

// False means the limit passed first, which is also the result if start() was never called. A
// thread that has already ended returns true at once.
bool Controller::wait(std::chrono::duration<double> limit) {
  std::unique_lock lk(thread_mutex_);
  return thread_cv_.wait_for(lk, limit, [this] { return thread_done_; });
}

bool Controller::finished() const {
  std::lock_guard lk(thread_mutex_);
  return thread_done_;
}

std::optional<std::string> Controller::failure() const {
  std::lock_guard lk(thread_mutex_);
  return failure_;
}

void Controller::_initialize() {
  setup_records_and_logging();
  setup_pixel_maps();
  setup_components_and_channels();
  setup_runners_and_state();
}

void Controller::_finalize() {
  if (dimwinker) dimwinker->stop();
  if (finger) finger->stop();
  if (inertor) inertor->stop();
  modes_->close();
  builder_.stop_vncrecord(util_logger);
  present(exhibitor, "exhibitor")->stop();
  if (vs) vs->stop();
  present(cpu_temp, "cpu_temp")->stop();
  present(bpu0_ratio, "bpu0_ratio")->stop();
  present(bpu1_ratio, "bpu1_ratio")->stop();
  present(dev_get_buf_timeout, "dev_get_buf_timeout")->stop();
  present(input_pipes_procstream, "input_pipes_procstream")->stop();
  // A second owner keeps the stopped feed available after input_pipes_procstream is replaced.
  stopped_reader_ = input_pipes_procstream;
  // Logging closes last, so the stops above can still log. The two pauses add 1.5 s to the
  // shutdown.
  builder_.sleep(1.0);
  logging::shutdown();
  builder_.sleep(0.5);
}

std::shared_ptr<const Controller::OutputPipes> Controller::output_pipes() const {
  std::lock_guard lk(shared_mutex_);
  return output_pipes_;
}

// An unknown name throws, whereas channel_writer() returns an empty function, which must be tested
// before it is called.
std::shared_ptr<parts::Output> Controller::output_pipe(const std::string& name) const {
  for (const auto& [channel, endpoint] : *output_pipes())
    if (channel == name) return endpoint;
  throw KeyError(quoted_text(name));
}

// The returned function owns its endpoint, so it stays usable if the pipe list is replaced.
std::function<bool(const std::string&)> Controller::channel_writer(const std::string& channel) const {
  for (const auto& [name, endpoint] : *output_pipes())
    if (name == channel && endpoint) return [endpoint](const std::string& text) { return endpoint->write(text); };
  return {};
}

LoggerPtr Controller::controller_logger() const {
  std::lock_guard lk(shared_mutex_);
  if (!logger) throw std::runtime_error("the controller has no logger yet");
  return logger;
}

// A wrong setting's error names its file, key and value (Conf::explain).
void Controller::log_error(const std::exception& e) { controller_logger()->error("{}", conf->explain(e)); }

// Only a pair of the CALLBACK code and a string is forwarded; other arrays are logged and dropped,
// and non-arrays are dropped unlogged.
void Controller::on_callback(const json& event) {
  if (!event.is_array()) return;
  controller_logger()->info("[{}]: {}", current_cart_mode.load(), tuple_text(event));
  if (event.size() != 2) return;
  if (event[0] != json(static_cast<int>(PROCESS_CMD::CALLBACK))) return;
  const std::int64_t mode = current_cart_mode.load();
  // Gestures count only where a person can ask for a mode; route following and the
  // calibrations ignore them.
  if (mode != static_cast<std::int64_t>(MODE::STANDBY) && mode != static_cast<std::int64_t>(MODE::MOTORRELEASE) &&
      mode != static_cast<std::int64_t>(MODE::VISIONFOLLOW) && mode != static_cast<std::int64_t>(MODE::VISIONMARCH))
    return;
  output_pipe("mode_change")->write(event[1].get<std::string>());
}

}  // namespace vision
