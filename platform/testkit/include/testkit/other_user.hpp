#pragma once
// A second local user for tests of what the programs must not share or take from others: an
// id that no account holds, files handed to it, and a forked child that acts as it. Only
// root can act as another user; without root the tests skip.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

namespace testkit {

struct OtherUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

// A user id and group id that no account or group holds, or nothing when the test does not
// run as root.
std::optional<OtherUser> other_user();

// Runs `act` in a forked child that has become `user` (its group, no supplementary groups)
// and returns what `act` returned (0 to 255), or -1 when the child could not become the user
// or did not end by itself. The test may have threads: `act` makes system calls only.
int as_user(const OtherUser& user, const std::function<int()>& act);

// Gives the file at `path` (a link itself, not what it points to) to `user`.
void give_to(const std::filesystem::path& path, const OtherUser& user);

}  // namespace testkit
