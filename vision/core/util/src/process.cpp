/*
 * Starts child processes, exchanges data with them over pipes and collects their exit status.
 * SpawnSetup prepares each child; run_command then feeds and drains it in one poll loop and reaps
 * it, while spawn_background hands the pid to a ChildProcess that reaps it later. Wait statuses
 * become return codes through code_of in both cases. The file also holds the shared UtilEnv,
 * swapped under a mutex, and the shell quoting.
 */
#include "vision/util/system.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace vision::util {

namespace {

std::system_error os_error(int err, const std::string& what) {
  return std::system_error(err, std::generic_category(),
                           "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": " +
                               quoted_text(what));
}

// Sole owner of a descriptor, with -1 meaning none. Copying is off because two owners would close
// the same number twice, perhaps after it was reused; reset may be called repeatedly.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

void make_pipe(Fd& r, Fd& w) {
  int p[2];
  // Close-on-exec is set atomically with creation, so a program started by another thread cannot
  // inherit a pipe end and hold it open.
  if (::pipe2(p, O_CLOEXEC) != 0) throw os_error(errno, "pipe");
  r.fd = p[0];
  w.fd = p[1];
}

// posix_spawn attributes and file actions that every child gets: its own default SIGPIPE
// (we may ignore it), no blocked signal, no descriptor of ours beyond 0-2.
class SpawnSetup {
 public:
  explicit SpawnSetup(bool new_group) {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
    sigset_t def, none;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGXFSZ);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &def);
    posix_spawnattr_setsigmask(&attr_, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (new_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      // Group 0 means a new group numbered like the child's pid, which is what lets run_command
      // kill the whole group through -pid.
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  void dup_to(int fd, int target) { posix_spawn_file_actions_adddup2(&actions_, fd, target); }
  void open_to(int target, const char* path, int flags, mode_t mode) {
    posix_spawn_file_actions_addopen(&actions_, target, path, flags, mode);
  }

  pid_t spawn(const std::vector<std::string>& argv) {
    if (argv.empty()) throw std::invalid_argument("empty argument vector");
    // File actions run in the order added, so this must follow the dup_to calls: they copy
    // descriptors that this one then closes.
    posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // The error number is the return value; errno is not the place to look.
    const int rc = posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    if (rc != 0) throw os_error(rc, argv[0]);
    return pid;
  }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

// Writes to a pipe whose reader may already be gone without taking SIGPIPE: the signal is
// blocked for this thread while writing, and one it raised is consumed before unblocking.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  // A SIGPIPE pending from before belongs to someone else and must not be consumed below.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  const ssize_t w = ::write(fd, data, size);
  const int err = errno;
  if (w < 0 && err == EPIPE && !already_pending) {
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls may overwrite errno, and the caller decides by it whether to retry or close
  // the pipe.
  errno = err;
  return w;
}

// Status 768 gives 3; a child ended by SIGKILL gives -9.
int code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return status;
}

pid_t wait_blocking(pid_t pid, int* status) {
  pid_t r;
  do r = ::waitpid(pid, status, 0);
  while (r < 0 && errno == EINTR);
  return r;
}

std::string seconds_text(double s) {
  const double whole = std::floor(s);
  return whole == s ? std::to_string(static_cast<long long>(s)) : real_text(s);
}

}  // namespace

int CommandResult::returncode() const { return code_of(wait_status); }

CommandResult run_command(const CommandRequest& request) {
  using clock = std::chrono::steady_clock;
  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  make_pipe(in_r, in_w);
  make_pipe(out_r, out_w);
  if (request.capture_stderr) make_pipe(err_r, err_w);

  // Only a command with a time-out gets its own group; others stay in ours and still receive
  // terminal signals such as Ctrl-C.
  SpawnSetup setup(request.timeout.has_value());
  setup.dup_to(in_r.fd, 0);
  setup.dup_to(out_w.fd, 1);
  if (request.capture_stderr) setup.dup_to(err_w.fd, 2);
  const pid_t pid = setup.spawn(request.argv);
  // Our copies of the child's ends must go: an open out_w would keep the reads from ever seeing
  // end of file, and an open in_r would hide that the child stopped reading.
  in_r.reset();
  out_w.reset();
  err_w.reset();

  CommandResult result;
  bool reaped = false;  // set once waitpid has collected the child (or it is gone)
  try {
    const bool timed = request.timeout.has_value();
    const clock::time_point deadline =
        timed ? clock::now() + std::chrono::duration_cast<clock::duration>(*request.timeout)
              : clock::time_point::max();
    // The child is not reaped yet, so its pid cannot have been reused when the signals go out.
    // Setting reaped records that the wait is done.
    const auto kill_and_throw = [&]() {
      ::kill(-pid, SIGKILL);  // the shell and everything it started
      ::kill(pid, SIGKILL);
      int st = 0;
      wait_blocking(pid, &st);
      reaped = true;
      const std::string name = request.text.empty() ? request.argv.front() : request.text;
      throw TimeoutExpired("Command " + quoted_text(name) + " timed out after " +
                           seconds_text(request.timeout->count()) + " seconds");
    };

    std::size_t written = 0;
    if (request.input.empty()) in_w.reset();
    // Without this, a large input could block us in write while the child blocks on its own full
    // output pipe, and neither would move.
    if (in_w.fd >= 0) ::fcntl(in_w.fd, F_SETFL, O_NONBLOCK);
    std::vector<char> buf(request.read_chunk > 0 ? request.read_chunk : 65536);
    while (in_w.fd >= 0 || out_r.fd >= 0 || err_r.fd >= 0) {
      pollfd fds[3];
      int n = 0;
      if (in_w.fd >= 0) fds[n++] = {in_w.fd, POLLOUT, 0};
      if (out_r.fd >= 0) fds[n++] = {out_r.fd, POLLIN, 0};
      if (err_r.fd >= 0) fds[n++] = {err_r.fd, POLLIN, 0};
      int wait_ms = -1;
      if (timed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (left.count() <= 0) kill_and_throw();
        // The cast drops fractions of a millisecond, so one is added to avoid waking early; 40 ms
        // left waits 41, and 2500 waits 1000 before the deadline is checked again.
        wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1000));
      }
      const int rc = ::poll(fds, static_cast<nfds_t>(n), wait_ms);
      if (rc < 0) {
        if (errno == EINTR) continue;
        throw os_error(errno, "poll");
      }
      for (int i = 0; i < n; ++i) {
        // Hang-ups and errors count as events too, so the read or write below meets them and
        // closes the pipe; otherwise the loop would spin.
        if (!fds[i].revents) continue;
        if (fds[i].fd == in_w.fd) {
          const ssize_t w = write_no_sigpipe(in_w.fd, request.input.data() + written,
                                             request.input.size() - written);
          if (w > 0) written += static_cast<std::size_t>(w);
          if (w < 0 && errno != EAGAIN && errno != EINTR) in_w.reset();  // the child closed it
          else if (written >= request.input.size()) in_w.reset();
          continue;
        }
        Fd& src = fds[i].fd == out_r.fd ? out_r : err_r;
        std::string& dst = fds[i].fd == out_r.fd ? result.out : result.err;
        const ssize_t r = ::read(src.fd, buf.data(), buf.size());
        if (r > 0) dst.append(buf.data(), static_cast<std::size_t>(r));
        else if (r == 0 || (errno != EAGAIN && errno != EINTR)) src.reset();
      }
    }
    if (timed) {
      // Closed pipes do not mean the child has ended, so it is polled until the deadline. Checking
      // waitpid first accepts a child that finished just in time.
      while (true) {
        const pid_t r = ::waitpid(pid, &result.wait_status, WNOHANG);
        if (r == pid) break;
        if (r < 0 && errno != EINTR) {
          // There is no child left to collect, so the handler below must not signal a pid that may
          // now belong to another process.
          reaped = true;
          throw os_error(errno, "waitpid");
        }
        if (clock::now() >= deadline) kill_and_throw();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else if (wait_blocking(pid, &result.wait_status) < 0) {
      reaped = true;
      throw os_error(errno, "waitpid");
    }
  } catch (const TimeoutExpired&) {
    throw;
  } catch (...) {
    if (!reaped) {
      ::kill(pid, SIGKILL);  // never leave a child behind on an error of ours
      int st = 0;
      wait_blocking(pid, &st);
    }
    throw;
  }
  return result;
}

std::shared_ptr<ChildProcess> spawn_background(const std::vector<std::string>& argv,
                                               const std::string& output_path) {
  // Append mode makes each write go to the current end of the file, so output from several
  // processes does not overwrite itself.
  const int out = ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out < 0) throw os_error(errno, output_path);
  Fd out_fd(out);
  SpawnSetup setup(false);
  setup.open_to(0, "/dev/null", O_RDONLY, 0);
  setup.dup_to(out_fd.fd, 1);
  setup.dup_to(out_fd.fd, 2);
  // Our descriptor closes on return; the child keeps its own duplicates.
  return std::make_shared<ChildProcess>(setup.spawn(argv));
}

