#pragma once
// The FIFO reader: a worker polls every input FIFO of section "pipe" "inputs" without
// waiting and sends each non-empty read as (channel, text, read time); the front end's
// reader thread keeps the latest message per channel for read(), which never waits.

#include <chrono>
#include <functional>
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

// The path each input channel is read at, in the order of "inputs".
using InputPaths = std::vector<std::pair<std::string, std::string>>;

// The paths of the input channels of section "pipe": each entry's own. A channel whose entry
// holds no path is read at its path in `previous` when it has one there (a reset whose new
// entry is wrong keeps the channel, so the correction and the next reset word still come on
// it), else not at all; each such entry is told through `tell`, once. An "inputs" that is
// no map keeps every previous channel, and without any throws.
InputPaths input_paths(const json& pipe, const InputPaths& previous, const std::function<void(const std::string&)>& tell);

class FifoFeed : public WorkerFrontEnd {
 public:
  // A message: its text and the local date-time of its read.
  using Entry = std::pair<std::string, std::string>;
  struct ReadResult {
    bool ret = false;
    std::optional<Entry> entry;
  };

  // `previous`: the paths the reader before this one read (input_paths() of the one a reset
  // or a restart replaces).
  FifoFeed(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, json kwargs = json::object(),
           InputPaths previous = {});
  ~FifoFeed() override;
  FifoFeed& start();
  // (true, entry) once channel pipe_name has a message, (true, nothing) before; (false,
  // nothing) when the lookup itself fails. Never waits, never consumes.
  ReadResult read(const std::string& pipe_name);
  // The paths its worker reads, from start on (before start: the previous ones).
  InputPaths paths() const;

  json kwargs;  // extra arguments, kept and never read

 protected:
  void prepare_launch(platform::ipc::Launch& launch) override;
  // A message goes into the table; a line the worker tells about its channels goes into
  // this front end's log, at the level the worker gave it.
  void on_packet(const json& packet) override;
  // Takes the worker's lines before a message without counting them as the turn's packet:
  // a burst of lines never holds up the messages.
  void reader_turn() override;
  double reader_pause_seconds() override;

 private:
  // A worker's line, not a message: logged; false for anything else.
  bool log_line(const json& packet);

  std::mutex table_mutex_;
  std::map<std::string, Entry> pipes_data;
  const InputPaths previous_;
  mutable std::mutex paths_mutex_;
  InputPaths paths_;
};

class PipeInputProcess : public WorkerProcess {
 public:
  explicit PipeInputProcess(platform::ipc::Boot& boot);

  void _create_pipes();
  void _close_pipes();

  // Open FIFOs by channel, in the order of "inputs"; a channel refused at the start (not a
  // FIFO of our own, or one that cannot be made or opened, or an entry without a path and
  // no previous one) is not among them.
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
  // What the worker and its endpoints tell about the channels (refusals, renewals, entries
  // without a path, backlogs passed over): printed on the standard output, as the worker's
  // lines, and handed to the front end for the vision log.
  std::shared_ptr<spdlog::logger> make_channel_log();
  std::shared_ptr<spdlog::logger> channel_log_;
  InputPaths previous_;  // the paths of the reader before this one
  std::vector<std::pair<std::string, bool>> output_paths_;  // each with: seen there once
  std::chrono::steady_clock::time_point last_output_look_{};
};

}  // namespace vision
