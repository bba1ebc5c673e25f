#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/ipc/error.hpp"
#include "platform/ipc/fd.hpp"
#include "platform/ipc/process.hpp"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace platform::ipc {

// ---- the shared record ----------------------------------------------------------------

struct Process::Child {
  explicit Child(pid_t p, int fd) : pid(p), pidfd(fd) {}
  ~Child() {
    if (pidfd >= 0) ::close(pidfd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Takes the status if the process has ended; never waits. Called with `m` held: the
  // reap, the status and every signal go under one lock, so no signal follows a reap.
  void reap_locked() {
    if (status) return;
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) status = st;
    else if (r < 0 && errno == ECHILD) status = 0;  // reaped by a wait for any child: ended
    if (status) cv.notify_all();
  }

  // Tells the listener, once, that the process has ended.
  void report() {
    EndListener tell;
    ProcessEnd end;
    {
      std::lock_guard lk(m);
      if (!status || reported || !listener) return;
      reported = true;
      tell = std::move(listener);
      end = ProcessEnd{pid, *status, asked};
    }
    try {
      tell(end);
    } catch (...) {
      // A listener's failure must not end the reaper, which serves every process.
    }
  }

  const pid_t pid;
  const int pidfd;  // -1 where the kernel has none
  std::mutex m;
  std::condition_variable cv;
  std::optional<int> status;  // the wait status, once reaped
  bool asked = false;
  bool reported = false;
  EndListener listener;
};

namespace {

std::atomic<bool> use_pidfds{true};

// One thread polls the pidfds of every watched child and an eventfd that wakes it for a new
// child. It lives as long as the process (joined at exit).
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper reaper;
    return reaper;
  }

  void watch(const std::shared_ptr<Process::Child>& child) {
    if (child->pidfd < 0) {
      // Without pidfds: a thread waits for this child alone without reaping it (WNOWAIT),
      // then reaps it through the shared record.
      std::thread([child] {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        {
          std::lock_guard lk(child->m);
          child->reap_locked();
        }
        child->report();
      }).detach();
      return;
    }
    {
      std::lock_guard lk(mutex_);
      watched_.push_back(child);
    }
    wake();
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) throw_errno("eventfd");
    thread_ = std::thread([this] { run(); });
  }
  ~Reaper() {
    {
      std::lock_guard lk(mutex_);
      stop_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
  }

  void run() {
    // Named so that it can be found among the host's threads (top -H, the tests).
    ::pthread_setname_np(::pthread_self(), "ipc-reaper");
    std::vector<std::shared_ptr<Process::Child>> list;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard lk(mutex_);
        if (stop_) return;
        list = watched_;
      }
      fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
      for (const auto& c : list) fds.push_back(pollfd{c->pidfd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR: look again
      if (fds[0].revents) {
        std::uint64_t count;
        [[maybe_unused]] auto n = ::read(wake_.get(), &count, sizeof count);
      }
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (!fds[i + 1].revents) continue;
        const auto& c = list[i];
        bool ended;
        {
          std::lock_guard lk(c->m);
          c->reap_locked();
          ended = c->status.has_value();
        }
        if (!ended) continue;
        {
          std::lock_guard lk(mutex_);
          watched_.erase(std::remove(watched_.begin(), watched_.end(), c), watched_.end());
        }
        c->report();
      }
    }
  }

  Fd wake_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Process::Child>> watched_;
  bool stop_ = false;
  std::thread thread_;
};

int open_pidfd(pid_t pid) {
  if (!use_pidfds.load()) return -1;
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);  // close-on-exec by itself
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  return -1;
#endif
}

}  // namespace

void watch_with_pidfds(bool on) { use_pidfds = on; }

// ---- ProcessEnd -------------------------------------------------------------------------

int ProcessEnd::exitcode() const { return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status); }

std::string ProcessEnd::text() const {
  if (!WIFSIGNALED(status)) return "exited with " + std::to_string(WEXITSTATUS(status));
  const int sig = WTERMSIG(status);
  const char* abbrev = ::sigabbrev_np(sig);
  return "killed by signal " + (abbrev ? "SIG" + std::string(abbrev) : std::to_string(sig));
}

// ---- Process ----------------------------------------------------------------------------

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
  Reaper& reaper = Reaper::instance();  // its thread exists before the fork, never during it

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
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw_errno("cannot run " + request.program, err);
  }
  Process p;
  p.child_ = std::make_shared<Child>(pid, open_pidfd(pid));
  reaper.watch(p.child_);
  return p;
}

Process::~Process() {
  if (!child_) return;
  {
    std::lock_guard lk(child_->m);
    child_->reap_locked();
    if (!child_->status) {
      child_->asked = true;
      ::kill(child_->pid, SIGKILL);
    }
  }
  join();
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    if (child_) {
      Process old;
      old.child_ = std::move(child_);  // killed and reaped as a dropped handle
    }
    child_ = std::move(o.child_);
  }
  return *this;
}

pid_t Process::pid() const { return child_ ? child_->pid : -1; }

bool Process::is_alive() {
  if (!child_) return false;
  std::lock_guard lk(child_->m);
  child_->reap_locked();
  return !child_->status;
}

std::optional<int> Process::exitcode() {
  if (!child_) return std::nullopt;
  std::lock_guard lk(child_->m);
  child_->reap_locked();
  if (!child_->status) return std::nullopt;
  return ProcessEnd{child_->pid, *child_->status, false}.exitcode();
}

namespace {
void signal_child(Process::Child& c, int sig) {
  std::lock_guard lk(c.m);
  c.reap_locked();
  if (c.status) return;
  c.asked = true;
  ::kill(c.pid, sig);
}
}  // namespace

void Process::terminate() {
  if (child_) signal_child(*child_, SIGTERM);
}

void Process::kill() {
  if (child_) signal_child(*child_, SIGKILL);
}

void Process::expect_end() {
  if (!child_) return;
  std::lock_guard lk(child_->m);
  child_->reap_locked();
  if (!child_->status) child_->asked = true;
}

void Process::on_end(EndListener listener) {
  if (!child_) return;
  {
    std::lock_guard lk(child_->m);
    child_->listener = std::move(listener);
  }
  child_->report();  // at once when it has ended already (and was not told yet)
}

bool Process::join(std::optional<std::chrono::nanoseconds> timeout) {
  if (!child_) return true;
  using clock = std::chrono::steady_clock;
  const auto deadline = timeout ? clock::now() + *timeout : clock::time_point::max();
  std::unique_lock lk(child_->m);
  for (;;) {
    child_->reap_locked();
    if (child_->status) return true;
    const auto now = clock::now();
    if (now >= deadline) return false;
    // The reaper wakes the wait the moment it reaps; the bounded slice only covers a
    // reaper that could not (the end of the program).
    const auto slice = std::min<clock::duration>(deadline - now, std::chrono::milliseconds(50));
    child_->cv.wait_for(lk, slice);
  }
}

void Process::close() {
  if (!child_) return;
  {
    std::lock_guard lk(child_->m);
    child_->reap_locked();
    if (!child_->status) throw IpcError("cannot close a process object while it is still running");
  }
  child_.reset();
}

std::string exitcode_text(const std::optional<int>& code) {
  return code ? std::to_string(*code) : std::string("None");
}

}  // namespace platform::ipc