// The stored code is returned first because the pid may be reused once reaped. The mutex keeps two
// threads from waiting for the same child; a blocking call holds it until the child ends, so a
// poll from another thread waits as well.
std::optional<int> ChildProcess::reap(bool block) {
  std::lock_guard lock(mutex_);
  if (code_) return code_;
  int status = 0;
  pid_t r;
  do r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  while (r < 0 && errno == EINTR);
  if (r == pid_) code_ = code_of(status);
  else if (r < 0) code_ = -1;  // not our child any more: nothing left to reap
  return code_;
}

std::optional<int> ChildProcess::poll() { return reap(false); }

// Dereferencing is valid because a blocking reap ends with either the child's code or -1.
int ChildProcess::wait() { return *reap(true); }

std::optional<int> ChildProcess::wait_for(std::chrono::duration<double> limit) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
  while (true) {
    // Polls before looking at the clock, so a limit of zero still reports a child that has already
    // ended.
    if (auto c = poll()) return c;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

ChildProcess::~ChildProcess() {
  if (poll()) return;
  // Still running: a reaper collects it when it ends, so it never lingers as a zombie.
  std::thread([pid = pid_] {
    // The thread works on a copied pid, since the handle is gone by the time the child ends.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// ---- the environment ---------------------------------------------------------------------

namespace {
std::mutex env_mutex;
std::shared_ptr<const UtilEnv>& env_slot() {
  // Built on first use, so it is ready even when another file's static initialiser asks for it.
  static std::shared_ptr<const UtilEnv> env = std::make_shared<const UtilEnv>();
  return env;
}
}  // namespace

platform::Clock& UtilEnv::clock_ref() const {
  // The clock is borrowed, so it has to outlive every environment that points to it.
  return clock ? *clock : platform::SystemClock::instance();
}

std::shared_ptr<const UtilEnv> util_env() {
  std::lock_guard lock(env_mutex);
  return env_slot();
}

void set_util_env(UtilEnv env) {
  // Allocated before locking, so readers wait only for the pointer exchange.
  auto next = std::make_shared<const UtilEnv>(std::move(env));
  std::lock_guard lock(env_mutex);
  env_slot() = std::move(next);
}

std::string shell_quote(const std::string& word) {
  if (word.empty()) return "''";
  const bool safe = std::all_of(word.begin(), word.end(), [](char c) {
    // strchr also matches the terminating zero, hence the separate test that sends a zero byte to
    // the quoted form.
    return std::isalnum(static_cast<unsigned char>(c)) || (c != 0 && std::strchr("@%+=:,./-_", c) != nullptr);
  });
  if (safe) return word;
  std::string out = "'";
  for (char c : word) {
    // A single quote cannot be escaped inside single quotes, so the quoting is closed, the quote
    // added in double quotes and the quoting reopened: a'b becomes 'a'"'"'b'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

}  // namespace vision::util
