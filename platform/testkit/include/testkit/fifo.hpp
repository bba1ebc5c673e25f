#pragma once
// Writing into another program's FIFO as its peers do: one write, without waiting for a reader;
// and what waits in one unread.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "testkit/wait.hpp"

namespace testkit {

// Writes `text` to the FIFO `fifo` (when it has a reader) until `done` holds, giving each
// write `each` to take effect: a word can be lost beside another writer's, and a command
// needs the reader's side ready. False when `done` never held within `limit`.
template <class Pred>
bool write_until(const std::filesystem::path& fifo, const std::string& text, Pred&& done,
                 std::chrono::milliseconds limit, std::chrono::milliseconds each = std::chrono::milliseconds(500)) {
  return wait_until(
      [&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          [[maybe_unused]] auto n = ::write(fd, text.data(), text.size());
          ::close(fd);
        }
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

}  // namespace testkit
