/*
 * Lets a test running as root act as another user, always in a forked child, since dropping root
 * cannot be undone. as_user() runs one action and returns its exit status, while UserProcess keeps
 * its child alive between two pipes: one tells the test how the setup went, the other holds the
 * child until the test closes its end.
 */
#include "testkit/other_user.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace testkit {

std::optional<OtherUser> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  // The id must be free both as a user and as a group, because the one number serves as both.
  for (uid_t id = 61000; id < 65000; ++id)
    if (!::getpwuid(id) && !::getgrgid(id)) return OtherUser{id, id};
  return std::nullopt;
}

bool become(const OtherUser& user) {
  // The order matters: setuid() comes last because changing the groups needs the root rights it
  // gives up.
  return ::setgroups(0, nullptr) == 0 && ::setgid(user.gid) == 0 && ::setuid(user.uid) == 0 &&
         ::geteuid() == user.uid;
}

int as_user(const OtherUser& user, const std::function<int()>& act) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!become(user)) ::_exit(255);
    ::_exit(act() & 0xFF);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

void give_to(const std::filesystem::path& path, const OtherUser& user) {
  if (::lchown(path.c_str(), user.uid, user.gid) != 0)
    throw std::system_error(errno, std::generic_category(), "lchown " + path.string());
}

std::filesystem::path shared_folder(const std::filesystem::path& parent, const std::string& name) {
  ::chmod(parent.c_str(), 0711);
  const auto dir = parent / name;
  // The mode is set by a separate chmod because the umask would trim the one given at creation.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 01777);
  return dir;
}

UserProcess::UserProcess(const std::function<bool()>& setup, const OtherUser& user) {
  int ready[2], stop[2];
  // Close-on-exec: a program the test starts later must not hold the child here.
  if (::pipe2(ready, O_CLOEXEC) != 0) return;
  if (::pipe2(stop, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    // Nothing of the test's own (a FIFO it holds open) stays open in the other user's hands.
    const unsigned low = static_cast<unsigned>(std::min(ready[1], stop[0]));
    const unsigned high = static_cast<unsigned>(std::max(ready[1], stop[0]));
    if (low > 3) ::close_range(3, low - 1, 0);
    if (high > low + 1) ::close_range(low + 1, high - 1, 0);
    ::close_range(high + 1, ~0U, 0);
    // setup runs only after become() succeeded, so nothing is ever made as root by mistake. After
    // a '0' the child still waits below until the object goes.
    const char ok = become(user) && setup() ? '1' : '0';
    [[maybe_unused]] auto n = ::write(ready[1], &ok, 1);
    ::close(ready[1]);
    // Until the test lets go (its end of `stop` closes, or it ends).
    char byte;
    while (::read(stop[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  stop_ = stop[1];
  // Stays '0' when the child ends without writing: the parent has closed its own copy of the write
  // end, so the read meets end of file.
  char ok = '0';
  while (pid_ > 0 && ::read(ready[0], &ok, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  ready_ = ok == '1';
}

UserProcess::~UserProcess() {
  // Must come before the waitpid: the child leaves its read only when this end closes, and waiting
  // first would hang.
  if (stop_ >= 0) ::close(stop_);
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace testkit
