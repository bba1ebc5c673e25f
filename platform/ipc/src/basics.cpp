#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/ipc/error.hpp"
#include "platform/ipc/fd.hpp"
#include "platform/ipc/tuning.hpp"

namespace platform::ipc {

void throw_errno(const std::string& what) { throw_errno(what, errno); }

void throw_errno(const std::string& what, int err) {
  throw IpcError(what + ": " + std::strerror(err));
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Fd dup_fd(int fd) {
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) throw_errno("dup");
  return Fd(d);
}

void set_affinity(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) {
    if (c < 0 || c >= CPU_SETSIZE) throw IpcError("CPU number out of range: " + std::to_string(c));
    CPU_SET(c, &set);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0) throw_errno("sched_setaffinity");
}

void set_nice(int niceness) {
  if (::setpriority(PRIO_PROCESS, 0, niceness) != 0) throw_errno("setpriority");
}

namespace {
void write_proc(pid_t pid, const char* file, std::optional<int> value) {
  if (!value) return;
  std::string path = "/proc/" + std::to_string(pid) + "/" + file;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string text = std::to_string(*value);  // no line end
  [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
  ::close(fd);
}
}  // namespace

void change_oom_score(pid_t pid, std::optional<int> oom_adj, std::optional<int> oom_score_adj) {
  write_proc(pid, "oom_adj", oom_adj);
  write_proc(pid, "oom_score_adj", oom_score_adj);
}

}  // namespace platform::ipc
