#pragma once
// Test support: a program started as its own process, killed and reaped if a test leaves it
// running.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testkit/wait.hpp"

extern char** environ;

namespace rollhub::test {

inline const std::string kRollhubProgram = CART_BINARY_DIR "/rollhub/rollhub";

struct Program {
  pid_t pid = -1;

  // Standard output goes to outPath; standard error to errPath when one is given.
  Program(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath = "") {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!errPath.empty())
      posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Exit status (128 + signal when signalled), or -1 when it does not end in time (then it
  // is killed).
  int wait() {
    if (pid < 0) return -1;
    int status = 0;
    const bool ended = testkit::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
    if (!ended) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Sends the signal, then waits as wait() does.
  int stop(int sig = SIGTERM) {
    if (pid < 0) return -1;
    ::kill(pid, sig);
    return wait();
  }
  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

}  // namespace rollhub::test
