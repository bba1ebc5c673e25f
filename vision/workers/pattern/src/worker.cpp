#include "vision/worker.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include <opencv2/core/utility.hpp>

#include "platform/ipc/frame_block.hpp"
#include "platform/ipc/tuning.hpp"
#include "vision/util/system.hpp"

namespace vision {

namespace ipc = platform::ipc;
using namespace std::chrono_literals;

#ifndef VISION_WORKER_BUILD_PATH
#define VISION_WORKER_BUILD_PATH "vision-worker"
#endif

std::string vision_worker_program() {
  std::error_code ec;
  std::string beside;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto p = self.parent_path() / "vision-worker";
    if (std::filesystem::exists(p, ec)) beside = p.string();
  }
  return ipc::worker_program(beside.empty() ? std::string(VISION_WORKER_BUILD_PATH) : beside);
}

void print_line(const std::string& line) { std::cout << line << std::endl; }

// ---- WorkerFrontEnd -------------------------------------------------------------------

WorkerFrontEnd::WorkerFrontEnd(std::string class_name, std::string worker_kind,
                               std::shared_ptr<spdlog::logger> logger_, std::shared_ptr<Conf> conf_, Form form)
    : logger(std::move(logger_)),
      conf(std::move(conf_)),
      qIn(ipc::Queue::create()),
      qOut(ipc::Queue::create()),
      class_name_(std::move(class_name)),
      worker_kind_(std::move(worker_kind)),
      form_(std::move(form)) {}

WorkerFrontEnd::~WorkerFrontEnd() {
  stop_reader();  // a front end that added nothing of its own to destroy
  _proc.reset();  // kills and reaps a worker that was never stopped
  unlink_reserved_blocks();
  if (qIn) qIn->detach();
}

void WorkerFrontEnd::log_init() { logger->info("{}[{}] __init__", class_name_, ::getpid()); }

void WorkerFrontEnd::start_worker() {
  logger->info("{}[{}] start", class_name_, ::getpid());
  // The worker object is built here, in the host, and runs in its own process.
  print_line(fmt::format("{}[{}] __init__", worker_kind_, ::getpid()));
  ipc::Launch launch(worker_kind_);
  launch.conf() = conf->copy();
  launch.pass_queue("queueIn", *qIn);
  launch.pass_queue("queueOut", *qOut);
  prepare_launch(launch);
  launch_worker(launch);
  if (form_.reader_thread) start_reader();
}

void WorkerFrontEnd::launch_worker(ipc::Launch& launch) {
  // The error a worker ends with, for the line that tells its end (worker_main sets it).
  last_words_ = std::make_shared<ipc::SharedText>();
  launch.pass_text(kLastWords, *last_words_);
  // After the worker's own arguments: the overlay lets its errors name the file of a key.
  if (conf && launch.args().is_object()) launch.args()[kConfOverlay] = conf->overlay();
  _proc = launch.spawn(vision_worker_program());
  watch_worker();
}

void WorkerFrontEnd::watch_worker() {
  if (!_proc) return;
  // Runs on the reaper's thread, perhaps after this front end has gone: it holds only
  // what it shares.
  _proc->on_end([log = logger, kind = worker_kind_, down = down_, words = last_words_](const ipc::ProcessEnd& end) {
    if (end.asked) return;
    down->store(true);
    std::string why;
    if (words) {
      try {
        why = words->get();
      } catch (const std::exception&) {
      }
    }
    log->error("worker {} (pid {}) ended unasked: {}{}", kind, end.pid, end.text(), why.empty() ? "" : ": " + why);
  });
}

void WorkerFrontEnd::start_reader() {
  {
    std::lock_guard lk(thread_mutex_);
    thread_done_ = false;
  }
  _thread = std::thread([this] { reader_loop(); });
}

