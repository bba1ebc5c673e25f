/*
 * Starts a program with posix_spawn and follows it until its exit status has been collected. The
 * constructor sets pid_ only when the spawn succeeded; ended() and wait() reap the child and move
 * its id from pid_ to ended_pid_, so no later call signals or waits for an id the system may have
 * reused. code() reads the status kept by that reaping, and stop() sends a signal and leaves the
 * rest to wait().
 */
#include "testkit/child.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "testkit/wait.hpp"

extern char** environ;

namespace testkit {

Child::Child(const std::vector<std::string>& args, const Options& options) {
  if (args.empty()) return;
  std::vector<char*> argv;
  std::string argv0 = options.argv0.empty() ? args[0] : options.argv0;
  argv.push_back(argv0.data());
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    // The comparison includes the '=', so an option named PATH drops "PATH=/bin" but keeps
    // "PATHX=1".
    for (const auto& [name, value] : options.env)
      if (entry.substr(0, name.size() + 1) == name + "=") replaced = true;
    if (!replaced) env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete: a growing vector moves its strings and
  // would leave them dangling.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // posix_spawn, not fork: the tests have threads, and the child must not inherit their locks.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC;
  if (!options.out.empty()) posix_spawn_file_actions_addopen(&fa, 1, options.out.c_str(), kFlags, 0644);
  if (!options.err.empty()) {
    // Sharing one descriptor gives both streams one file offset; two separate opens would
    // overwrite each other's output.
    if (options.err == options.out)
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else
      posix_spawn_file_actions_addopen(&fa, 2, options.err.c_str(), kFlags, 0644);
  }
  if (!options.in.empty()) posix_spawn_file_actions_addopen(&fa, 0, options.in.c_str(), O_RDONLY, 0);
  for (std::size_t i = 0; i < options.pass_fds.size(); ++i)
    posix_spawn_file_actions_adddup2(&fa, options.pass_fds[i], 3 + static_cast<int>(i));
  // File actions run in the order they were added, so this closes only what lies above the passed
  // descriptors: with two passed, 3 and 4 stay and closing starts at 5.
  if (options.close_other_fds)
    posix_spawn_file_actions_addclosefrom_np(&fa, 3 + static_cast<int>(options.pass_fds.size()));
  // Added after the opens, so relative out, err and in paths are resolved in the caller's folder,
  // not in cwd.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (options.own_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = -1;
  const auto spawn = options.search_path ? posix_spawnp : posix_spawn;
  if (spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
  }
}

bool Child::ended() {
  if (pid_ <= 0) return true;
  if (::waitpid(pid_, &status_, WNOHANG) != pid_) return false;
  ended_pid_ = pid_;
  pid_ = -1;
  return true;
}

// -1 while the child runs, when it never started, or when wait() had to kill it. An end by signal
// reads as in a shell: SIGTERM (15) gives 143.
int Child::code() const {
  if (ended_pid_ <= 0 || killed_) return -1;
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
}

int Child::wait(std::chrono::milliseconds limit) {
  if (pid_ > 0 && !wait_until([&] { return ended(); }, limit)) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    ended_pid_ = pid_;
    pid_ = -1;
    killed_ = true;
  }
  return code();
}

int Child::stop(int sig, std::chrono::milliseconds grace) {
  if (pid_ > 0) ::kill(pid_, sig);
  return wait(grace);
}

}  // namespace testkit
