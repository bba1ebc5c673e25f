#pragma once
// The pattern every vision worker follows (WorkerFrontEnd): a front end in the host
// process with an input and an output queue, a worker process started from the one
// `vision-worker KIND` program, optionally a reader thread that takes results off the
// output queue, and the fixed, logged stop sequence.
//
// A new worker fills in only its variation points:
//  - front end: derive from WorkerFrontEnd, pass class name, worker kind and Form; call
//    log_init() where its constructor logs; call start_worker() from start(); override
//    prepare_launch (shared pages, texts, arguments), on_packet / reader_turn and
//    reader_pause_seconds (with a reader thread), release_resources (frame blocks); its
//    destructor calls stop_reader() first.
//  - worker: derive from WorkerProcess, construct from the Boot, implement tuning(),
//    turn() and pause_seconds(); optionally setup(), cleanup(), on_command().
//  - register the kind: one line in vision/workers/pattern/CMakeLists.txt.

#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/launch.hpp"
#include "platform/ipc/process.hpp"
#include "platform/ipc/queue.hpp"
#include "vision/conf.hpp"
#include "vision/enums.hpp"
#include "vision/forms.hpp"

namespace vision {

// ---- host side ------------------------------------------------------------------------

// What the pattern hands every worker beside its own arguments: the shared text a worker
// leaves the error it ends with in, and the calibration overlay of its configuration.
inline constexpr const char* kLastWords = "last_words";
inline constexpr const char* kConfOverlay = "conf_overlay";

class WorkerFrontEnd {
 public:
  // What differs between the front ends' start and stop.
  struct Form {
    bool reader_thread = false;        // a reader thread runs _get from start to stop
    std::string qsize_line = "qOut.qsize: {}";
  };

  WorkerFrontEnd(std::string class_name, std::string worker_kind, std::shared_ptr<spdlog::logger> logger,
                 std::shared_ptr<Conf> conf, Form form);
  // Ends the reader thread (waiting for it) and a worker that stop() did not end. The
  // reader must already have ended by then: see stop_reader().
  virtual ~WorkerFrontEnd();
  WorkerFrontEnd(const WorkerFrontEnd&) = delete;
  WorkerFrontEnd& operator=(const WorkerFrontEnd&) = delete;

  // The logged stop sequence; errors of the worker handle reach the caller. A stop after
  // one that ran to its end logs "{} stop-0" and "{} was stopped already" and returns.
  virtual void stop();

  const std::string& class_name() const { return class_name_; }
  const std::string& worker_kind() const { return worker_kind_; }
  // True once the worker has ended without a stop asking it to (the end is logged once, at
  // the moment the child reaper collects it); it stays true for this front end, which the
  // controller then replaces.
  bool worker_down() const { return down_->load(); }

  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<Conf> conf;
  std::shared_ptr<platform::ipc::Queue> qIn;
  std::shared_ptr<platform::ipc::Queue> qOut;
  std::atomic<bool> stopped{false};
  std::optional<platform::ipc::Process> _proc;  // from start to the end of stop
  // Each pause of the stop sequence, in seconds (tests on a loaded machine lengthen it).
  double stop_pause = 0.5;

 protected:
  // "{}[{}] __init__" with the class name and the host's process id.
  void log_init();
  // The pattern's start: log, build the worker (its "__init__" line), launch it, and
  // start the reader thread when the form has one.
  void start_worker();
  // The pattern's launch of a worker whose launch document is ready: it adds what every
  // worker gets (the shared text it leaves the error it ends with in, the configuration's
  // overlay), spawns the worker into _proc and watches it. start_worker() calls it; a front
  // end that builds its launch itself calls it in place of spawning.
  void launch_worker(platform::ipc::Launch& launch);
  // Watches the worker just launched into _proc: an end that no stop asked for is logged
  // "worker {kind} (pid {}) ended unasked: {how}[: {the error it ended with}]" and marks the
  // front end down. launch_worker() calls it.
  void watch_worker();
  // Starts the reader thread on its own, for a front end that reads before (or without)
  // a worker; start_worker() starts it when the form has one.
  void start_reader();
  bool reader_joinable() const { return _thread.joinable(); }
  // True while the reader thread runs: started and its body not yet returned.
  bool reader_alive();