void WorkerFrontEnd::reader_turn() {
  if (!qOut->empty()) {
    // A packet counted but not yet arrived comes within moments; one that never comes
    // (its writer was killed) must not hold the thread.
    json packet = qOut->take(std::chrono::seconds(1));
    on_packet(packet);
  }
}

void WorkerFrontEnd::reader_loop() {
  try {
    logger->info("{}[{}] _get", class_name_, ::getpid());
    while (!stopped) {
      try {
        reader_turn();
      } catch (const std::exception& e) {
        logger->error("{}", e.what());
      }
      const double s = reader_pause_seconds();
      if (!std::isfinite(s) || s < 0) throw ValueError("sleep length must be non-negative");
      std::unique_lock lk(thread_mutex_);
      // stop() wakes the pause at once; the flag is tested before every turn.
      thread_cv_.wait_for(lk, std::chrono::duration<double>(s), [&] { return stopped.load(); });
    }
    logger->info("{} _get - while - finished", class_name_);
  } catch (const std::exception& e) {
    std::cerr << "Exception in thread " << class_name_ << "._get: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "Exception in thread " << class_name_ << "._get" << std::endl;
  }
  std::lock_guard lk(thread_mutex_);
  thread_done_ = true;
  thread_cv_.notify_all();
}

bool WorkerFrontEnd::reader_alive() {
  std::lock_guard lk(thread_mutex_);
  return _thread.joinable() && !thread_done_;
}

void WorkerFrontEnd::stop_reader() {
  {
    // Set under the lock, so the reader cannot miss the wake-up between its test and its wait.
    std::lock_guard lk(thread_mutex_);
    stopped = true;
  }
  thread_cv_.notify_all();
  if (_thread.joinable()) _thread.join();
}

bool WorkerFrontEnd::join_reader(std::chrono::milliseconds limit) {
  if (!_thread.joinable()) throw std::logic_error(class_name_ + " was not started");
  thread_cv_.notify_all();  // a reader told to stop leaves its pause at once
  std::unique_lock lk(thread_mutex_);
  bool done = thread_cv_.wait_for(lk, limit, [&] { return thread_done_; });
  lk.unlock();
  if (done) _thread.join();  // otherwise the destructor joins it
  return done;
}

void WorkerFrontEnd::put_exit() {
  if (_proc) _proc->expect_end();
  qIn->put(static_cast<int>(PROCESS_CMD::EXIT));
}

void WorkerFrontEnd::log_qsize() { logger->info(fmt::runtime(form_.qsize_line), qOut->qsize()); }

void WorkerFrontEnd::drain_output() {
  while (qOut->qsize() > 0) {
    try {
      qOut->take_nowait();
    } catch (const ipc::Empty&) {
      break;  // counted but not (or never) arriving: nothing to wait for
    } catch (const ipc::Closed&) {
      break;
    }
  }
}

void WorkerFrontEnd::end_worker(const std::string& line1, const std::string& line2, const std::string& ended_line) {
  end_worker(StopSteps{}, line1, line2, ended_line);
}

void WorkerFrontEnd::end_worker(const StopSteps& steps, const std::string& line1, const std::string& line2,
                                const std::string& ended_line) {
  if (_proc && _proc->is_alive()) {
    _proc->terminate();
    stop_pause_for(stop_pause, steps.signal_pauses_until_end);
    logger->info(fmt::runtime(line1), ipc::exitcode_text(_proc->exitcode()), bool_text(_proc->is_alive()));
    _proc->kill();
    stop_pause_for(stop_pause, steps.signal_pauses_until_end);
    logger->info(fmt::runtime(line2), ipc::exitcode_text(_proc->exitcode()), bool_text(_proc->is_alive()));
    // A killed worker ends at once, however loaded the machine: waiting for it means the
    // handle is always released and the process reaped.
    if (steps.reap_limit) _proc->join(*steps.reap_limit);
    _proc->close();
    pause(stop_pause);
  } else {
    logger->info(fmt::runtime(ended_line), class_name_);
  }
  _proc.reset();
}

