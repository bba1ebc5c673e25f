#pragma once
// The command runner: a worker runs one shell command line over and over and keeps its
// latest non-empty output in a shared text value that get_result reads without waiting.

#include <memory>
#include <optional>
#include <string>

#include "platform/ipc/shared.hpp"
#include "vision/worker.hpp"

namespace vision {

class Commander : public WorkerFrontEnd {
 public:
  Commander(std::string command, std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf);
  ~Commander() override { stop_reader(); }
  Commander& start();
  // The latest non-empty output, stripped; "0" until the first.
  std::string get_result();

  const std::string command;
  std::unique_ptr<platform::ipc::SharedText> _cmd_ret;

 protected:
  void prepare_launch(platform::ipc::Launch& launch) override;
};

class CommandProcess : public WorkerProcess {
 public:
  explicit CommandProcess(platform::ipc::Boot& boot);
  // Runs the command once: its standard output, stripped, or nothing when it ran past the
  // time limit (the command's whole process group is then killed and reaped).
  std::optional<std::string> _exec();

  std::string command;
  std::unique_ptr<platform::ipc::SharedText> retVal;
  double time_limit_seconds = 5.0;

 protected:
  Tuning tuning() override;
  void setup() override;
  void turn() override;
  double pause_seconds() override;
};

// White space at both ends removed (ASCII and the separators a text strip removes).
std::string strip_text(const std::string& s);

}  // namespace vision
