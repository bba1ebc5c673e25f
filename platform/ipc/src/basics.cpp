/*
 * Turns errno values into IpcError exceptions and hands out descriptors with one owner that closes
 * them.
 */
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/ipc/error.hpp"
#include "platform/ipc/fd.hpp"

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
  // The copy gets number 3 or higher, so it cannot take the place of a closed standard stream.
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (d < 0) throw_errno("dup");
  return Fd(d);
}

}  // namespace platform::ipc
