#pragma once
// Worker processes: started by fork+exec of a program, never by a bare fork (the host has
// threads whose locks a forked copy would inherit), with the descriptors it must inherit.
// The child asks to be ended with its parent (parent-death signal) and then checks that
// the parent is still there, so a worker never outlives its host.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform::ipc {

class Process {
 public:
  struct SpawnRequest {
    std::string program;                 // path of the program to run
    std::vector<std::string> args;       // argv[1..]
    std::vector<int> inherit;            // descriptors the child keeps (same numbers)
  };
  // Starts the program; throws IpcError when it cannot be started or executed.
  static Process spawn(const SpawnRequest& request);

  Process() = default;
  // A process that still runs when its handle goes is killed and reaped.
  ~Process();
  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Looks without waiting; the status is kept once the process has ended.
  bool is_alive();
  // nullopt while running; the exit status, or minus the signal number.
  std::optional<int> exitcode();
  // Signals are never sent to a process that has been reaped.
  void terminate();
  void kill();
  // Waits for the end at most `timeout` (forever without one); true when it has ended.
  bool join(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  // Releases the handle; the process must have ended (IpcError otherwise).
  void close();
  bool closed() const { return pid_ <= 0; }

 private:
  void poll(bool block);
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// "None" while running, else the decimal exit code (minus the signal number).
std::string exitcode_text(const std::optional<int>& code);

}  // namespace platform::ipc
