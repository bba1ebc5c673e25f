#pragma once
// A second local user for tests of what the programs must not share or take from others: a
// user id handed files, a forked child that acts as it once (as_user), or one that makes
// something as it and holds it open until the test lets go (UserProcess). Only root can act
// as another user; without root the tests skip.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace testkit {

struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The system's unprivileged user, whose name ("nobody") a refusal line shows.
inline constexpr OtherUser kNobody{65534, 65534};

inline bool is_root() { return ::geteuid() == 0; }

// In a test body: GTEST_SKIP unless root (a second uid needs root).
#define TESTKIT_SKIP_UNLESS_ROOT() \
  if (!::testkit::is_root()) GTEST_SKIP() << "needs root to act as a second user"

// A user id and group id that no account or group holds, or nothing when the test does not
// run as root.
std::optional<OtherUser> other_user();

// In a forked child: becomes `user` (its group, no supplementary groups). False when it could
// not.
bool become(const OtherUser& user);

// Runs `act` in a forked child that has become `user` and returns what `act` returned (0 to
// 255), or -1 when the child could not become the user or did not end by itself. The test
// may have threads: `act` makes system calls only.
int as_user(const OtherUser& user, const std::function<int()>& act);

// Gives the file at `path` (a link itself, not what it points to) to `user`.
void give_to(const std::filesystem::path& path, const OtherUser& user);

// A folder `name` in `parent` that every user may create files in, as /tmp is (sticky, 01777),
// with `parent` made reachable (0711); returns its path.
std::filesystem::path shared_folder(const std::filesystem::path& parent, const std::string& name = "shared");

// Runs `setup` as `user` in a child process, which then stays (holding what `setup` opened,
// and nothing of the test's own) until the object goes. ready() tells whether `setup`
// returned true.
class UserProcess {
 public:
  explicit UserProcess(const std::function<bool()>& setup, const OtherUser& user = kNobody);
  ~UserProcess();
  UserProcess(const UserProcess&) = delete;
  UserProcess& operator=(const UserProcess&) = delete;

  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
  bool ready_ = false;
};

}  // namespace testkit
