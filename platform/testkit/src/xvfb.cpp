#include "testkit/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <stdexcept>
#include <string_view>
#include <vector>
#include <thread>

namespace testkit {

void gui_child_environment() {
  // Set even without ASAN_OPTIONS: a sanitizer build run straight from ctest checks leaks too.
  ::setenv("LSAN_OPTIONS", "suppressions=" CART_TESTKIT_DIR "/gui_lsan.supp", 1);
  const char* asan = ::getenv("ASAN_OPTIONS");
  if (!asan) return;
  std::string options = asan;
  for (auto at = options.find("strict_string_checks=1"); at != std::string::npos;
       at = options.find("strict_string_checks=1"))
    options.replace(at, 22, "strict_string_checks=0");
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
}

namespace {

using Clock = std::chrono::steady_clock;

// fork+exec of argv with stdout into `out_fd` (or /dev/null), stderr to /dev/null, and
// extra descriptor `keep` left open.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int keep, const std::string& display) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Everything the child needs is made before the fork: the tests have threads.
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e)
    if (display.empty() || std::string_view(*e).substr(0, 8) != "DISPLAY=") env_text.emplace_back(*e);
  if (!display.empty()) env_text.push_back("DISPLAY=" + display);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out_fd >= 0 ? out_fd : null, 1);
    ::dup2(null, 2);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep) ::close(fd);
    ::execvpe(args[0], args.data(), env.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The server writes its display number on fds[1] once it accepts clients. -noreset: by
  // default the server resets whenever its last client leaves, and the display tests' short
  // clients (xset checks, xdotool) leave often; a window's first connection landing in such
  // a reset was refused ("could not connect to display").
  pid_ = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen, "-nolisten", "tcp", "-noreset"}, -1,
               fds[1], "");
  ::close(fds[1]);
  std::string number;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error("Xvfb did not report its display");
  }
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string run_x_tool(const std::string& display, const std::vector<std::string>& argv, int* status,
                       double timeout_s) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = spawn(argv, fds[1], -1, display);
  ::close(fds[1]);
  std::string out;
  const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
  bool timed_out = false;
  while (true) {
    if (Clock::now() > deadline) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The end of its output is not its end: a tool that closed its output and goes on (or a
  // child of it that kept the pipe) is waited for only up to the same limit.
  int st = 0;
  while (!timed_out && ::waitpid(pid, &st, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (timed_out) {
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (status) *status = timed_out ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));
  return out;
}

}  // namespace testkit
