#pragma once
// The opening every mode branch's pass starts with: the new-frame rule, and the "NOTLATEST"
// line with which a branch ends a pass whose frame is not new. Also the shape of a reply
// writer of the two calibration branches.

#include "vision/conf.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vision {

using CaptureTime = std::optional<std::chrono::system_clock::time_point>;
// Writes one reply message; false when it was dropped. An empty function: no reply channel.
using ReplyWriter = std::function<bool(const std::string&)>;

// The new-frame rule of the main loop for one key of force_process_with_latest_image: the
// boolean false counts every frame as new, the boolean true only a frame whose capture time
// differs from the previous one, any other value none. Throws when the key is missing.
bool counts_as_new_frame(const Conf& conf, const std::string& key, const CaptureTime& image_captured_timestamp,
                         const CaptureTime& previous_image_captured_timestamp);

// Logs "NOTLATEST: {previous}-{current}" at error level (capture times as local date-times
// with microseconds, "None" for none).
void log_not_latest(spdlog::logger& logger, const CaptureTime& previous_image_captured_timestamp,
                    const CaptureTime& image_captured_timestamp);

// The "NOTLATEST" lines of a run of passes that found no new frame, shortened: a camera that
// stalls repeats the same pair of capture times every pass, so the first line of a run is
// logged at once and the rest once, with its count, when a new frame ends the run.
class NotLatestRun {
 public:
  void log(spdlog::logger& logger, const CaptureTime& previous_image_captured_timestamp,
           const CaptureTime& image_captured_timestamp);
  // A new frame: ends the current run.
  void end(spdlog::logger& logger);

 private:
  std::string line_;
  std::int64_t repeats_ = 0;
};

// The opening of a mode branch's pass, by the new-frame rule with the branch's `key`. A new
// frame sets the stale-frame count to 0 (and ends the run of `run`, when given) and returns
// true. A frame that is not new runs `on_stale`, then logs the "NOTLATEST" line (through
// `run` when given, else every time) and returns false: the branch ends there.
bool open_branch_pass(const Conf& conf, const std::string& key, const CaptureTime& image_captured_timestamp,
                      const CaptureTime& previous_image_captured_timestamp, spdlog::logger& logger,
                      std::int64_t& force_process_with_latest_camera_image_retrieval_null_count,
                      NotLatestRun* run = nullptr, const std::function<void()>& on_stale = {});

}  // namespace vision