std::string WorkerFrontEnd::reserve_block_name(std::string_view tag) {
  reserved_blocks_.push_back(ipc::FrameBlock::unique_name(tag));
  return reserved_blocks_.back();
}

void WorkerFrontEnd::unlink_reserved_blocks() {
  if (_proc && _proc->is_alive()) return;  // still the worker's
  for (const auto& name : reserved_blocks_) ipc::FrameBlock::unlink_name(name);
  reserved_blocks_.clear();
}

void WorkerFrontEnd::pause(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

void WorkerFrontEnd::await_end(double seconds) {
  if (!_proc || !_proc->is_alive()) {
    pause(seconds);
    return;
  }
  _proc->join(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
}

void WorkerFrontEnd::stop_pause_for(double seconds, bool until_end) {
  if (until_end)
    await_end(seconds);
  else
    pause(seconds);
}

WorkerFrontEnd::StopSteps WorkerFrontEnd::form_stop_steps() {
  StopSteps steps;
  if (form_.reader_thread) {
    steps.before_exit = [this] {
      stopped = true;
      thread_cv_.notify_all();
      join_reader(2000ms);
    };
    steps.stop1_before_exit = true;
  }
  return steps;
}

void WorkerFrontEnd::run_stop(const StopSteps& steps) {
  logger->info("{} stop-0", class_name_);
  // A stop sequence that runs after a failed set-up stops again what the earlier one
  // stopped; it must go on to the components after this one.
  if (stop_done_) {
    logger->info("{} was stopped already", class_name_);
    return;
  }
  if (steps.before_exit) steps.before_exit();
  if (steps.stop1_before_exit) logger->info("{} stop-1", class_name_);
  put_exit();
  stop_pause_for(steps.exit_pause.value_or(stop_pause), steps.exit_pause_until_end);
  if (!steps.stop1_before_exit) logger->info("{} stop-1", class_name_);
  log_qsize();
  drain_output();
  logger->info("{} stop-2", class_name_);
  qOut->close();
  logger->info("{} stop-3", class_name_);
  qOut->detach();
  logger->info("{} stop-4", class_name_);
  end_worker(steps, "stop-5-1 exitcode: {}/{}", "stop-5-2 exitcode: {}/{}", "{} stop-5");
  unlink_reserved_blocks();
  release_resources();
  logger->info("{} stop-e", class_name_);
  stop_done_ = true;
}

void WorkerFrontEnd::stop() { run_stop(form_stop_steps()); }

// ---- WorkerProcess --------------------------------------------------------------------

namespace {

json launch_overlay(const ipc::Boot& boot) {
  const json& args = boot.args();
  return args.is_object() && args.contains(kConfOverlay) ? args.at(kConfOverlay) : json();
}

}  // namespace

WorkerProcess::WorkerProcess(std::string class_name, ipc::Boot& boot)
    : queueIn(boot.queue("queueIn")),
      queueOut(boot.queue("queueOut")),
      conf(Conf::from_json(boot.conf(), nullptr, launch_overlay(boot))),
      class_name_(std::move(class_name)) {}

WorkerProcess::WorkerProcess(std::string class_name, std::shared_ptr<ipc::Queue> in, std::shared_ptr<ipc::Queue> out,
                             std::shared_ptr<Conf> conf_)
    : queueIn(std::move(in)), queueOut(std::move(out)), conf(std::move(conf_)), class_name_(std::move(class_name)) {}

void WorkerProcess::run() {
  print_line(fmt::format("{}[{}] run", class_name_, ::getpid()));
  apply_tuning(tuning());
  setup();
  while (!stopped) {
    try {
      turn();
    } catch (const std::exception& e) {
      print_line(conf->explain(e));
    }
    sleep_seconds(pause_seconds());
  }
  cleanup();
  print_line(fmt::format("{} update - while - finished", class_name_));
}

void WorkerProcess::apply_tuning(const Tuning& t) {
  ipc::set_affinity(t.affinity);  // an empty list: every online CPU
  ipc::set_nice(t.niceness);
  util::change_oom_score(::getpid(), t.oom_adj, t.oom_score_adj);
}

void WorkerProcess::look_at_input() {
  if (!queueIn->empty()) take_command();
}

void WorkerProcess::take_command() {
  json packet = queueIn->take_nowait();
  if (packet.is_number_integer() && packet.get<long long>() == static_cast<int>(PROCESS_CMD::EXIT)) {
    stopped = true;
    return;
  }
  on_command(packet);
}

const json& WorkerProcess::need(const std::string& key) const {
  auto v = conf->get(key);
  if (!v) throw std::out_of_range("missing configuration key '" + key + "'");
  std::lock_guard lk(held_mutex_);
  for (const auto& h : held_)
    if (h == v) return *h;
  held_.push_back(v);
  return *held_.back();
}

json value_or_null(const std::shared_ptr<const json>& j) { return j ? *j : json(); }

double seconds_of(const json& value) {
  if (!value.is_number() ) throw std::invalid_argument("a number of seconds is required, not " + repr(value));
  return value.get<double>();
}

void sleep_seconds(double seconds) {
  if (std::isnan(seconds)) throw ValueError("Invalid value NaN (not a number)");
  if (seconds < 0) throw ValueError("sleep length must be non-negative");
  if (std::isinf(seconds)) throw OverflowError("sleep length is too large");
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void check_utf8(std::string_view s) {
  auto fail = [&](std::size_t pos, const char* why) {
    throw ValueError(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: {}",
                                 static_cast<unsigned char>(s[pos]), pos, why));
  };
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    int n;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) n = 2, lo = 0xA0;
    else if (c >= 0xE1 && c <= 0xEC) n = 2;
    else if (c == 0xED) n = 2, hi = 0x9F;
    else if (c >= 0xEE && c <= 0xEF) n = 2;
    else if (c == 0xF0) n = 3, lo = 0x90;
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) n = 3, hi = 0x8F;
    else fail(i, "invalid start byte");
    for (int k = 1; k <= n; ++k) {
      if (i + k >= s.size()) fail(i, "unexpected end of data");
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xBF)) fail(i, "invalid continuation byte");
    }
    i += static_cast<std::size_t>(n) + 1;
  }
}

