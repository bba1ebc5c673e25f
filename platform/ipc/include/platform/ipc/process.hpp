#pragma once
// Worker processes: started by fork+exec of a program, never by a bare fork (the host has
// threads whose locks a forked copy would inherit), with the descriptors it must inherit.
// The child asks to be ended with its parent (parent-death signal) and then checks that
// the parent is still there, so a worker never outlives its host.
//
// Every process started here is watched by the child reaper (one thread of the host): the
// moment it ends, it is reaped (no zombie is left, whether or not its handle is asked) and
// the listener of its handle is told once, with how it ended and whether its end was
// asked. The handle and the reaper share one record of the process, so the cached status
// is the same for both and a signal is never sent to a reaped pid. Only the pids started
// here are waited for: children started otherwise (shell commands, popen) keep their
// exit status for whoever waits for them.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ipc {

// How a process ended.
struct ProcessEnd {
  pid_t pid = -1;
  int status = 0;      // the wait status
  bool asked = false;  // its owner asked it to end (terminate, kill, expect_end, dropped handle)
  // The exit status, or minus the signal number.
  int exitcode() const;
  // "exited with 3", "killed by signal SIGKILL".
  std::string text() const;
};

class Process {
 public:
  struct SpawnRequest {
    std::string program;                 // path of the program to run
    std::vector<std::string> args;       // argv[1..]
    std::vector<int> inherit;            // descriptors the child keeps (same numbers)
  };
  using EndListener = std::function<void(const ProcessEnd&)>;

  // Starts the program; throws IpcError when it cannot be started or executed.
  static Process spawn(const SpawnRequest& request);

  Process() = default;
  // A process that still runs when its handle goes is killed and reaped.
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const;
  // Looks without waiting; the status is kept once the process has ended.
  bool is_alive();
  // nullopt while running; the exit status, or minus the signal number.
  std::optional<int> exitcode();
  // Signals are never sent to a process that has been reaped.
  void terminate();
  void kill();
  // The owner has asked the process to end by other means (a message): its end is an
  // asked one. terminate(), kill() and dropping the handle count as asking too.
  void expect_end();
  // `listener` is called once, when the process has ended: on the reaper's thread as soon
  // as it ends, or at once on this thread when it has ended already. The reaper serves
  // every process, so a listener does little (a log line, a flag). Set once, before or
  // after the end.
  void on_end(EndListener listener);
  // Waits for the end at most `timeout` (forever without one); true when it has ended.
  bool join(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  // Releases the handle; the process must have ended (IpcError otherwise).
  void close();
  bool closed() const { return !child_; }

  // The record the handle and the reaper share (process.cpp).
  struct Child;

 private:
  std::shared_ptr<Child> child_;
};

// "None" while running, else the decimal exit code (minus the signal number).
std::string exitcode_text(const std::optional<int>& code);

// How the reaper learns that a child ended: a pidfd per child polled by its one thread
// (Linux 5.3 and later), else a thread per child waiting in waitid without reaping. The
// second is chosen by itself where pidfds are missing; tests switch to it with `false`.
// Applies to processes started afterwards.
void watch_with_pidfds(bool on);

}  // namespace platform::ipc
