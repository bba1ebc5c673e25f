#include "vision/commander.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include <thread>

extern char** environ;

namespace vision {

namespace {

[[noreturn]] void os_error(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// Reaps every ended child: commands' orphans come to this worker (it is their subreaper).
void reap_all() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

std::string strip_text(const std::string& s) {
  auto space_at = [&](std::size_t i) -> std::size_t {  // length of a white-space character at i, or 0
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
    return 0;
  };
  std::size_t b = 0, e = s.size();
  while (b < e && space_at(b)) ++b;
  while (e > b && space_at(e - 1)) --e;
  return s.substr(b, e - b);
}

// ---- Commander ------------------------------------------------------------------------

Commander::Commander(std::string command_, std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf)
    : WorkerFrontEnd("Commander", "CommandProcess", std::move(logger), std::move(conf), Form{false, "qOut.qsize: {}"}),
      command(std::move(command_)) {
  log_init();
  _cmd_ret = std::make_unique<platform::ipc::SharedText>("0");
}

Commander& Commander::start() {
  start_worker();
  return *this;
}

std::string Commander::get_result() { return _cmd_ret->get(); }

void Commander::prepare_launch(platform::ipc::Launch& launch) {
  launch.args()["command"] = command;
  launch.pass_text("retVal", *_cmd_ret);
}

// ---- CommandProcess -------------------------------------------------------------------

CommandProcess::CommandProcess(platform::ipc::Boot& boot)
    : WorkerProcess("CommandProcess", boot),
      command(boot.args().at("command").get<std::string>()),
      retVal(boot.text("retVal")) {}

WorkerProcess::Tuning CommandProcess::tuning() {
  const json& section = need("command");
  Tuning t;
  t.affinity = section.at("affinity").get<std::vector<int>>();
  t.niceness = section.at("niceness").get<int>();
  t.oom_adj = section.at("oom_adj");
  t.oom_score_adj = section.at("oom_score_adj");
  return t;
}

void CommandProcess::setup() {
  // Processes that a command leaves behind become this worker's children, so it can
  // reap them: nothing it started outlives it as a zombie.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

std::optional<std::string> CommandProcess::_exec() {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) os_error("pipe");
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    os_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The command gets a process group of its own, so a time-out ends all it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // The command line goes to the shell as one argument, as the configuration gives it.
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    errno = rc;
    os_error("/bin/sh");
  }

  std::string stdout_text;
  bool out_open = true, err_open = true, ended = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(time_limit_seconds);
  char buf[4096];
  while (out_open || err_open || !ended) {
    if (!ended) {
      int st;
      if (::waitpid(pid, &st, WNOHANG) == pid) ended = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (!out_open && !err_open) {
      // Output closed; wait for the shell itself to end.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(5, left.count())));
      continue;
    }
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    ::poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 50)));
    for (int k = 0; k < 2; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
      if (n > 0) {
        if (k == 0) stdout_text.append(buf, static_cast<std::size_t>(n));  // standard error is dropped unread
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (k == 0 ? out_open : err_open) = false;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (!(ended && !out_open && !err_open)) {
    // Past the limit: end the command with everything it started, and collect it all. A
    // process of its group may die after the shell: it is then this worker's child (its
    // subreaper) and is waited for here, not left a zombie until the next run's end.
    ::kill(-pid, SIGKILL);
    for (;;) {
      const pid_t r = ::waitpid(-pid, nullptr, 0);
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
      break;
    }
    reap_all();
    return std::nullopt;
  }
  reap_all();
  check_utf8(stdout_text);
  return strip_text(stdout_text);
}

void CommandProcess::turn() {
  try {
    auto result = _exec();
    if (result && !strip_text(*result).empty()) retVal->set(*result);
  } catch (const std::exception& e) {
    print_line(e.what());
  }
  try {
    if (!queueIn->empty()) take_command();
  } catch (const std::exception& e) {
    print_line(e.what());
  }
}

double CommandProcess::pause_seconds() { return seconds_of(need("command").at("loop_delay_seconds_2")); }

}  // namespace vision
