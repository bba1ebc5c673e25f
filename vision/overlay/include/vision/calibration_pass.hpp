#pragma once
// What the main loop's two calibration branches share: the new-frame rule, the
// "NOTLATEST" line and the shape of a reply writer.

#include "vision/conf.hpp"

#include <spdlog/logger.h>

#include <chrono>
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

}  // namespace vision
