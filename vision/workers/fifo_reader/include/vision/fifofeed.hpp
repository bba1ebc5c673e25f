#pragma once
// The FIFO reader: a worker polls every input FIFO of section "pipe" "inputs" without
// waiting and sends each non-empty read as (channel, text, read time); the front end's
// reader thread keeps the latest message per channel for read(), which never waits.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/pipe/pipe.hpp"
#include "vision/worker.hpp"

namespace vision {

class FifoFeed : public WorkerFrontEnd {
 public:
  // A message: its text and the local date-time of its read.
  using Entry = std::pair<std::string, std::string>;
  struct ReadResult {
    bool ret = false;
    std::optional<Entry> entry;
  };

  FifoFeed(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, json kwargs = json::object());
  ~FifoFeed() override;
  FifoFeed& start();
  // (true, entry) once channel pipe_name has a message, (true, nothing) before; (false,
  // nothing) when the lookup itself fails. Never waits, never consumes.
  ReadResult read(const std::string& pipe_name);

  json kwargs;  // extra arguments, kept and never read

 protected:
  void on_packet(const json& packet) override;
  double reader_pause_seconds() override;

 private:
  std::mutex table_mutex_;
  std::map<std::string, Entry> pipes_data;
};

class PipeInputProcess : public WorkerProcess {
 public:
  explicit PipeInputProcess(platform::ipc::Boot& boot);

  void _create_pipes();
  void _close_pipes();

  // Open FIFOs by channel, in the order of "inputs"; a channel refused at the start (not a
  // FIFO of our own, or one that cannot be made or opened) is not among them.
  std::vector<std::pair<std::string, std::unique_ptr<platform::Pipe>>> pipes;

  // At most once a second: every FIFO whose path is gone or names another FIFO is made again
  // and reopened, or refused, by its endpoint's rule (platform::Pipe::upkeep), each change
  // printed once; an output channel's path that is gone is made again.
  void _renew_pipes();

 protected:
  Tuning tuning() override;
  void setup() override { _create_pipes(); }
  void turn() override;
  double pause_seconds() override;
  void cleanup() override { _close_pipes(); }

 private:
  // Reads of one FIFO in one poll at most (256 KiB): a backlog drains at once, yet a writer
  // that never pauses cannot hold the worker.
  static constexpr std::size_t kMaxReadsPerPoll = 64;
  std::shared_ptr<spdlog::logger> endpoint_log_;  // the endpoints' lines, on the standard output
  std::vector<std::pair<std::string, bool>> output_paths_;  // each with: seen there once
  std::chrono::steady_clock::time_point last_output_look_{};
};

}  // namespace vision