// ---- the program ------------------------------------------------------------------------

int worker_main(int argc, char** argv, const std::map<std::string, WorkerFactory>& kinds) {
  const std::string kind = argc > 1 ? argv[1] : "";
  std::shared_ptr<Conf> conf;                   // to name a wrong setting in the error
  std::unique_ptr<ipc::SharedText> last_words;  // the front end's line of this worker's end
  try {
    if (argc != 4 || std::strcmp(argv[2], "--boot") != 0)
      throw std::invalid_argument("usage: vision-worker KIND --boot FD");
    auto it = kinds.find(kind);
    if (it == kinds.end()) throw std::invalid_argument("unknown worker kind '" + kind + "'");
    ipc::Boot boot = ipc::Boot::read(std::stoi(argv[3]));
    try {
      last_words = boot.text(kLastWords);
    } catch (const std::exception&) {
      // started without one (by hand)
    }
    conf = Conf::from_json(boot.conf(), nullptr, launch_overlay(boot));
    // A worker runs its loop on one thread; OpenCV's pool would only add threads that
    // spin after every small image call and compete with the main loop for the cores.
    cv::setNumThreads(1);
    auto worker = it->second(boot);
    worker->run();
    return 0;
  } catch (const std::exception& e) {
    const std::string text = conf ? conf->explain(e) : std::string(e.what());
    std::cout.flush();
    std::cerr << "Process " << kind << ": " << text << std::endl;
    if (last_words) {
      try {
        last_words->set(text);
      } catch (const std::exception&) {
      }
    }
    return 1;
  }
}

}  // namespace vision
