#include "testkit/xvfb.hpp"

#include "testkit/child.hpp"
#include "testkit/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <stdexcept>
#include <vector>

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

// A helper program's start: looked up in PATH, no input, no descriptor of the test's but
// those handed over, DISPLAY set when one is given.
ChildOptions helper_options(const std::string& display) {
  ChildOptions o{.out = "/dev/null", .err = "/dev/null", .in = "/dev/null", .close_other_fds = true, .search_path = true};
  if (!display.empty()) o.env = {{"DISPLAY", display}};
  return o;
}

}  // namespace

Xvfb::Xvfb(const std::string& screen) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // The server writes its display number on the descriptor it is given (its 3) once it
  // accepts clients. -noreset: by default the server resets whenever its last client leaves,
  // and the display tests' short clients (xset checks, xdotool) leave often; a window's
  // first connection landing in such a reset was refused ("could not connect to display").
  ChildOptions options = helper_options("");
  options.pass_fds = {fds[1]};
  server_ = std::make_unique<Child>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
      options);
  ::close(fds[1]);
  if (server_->pid() < 0) {
    ::close(fds[0]);
    throw std::runtime_error("Xvfb could not be started");
  }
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
    server_.reset();  // killed and reaped
    throw std::runtime_error("Xvfb did not report its display");
  }
  pid_ = server_->pid();
  display_ = ":" + number;
}

Xvfb::~Xvfb() {
  if (server_) server_->stop(SIGTERM, std::chrono::seconds(10));
}

std::string run_x_tool(const std::string& display, const std::vector<std::string>& argv, int* status,
                       double timeout_s) {
  TempDir dir("x-tool");
  ChildOptions options = helper_options(display);
  options.out = dir / "out";
  Child tool(argv, options);
  // A tool that does not end (or a child of it that keeps going) is killed at the limit.
  const int code =
      tool.wait(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeout_s)));
  const int st = tool.status();
  if (status) *status = code == -1 ? -1 : (WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));
  return read_file(dir / "out");
}

}  // namespace testkit
