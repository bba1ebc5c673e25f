#pragma once
// Test support: a program started as its own process, killed and reaped if a test leaves it
// running, and the program folder a test runs it in.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rollhub/state.hpp"
#include "testkit/temp_dir.hpp"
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

// A private program folder: the members of the configuration's "path" section that put every
// FIFO and file inside it, the run log, FIFO writes and the state record's key.
struct ProgramFolder : ::testing::Test {
  testkit::TempDir dir{"rollhub-program"};
  std::string d = dir.str();

  // The "path" members, plus `more` (for example "visionVersion") naming files in the folder.
  std::string pathSection(const std::vector<std::pair<std::string, std::string>>& more = {}) const {
    std::string text = R"("path": {"rollhubInputPipe": ")" + d + R"(/in", "visionPersonPipe": ")" + d +
                       R"(/person", "visionLinePipe": ")" + d + R"(/line", "visionErrorPipe": ")" + d +
                       R"(/fault", "rollhubVisionInfo": ")" + d + R"(/cart_status", "visionInputPipe": ")" + d +
                       R"(/vision_mode", "versionJson": ")" + d + R"(/VERSION.json", "cartModel": ")" + d +
                       R"(/CART_MODEL")";
    for (const auto& [key, file] : more) text += R"(, ")" + key + R"(": ")" + d + "/" + file + R"(")";
    return text + "}";
  }
  std::string runLog() const { return testkit::files_text(dir / "rtlog"); }
  bool logHas(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return testkit::wait_until([&] { return runLog().find(text) != std::string::npos; }, limit);
  }
  StateKey key() const {
    StateKey k;
    k.path = d;
    return k;
  }
  // One write into a FIFO of the folder, as a peer writes it.
  void put(const char* fifo, const std::string& text) const {
    const int fd = ::open((dir / fifo).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << fifo;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
};

}  // namespace rollhub::test