  // Variation points.
  virtual void prepare_launch(platform::ipc::Launch&) {}
  // One turn of the reader thread; the default takes at most one packet (when the queue
  // is not empty) and hands it to on_packet. Errors are caught by the caller and logged.
  virtual void reader_turn();
  virtual void on_packet(const json&) {}
  // The reader thread's pause after every turn, read anew each time; an error here ends
  // the thread.
  virtual double reader_pause_seconds() { return 0.05; }
  // Resources released after the worker has ended, before "{} stop-e".
  virtual void release_resources() {}

  // Ends the reader thread and waits for it, however long its turn takes; does nothing when
  // there is none or it has ended. Every derived front end calls it first in its
  // destructor: the reader calls the derived class's variation points, so it must have
  // ended before any derived part (its members, its vtable) is destroyed.
  void stop_reader();

  // How one front end's stop sequence differs from the pattern's. The sequence itself is
  // always: "{} stop-0", before_exit, the exit command and its pause ("{} stop-1" before or
  // after them), the qsize line and the drain, "{} stop-2" (the output queue closed),
  // "{} stop-3" (detached), "{} stop-4", the end of a worker still alive (end_worker),
  // the reserved blocks removed, release_resources(), "{} stop-e".
  struct StopSteps {
    // What comes between "{} stop-0" and the exit command (waiting for the reader thread or
    // the worker, commands sent first); nothing when empty.
    std::function<void()> before_exit;
    // "{} stop-1" right after before_exit; otherwise after the exit command's pause.
    bool stop1_before_exit = false;
    // The pause after the exit command: its length (absent: stop_pause), and whether it
    // ends as soon as the worker has ended (await_end) or always lasts its length.
    std::optional<double> exit_pause;
    bool exit_pause_until_end = true;
    // The same choice for the pauses after the two signals of end_worker.
    bool signal_pauses_until_end = true;
    // A worker killed but not yet ended is waited for this long before its handle is
    // released; absent: not waited for.
    std::optional<std::chrono::seconds> reap_limit;
  };
  // The pattern's steps for this front end's form: with a reader thread, the flag is set and
  // the reader waited for (at most 2 seconds) before "{} stop-1" and the exit command;
  // without one, "{} stop-1" follows the exit command's pause.
  StopSteps form_stop_steps();
  // The logged stop sequence with these steps (see StopSteps); after one that ran to its
  // end, only its first line and "{} was stopped already".
  void run_stop(const StopSteps& steps);

  // Steps of the stop sequence, for front ends whose sequence differs.
  // Waits at most `limit` for the reader thread; true when it has ended.
  bool join_reader(std::chrono::milliseconds limit);
  // Asks the worker to end: its end from here on is an asked one, not a death.
  void put_exit();
  void log_qsize();
  // Drops every packet that can be taken without waiting: a stop never hangs on a packet
  // that will not come.
  void drain_output();
  // Step 12 and 13: signals for a worker still alive, with their log lines, or the
  // ended line (class name in its "{}"); the handle is dropped.
  void end_worker(const std::string& line1 = "stop-5-1 exitcode: {}/{}",
                  const std::string& line2 = "stop-5-2 exitcode: {}/{}",
                  const std::string& ended_line = "{} stop-5");
  // The same with the pauses and the reaping of `steps`.
  void end_worker(const StopSteps& steps, const std::string& line1, const std::string& line2,
                  const std::string& ended_line);
  // A fresh frame-block name for a block that the worker creates (FrameBlock::create_named)
  // and announces. The front end removes every such name that is left once the worker has
  // ended (in stop and in the destructor), so a killed worker leaves no block behind.
  std::string reserve_block_name(std::string_view tag);
  void unlink_reserved_blocks();
  static void pause(double seconds);
  // A pause of the stop sequence that is there for the worker to end: it ends as soon as a
  // live worker has ended, so a slow machine only lengthens it up to its limit and a
  // generous limit costs nothing. Without a live worker it is a plain pause.
  void await_end(double seconds);
  // await_end when `until_end`, else a plain pause.
  void stop_pause_for(double seconds, bool until_end);

 private:
  void reader_loop();

