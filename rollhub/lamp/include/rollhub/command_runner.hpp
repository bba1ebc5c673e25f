#pragma once
// Runs a program from an argument vector and waits for it; no shell ever sees the words,
// so a path or a word from outside cannot change what runs.

#include <mutex>
#include <string>
#include <vector>

namespace rollhub {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Runs argv[0] (looked up in PATH) with the arguments and waits for it to end. Returns
  // its exit status, minus the signal number when a signal ended it, or -1 when it could
  // not be started.
  virtual int run(const std::vector<std::string>& argv) = 0;
};

class SpawnRunner final : public CommandRunner {
 public:
  int run(const std::vector<std::string>& argv) override;
};

// Keeps every argument vector and runs nothing, for tests.
class RecordingRunner final : public CommandRunner {
 public:
  explicit RecordingRunner(int status = 0) : status_(status) {}
  int run(const std::vector<std::string>& argv) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(argv);
    return status_;
  }
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
  int status_;
};

}  // namespace rollhub
