#pragma once
// Another local user for tests of what the programs refuse: a process forked from the test that
// drops to an unused uid (kOtherUid, 65534, with the same gid and no supplementary groups),
// does its set-up (making a FIFO, opening it, writing into it) and holds what it opened until
// it is stopped. Only root can drop to another uid: such tests skip when not run as root
// (skip_unless_root), and they work in a folder that user can reach (shared_folder).

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

namespace testkit {

inline constexpr uid_t kOtherUid = 65534;

inline bool is_root() { return ::geteuid() == 0; }

// In a test body: GTEST_SKIP unless root (a second uid needs root).
#define TESTKIT_SKIP_UNLESS_ROOT() \
  if (!::testkit::is_root()) GTEST_SKIP() << "needs root to act as a second user (uid 65534)"

// A folder `name` in `parent` that every user may create files in, as /tmp is (sticky, 01777),
// with `parent` made reachable (0711); returns its path.
inline std::filesystem::path shared_folder(const std::filesystem::path& parent, const std::string& name = "shared") {
  ::chmod(parent.c_str(), 0711);
  const auto dir = parent / name;
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 01777);
  return dir;
}

class OtherUser {
 public:
  // Runs `setup` as kOtherUid in a child process; the child then stays (holding what `setup`
  // opened) until the object goes. ready() tells whether `setup` returned true.
  explicit OtherUser(const std::function<bool()>& setup) {
    int ready[2], stop[2];
    // Close-on-exec: a program the test starts later must not hold the child here.
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return;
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
      const bool dropped =
          ::setgroups(0, nullptr) == 0 && ::setgid(kOtherUid) == 0 && ::setuid(kOtherUid) == 0 && ::geteuid() == kOtherUid;
      const char ok = dropped && setup() ? '1' : '0';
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
    char ok = '0';
    while (pid_ > 0 && ::read(ready[0], &ok, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    ready_ = ok == '1';
  }
  ~OtherUser() {
    if (stop_ >= 0) ::close(stop_);
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool ready_ = false;
};

}  // namespace testkit
