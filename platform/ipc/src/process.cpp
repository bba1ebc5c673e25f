#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/ipc/error.hpp"
#include "platform/ipc/fd.hpp"
#include "platform/ipc/process.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform::ipc {

Process Process::spawn(const SpawnRequest& request) {
  // Everything the child needs is prepared before the fork: between fork and exec only
  // async-signal-safe calls are allowed, since other threads' locks are copied held.
  std::vector<std::string> argv_s;
  argv_s.push_back(request.program);
  argv_s.insert(argv_s.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::vector<int> inherit = request.inherit;
  const pid_t parent = ::getpid();

  int report[2];  // the child writes errno here when exec fails; closes on success
  if (::pipe2(report, O_CLOEXEC) != 0) throw_errno("pipe2");
  Fd report_r(report[0]), report_w(report[1]);

  pid_t pid = ::fork();
  if (pid < 0) throw_errno("fork");
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);  // the host died before the signal was armed
    // No descriptor of the host leaks into the worker except those it is given.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int fd : inherit) ::fcntl(fd, F_SETFD, 0);
    ::fcntl(report[1], F_SETFD, FD_CLOEXEC);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGTERM, &dfl, nullptr);
    ::sigaction(SIGINT, &dfl, nullptr);
    ::execv(argv[0], argv.data());
    int err = errno;
    [[maybe_unused]] auto n = ::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  report_w.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  Process p;
  p.pid_ = pid;
  if (n == static_cast<ssize_t>(sizeof err)) {
    p.join();
    p.pid_ = -1;
    throw_errno("cannot run " + request.program, err);
  }
  return p;
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    poll(true);
  }
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      poll(true);
    }
    pid_ = std::exchange(o.pid_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

void Process::poll(bool block) {
  if (pid_ <= 0 || status_) return;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = st;
  else if (r < 0 && errno == ECHILD) status_ = 0;  // reaped elsewhere: treat as ended
}

bool Process::is_alive() {
  if (pid_ <= 0) return false;
  poll(false);
  return !status_;
}

std::optional<int> Process::exitcode() {
  poll(false);
  if (!status_) return std::nullopt;
  if (WIFSIGNALED(*status_)) return -WTERMSIG(*status_);
  return WEXITSTATUS(*status_);
}

void Process::terminate() {
  poll(false);
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

void Process::kill() {
  poll(false);
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

bool Process::join(std::optional<std::chrono::nanoseconds> timeout) {
  if (pid_ <= 0) return true;
  if (!timeout) {
    poll(true);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    poll(false);
    if (status_) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Process::close() {
  if (pid_ <= 0) return;
  poll(false);
  if (!status_) throw IpcError("cannot close a process object while it is still running");
  pid_ = -1;
}

std::string exitcode_text(const std::optional<int>& code) {
  return code ? std::to_string(*code) : std::string("None");
}

}  // namespace platform::ipc
