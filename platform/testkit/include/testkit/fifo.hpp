#pragma once
// Writing into another program's FIFO as its peers do: one write, without waiting for a reader;
// what waits in one unread; and a peer that opens a FIFO blocking, as a shell's redirection
// does, to tell whether any reader (or writer) ever met it.

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "testkit/other_user.hpp"
#include "testkit/wait.hpp"

namespace testkit {

// One write() that never raises SIGPIPE: a FIFO whose reader has gone gives -1 with errno
// EPIPE, as in a program that ignores the signal. SIGPIPE is blocked in the calling thread for
// the write only (so nothing the test starts inherits a changed signal), and one the write
// raised is taken back before it is unblocked.
inline ssize_t write_no_sigpipe(int fd, const void* data, std::size_t size) {
  sigset_t pipe_only, old;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, data, size);
  const int err = errno;
  if (n < 0 && err == EPIPE) {
    const timespec now{};
    while (::sigtimedwait(&pipe_only, nullptr, &now) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Writes `text` whole into the FIFO `fifo` in one write, when it has a reader; false when it
// was not written: no FIFO or no reader yet (ENXIO), a reader that left between the open and
// the write (EPIPE), a full FIFO. Never waits and never raises SIGPIPE.
inline bool write_fifo(const std::filesystem::path& fifo, const std::string& text) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = write_no_sigpipe(fd, text.data(), text.size());
  ::close(fd);
  return n == static_cast<ssize_t>(text.size());
}

// Writes `text` to the FIFO `fifo` (when it has a reader) until `done` holds, giving each
// write `each` to take effect: a word can be lost beside another writer's, and a command
// needs the reader's side ready. A write that did not get through counts as not written yet.
// False when `done` never held within `limit`.
template <class Pred>
bool write_until(const std::filesystem::path& fifo, const std::string& text, Pred&& done,
                 std::chrono::milliseconds limit, std::chrono::milliseconds each = std::chrono::milliseconds(500)) {
  return wait_until(
      [&] {
        write_fifo(fifo, text);
        return wait_until(done, each);
      },
      limit);
}

// The bytes waiting unread in the FIFO at `fifo` (-1 when it cannot be opened): what a
// refused writer put there stays, since nobody reads it.
inline int bytes_waiting(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int n = -1;
  if (fd >= 0) {
    ::ioctl(fd, FIONREAD, &n);
    ::close(fd);
  }
  return n;
}

// A peer that opens the FIFO at `path` blocking (`O_WRONLY` for a writer, `O_RDONLY` for a
// reader), in a child process of its own, as `user` when one is given: its open returns only
// once the other side has opened the FIFO, whoever did and however briefly (the kernel counts
// each open of the other side; a moment's open ends the wait for good).
class BlockedPeer {
 public:
  BlockedPeer(const std::filesystem::path& path, int access, std::optional<OtherUser> user = std::nullopt);
  ~BlockedPeer();  // ends the child
  BlockedPeer(const BlockedPeer&) = delete;
  BlockedPeer& operator=(const BlockedPeer&) = delete;

  // Waits (up to a generous limit) until the child waits in its open, or its open has
  // returned: true when it waits.
  bool waiting();
  // Whether the other side ever met the open: true when the open has returned. A waiting
  // open is ended (by a signal) and false returned; either way the open is over after this.
  bool met();
  // A writer that was met writes `text` whole: 0, or the errno value of its write (EPIPE:
  // the reader it met has gone). -1 when it was never met.
  int write(const std::string& text);

 private:
  // The child's next word on its report pipe, within the limit: 'o' opened, 'i' interrupted
  // (never met), 'f' the open failed otherwise, 'w' + errno byte after a write; 0 when none.
  char next_report(std::chrono::milliseconds limit);

  pid_t pid_ = -1;
  int command_ = -1;  // to the child: 'w' write, 'q' end
  int report_ = -1;   // from the child
  char state_ = 0;    // the last report about the open ('o', 'i', 'f'), 0 while none
  int write_result_ = -1;
};

}  // namespace testkit
