#pragma once
// Test support: a program started as its own process (killed and reaped if a test leaves it
// running), and the program folder a test runs it in.

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rollhub/state.hpp"
#include "testkit/child.hpp"
#include "testkit/fifo.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace rollhub::test {

inline const std::string kRollhubProgram = CART_BINARY_DIR "/rollhub/program/rollhub";
inline const std::string kCarrumSimProgram = CART_BINARY_DIR "/sim/carrum-sim/carrum-sim";

// rollhub (or another program) with its standard output in outPath, and its standard error
// in errPath when one is given.
struct Program : testkit::Child {
  Program(const std::vector<std::string>& args, const std::string& outPath, const std::string& errPath = "")
      : testkit::Child(args, {.out = outPath, .err = errPath}) {}
};

// A private program folder: the members of the configuration's "path" section that put every
// FIFO and file inside it, the run log, FIFO writes and the state record's key.
struct ProgramFolder : ::testing::Test {
  testkit::TempDir dir{"rollhub-program"};
  std::string d = dir.str();

  // A rollhub a test leaves running is killed, and leaves its state record and heartbeat
  // segment behind: a later folder with the same low inode bits would find them. Only a
  // segment nothing holds goes (one with the same key may be another test's, in use).
  ~ProgramFolder() override {
    for (const int id : {'<', 'Q'}) {
      const key_t k = ::ftok(d.c_str(), id);
      const int shm = k == -1 ? -1 : ::shmget(k, 0, 0);
      shmid_ds ds{};
      if (shm >= 0 && ::shmctl(shm, IPC_STAT, &ds) == 0 && ds.shm_nattch == 0) ::shmctl(shm, IPC_RMID, nullptr);
    }
  }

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
  // The heartbeat segment keyed by this folder: the default ("/tmp") is one key for every
  // rollhub on the machine, so tests running side by side, or a cart's own rollhub, would share it.
  std::string heartBeatSection() const { return R"("heartBeatInfo": {"heartBeatPath": ")" + d + R"("})"; }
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
    ASSERT_EQ(testkit::write_no_sigpipe(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
};

}  // namespace rollhub::test
