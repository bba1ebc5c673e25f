#include "testkit/other_user.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

namespace testkit {

std::optional<OtherUser> other_user() {
  if (::geteuid() != 0) return std::nullopt;
  for (uid_t id = 61000; id < 65000; ++id)
    if (!::getpwuid(id) && !::getgrgid(id)) return OtherUser{id, id};
  return std::nullopt;
}

int as_user(const OtherUser& user, const std::function<int()>& act) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0 ||
        ::geteuid() != user.uid)
      ::_exit(255);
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

}  // namespace testkit
