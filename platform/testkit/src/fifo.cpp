/*
 * Runs a child process that opens a FIFO blocking, and talks to it over two pipes, one for
 * commands and one for reports. The child sends one report about its open, then serves write
 * commands until the command pipe closes or another word arrives. The parent keeps the open's
 * outcome in state_, which waiting() and met() fill in, and write() goes through met() first
 * because only an opened peer reads commands.
 */
#include "testkit/fifo.hpp"

#include "testkit/process.hpp"

#include <poll.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>

namespace testkit {

namespace {

// Does nothing, but has to be a real handler: an ignored SIGUSR1 would not interrupt the open, and
// the default action would kill the child.
void on_signal(int) {}

bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// False at end of file as well as on an error, so a peer that has gone ends the exchange instead
// of leaving half a message in use.
bool read_all(int fd, void* data, std::size_t size) {
  char* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::read(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

[[noreturn]] void peer_child(const std::filesystem::path& path, int access, const std::optional<OtherUser>& user,
                             int command, int report) {
  // Nothing of the test's own (an endpoint's FIFO it holds) stays open here: a copy would be
  // a reader or writer of that FIFO.
  const unsigned low = static_cast<unsigned>(std::min(command, report));
  const unsigned high = static_cast<unsigned>(std::max(command, report));
  // With the pipe ends at 5 and 8 this closes 3 to 4, 6 to 7, and 9 upwards; 0 to 2 stay. The
  // conditions skip empty ranges, which close_range refuses.
  if (low > 3) ::close_range(3, low - 1, 0);
  if (high > low + 1) ::close_range(low + 1, high - 1, 0);
  ::close_range(high + 1, ~0U, 0);
  // Leaving without a report closes the pipe, which next_report() returns as 0.
  if (user && !become(*user)) ::_exit(1);
  struct sigaction sa {};
  sa.sa_handler = on_signal;  // no SA_RESTART: the signal ends a waiting open with EINTR
  ::sigaction(SIGUSR1, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  const int fd = ::open(path.c_str(), access | O_NOCTTY);
  const char opened = fd >= 0 ? 'o' : errno == EINTR ? 'i' : 'f';
  if (!write_all(report, &opened, 1) || fd < 0) ::_exit(0);
  for (char c; read_all(command, &c, 1) && c == 'w';) {
    std::uint32_t size = 0;
    if (!read_all(command, &size, sizeof size)) break;
    std::string text(size, '\0');
    if (!read_all(command, text.data(), size)) break;
    const ssize_t n = ::write(fd, text.data(), text.size());
    // The errno value travels as one byte: 0 for a whole write, EIO for a short one, otherwise the
    // write's own error.
    const char result[2] = {'w', static_cast<char>(n == static_cast<ssize_t>(size) ? 0 : n < 0 ? errno : EIO)};
    if (!write_all(report, result, sizeof result)) break;
  }
  ::_exit(0);
}

}  // namespace

// When a pipe cannot be made pid_ stays -1, and the other methods then answer false or -1 without
// waiting.
BlockedPeer::BlockedPeer(const std::filesystem::path& path, int access, std::optional<OtherUser> user) {
  int command[2], report[2];
  if (::pipe2(command, O_CLOEXEC) != 0) return;
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(command[0]);
    ::close(command[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(command[1]);
    ::close(report[0]);
    peer_child(path, access, user, command[0], report[1]);
  }
  ::close(command[0]);
  ::close(report[1]);
  command_ = command[1];
  report_ = report[0];
}

// The kill is needed besides closing the pipes: a child still waiting in its open does not read
// the command pipe and would never see it close.
BlockedPeer::~BlockedPeer() {
  if (command_ >= 0) ::close(command_);
  if (report_ >= 0) ::close(report_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

char BlockedPeer::next_report(std::chrono::milliseconds limit) {
  pollfd p{report_, POLLIN, 0};
  int ready;
  do ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (ready < 0 && errno == EINTR);
  char c = 0;
  if (ready <= 0 || !read_all(report_, &c, 1)) return 0;
  if (c == 'w') {
    char err = 0;
    if (!read_all(report_, &err, 1)) return 0;
    // Through unsigned char, so that a value above 127 does not come out negative.
    write_result_ = static_cast<unsigned char>(err);
  }
  return c;
}

bool BlockedPeer::waiting() {
  if (pid_ <= 0) return false;
  bool waits = false;
  wait_until([&] {
    // A limit of 0 only looks. Once state_ is set the pipe is left alone here, so a write's report
    // is not taken for one about the open.
    if (state_ == 0) state_ = next_report(std::chrono::milliseconds(0));
    waits = state_ == 0 && sleeps_in_open(pid_);
    return state_ != 0 || waits;
  });
  return waits;
}

bool BlockedPeer::met() {
  if (pid_ <= 0) return false;
  // The signal goes out only after the child was seen asleep in its open, by which time its
  // handler is installed; sent earlier, it could kill the child.
  if (waiting()) {
    // A reader or writer that came meanwhile, even for a moment, has ended the wait already:
    // the open then returns opened, signal or not.
    ::kill(pid_, SIGUSR1);
    state_ = next_report(std::chrono::seconds(20));
  }
  return state_ == 'o';
}

int BlockedPeer::write(const std::string& text) {
  if (!met()) return -1;
  const char c = 'w';
  // The size goes ahead of the text so the child knows where the text ends: "hi" is sent as 1 + 4
  // + 2 = 7 bytes.
  const auto size = static_cast<std::uint32_t>(text.size());
  write_result_ = -1;
  if (!write_all(command_, &c, 1) || !write_all(command_, &size, sizeof size) ||
      !write_all(command_, text.data(), text.size()))
    return -1;
  if (next_report(std::chrono::seconds(20)) != 'w') return -1;
  return write_result_;
}

}  // namespace testkit