  std::string class_name_, worker_kind_;
  Form form_;
  std::thread _thread;
  std::mutex thread_mutex_;
  std::condition_variable thread_cv_;
  bool thread_done_ = false;
  std::vector<std::string> reserved_blocks_;
  bool stop_done_ = false;  // a stop sequence ran to its end
  // The error the worker ended with, set by the worker; told with its end.
  std::shared_ptr<platform::ipc::SharedText> last_words_;
  // Shared with the reaper's listener, which may outlive this front end.
  std::shared_ptr<std::atomic<bool>> down_ = std::make_shared<std::atomic<bool>>(false);
};

// The worker program's path: $VISION_WORKER_PROGRAM, else `vision-worker` beside the
// running program, else the one in the build tree.
std::string vision_worker_program();

// Prints one line on the standard output and flushes it (worker messages).
void print_line(const std::string& line);

// ---- worker side ----------------------------------------------------------------------

class WorkerProcess {
 public:
  WorkerProcess(std::string class_name, platform::ipc::Boot& boot);
  // A worker object built from its parts, for a worker whose steps are tested in-process.
  WorkerProcess(std::string class_name, std::shared_ptr<platform::ipc::Queue> queueIn,
                std::shared_ptr<platform::ipc::Queue> queueOut, std::shared_ptr<Conf> conf);
  virtual ~WorkerProcess() = default;
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // The body: the "run" line, tuning, set-up, turns with their pauses, clean-up and the
  // closing line. Errors of the set-up, pause or clean-up end it (they reach the caller).
  virtual void run();

  const std::string& class_name() const { return class_name_; }

  std::shared_ptr<platform::ipc::Queue> queueIn;
  std::shared_ptr<platform::ipc::Queue> queueOut;
  std::shared_ptr<Conf> conf;  // the worker's own copy, as it stood at start
  bool stopped = false;

 protected:
  struct Tuning {
    std::vector<int> affinity;  // empty: every CPU
    int niceness = 0;
    json oom_adj;        // null: that adjustment is skipped without a word
    json oom_score_adj;
  };
  virtual Tuning tuning() = 0;
  // CPU affinity (every CPU for an empty list), nice value and OOM adjustment of this process.
  static void apply_tuning(const Tuning& t);
  virtual void setup() {}
  // One turn's work, with its look at the input queue (look_at_input or its parts).
  virtual void turn() = 0;
  virtual double pause_seconds() = 0;
  virtual void cleanup() {}
  // A packet other than the exit command; dropped without a word by default.
  virtual void on_command(const json&) {}

  // If the input queue is not empty, takes one packet without waiting and handles it.
  void look_at_input();
  // Takes one packet without waiting: PROCESS_CMD.EXIT sets stopped, anything else goes to
  // on_command.
  void take_command();
  // A top-level configuration value; throws when missing. The value stays the worker's for
  // its life (the section is held), and a value read from it names its setting in an error
  // (Conf::explain), which a copy would not: take it by reference.
  const json& need(const std::string& key) const;

 private:
  std::string class_name_;
  mutable std::mutex held_mutex_;
  mutable std::vector<Conf::Section> held_;  // every section need() handed out
};

// A configuration value, or null when absent.
json value_or_null(const std::shared_ptr<const json>& j);
// A pause of `seconds`; negative or not finite is an error, as a sleep would say.
void sleep_seconds(double seconds);
// A number of seconds from a configuration value; throws on a value that is not a number.
double seconds_of(const json& value);

// Strict UTF-8 check of bytes a worker decodes; throws ValueError naming the first bad byte.
void check_utf8(std::string_view bytes);

// ---- the worker program -----------------------------------------------------------------

using WorkerFactory = std::function<std::unique_ptr<WorkerProcess>(platform::ipc::Boot&)>;
// main() of `vision-worker KIND --boot FD`: reads the launch document, builds the kind's
// worker and runs it. An error ends it with a message on the standard error and status 1.
int worker_main(int argc, char** argv, const std::map<std::string, WorkerFactory>& kinds);

template <class W>
WorkerFactory worker_factory() {
  return [](platform::ipc::Boot& boot) { return std::make_unique<W>(boot); };
}

}  // namespace vision
