#pragma once
// A program a test starts as a process of its own (rollhub, carrum-sim, vision-host, a
// worker program, a command-line tool): its arguments and environment, its output in a
// file when asked, and its end: a stop sends SIGTERM and kills it after a grace, and a child
// still running when the object goes is killed and reaped, so no test leaves one behind.

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testkit {

// How a Child is started (see Child).
struct ChildOptions {
  std::filesystem::path cwd = {};  // the folder it runs in; empty: the test's own
  // Standard output and standard error into these files (created or truncated); the same
  // path for both puts them in one file; empty: inherited from the test.
  std::filesystem::path out = {};
  std::filesystem::path err = {};
  // Added to (or replacing in) the test's environment, which it inherits.
  std::vector<std::pair<std::string, std::string>> env = {};
  std::string argv0 = {};  // the name it sees as its argv[0]; empty: args[0]
  std::filesystem::path in = {};  // standard input from this file; empty: inherited
  // Descriptors handed over, as 3, 4, ... in the program in this order (a server that
  // reports on a descriptor it is given).
  std::vector<int> pass_fds = {};
  // Every other descriptor above the standard three is closed in the program, so none of
  // the test's files, sockets or pipes stays open in it; otherwise it inherits those not
  // marked close-on-exec.
  bool close_other_fds = false;
  bool search_path = false;  // args[0] without a '/' is looked up in PATH
  // In a process group of its own (its id is the child's pid), so a test can end it with
  // everything it started: killpg(pid(), sig).
  bool own_group = false;
};

class Child {
 public:
  using Options = ChildOptions;

  // Starts args[0] (a path; looked up in PATH only when asked) with the rest as its arguments. A program
  // that cannot be started leaves pid() at -1; its wait() and stop() then answer -1.
  explicit Child(const std::vector<std::string>& args, const Options& options = {});
  // Kills and reaps a child still running.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // -1 before a start that failed; the process id until its end is collected.
  pid_t pid() const { return pid_; }
  // True once its end has been collected (it never waits); a child never started counts
  // as ended.
  bool ended();
  // Waits at most `limit` for its end. The exit status, 128 + the signal for an end by a
  // signal, or -1 when it does not end in time (it is then killed and reaped).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends `sig` (SIGTERM unless told), then waits as wait() does, with `grace` as limit.
  int stop(int sig = SIGTERM, std::chrono::milliseconds grace = std::chrono::seconds(20));
  // The whole wait status of the end collected (for WIFEXITED and its kin); 0 before.
  int status() const { return status_; }

 private:
  int code() const;

  pid_t pid_ = -1;
  pid_t ended_pid_ = -1;  // the id it had, once collected
  int status_ = 0;
  bool killed_ = false;  // ended by this object's SIGKILL after its limit
};

}  // namespace testkit
