/*
 * Opens a mode branch's pass by telling new frames from stale ones. open_branch_pass asks
 * counts_as_new_frame, then either takes the stale path and returns false, or ends the stale run,
 * resets the caller's count and returns true. NotLatestRun compares finished log lines rather than
 * capture times, so both logging routes share one line builder.
 */
#include "vision/calibration_pass.hpp"

#include "vision/conf_lookup.hpp"

namespace vision {
namespace {

std::string time_text(const CaptureTime& t) { return t ? datetime_text(*t) : std::string(kNone); }

std::string not_latest_line(const CaptureTime& previous, const CaptureTime& current) {
  return fmt::format("NOTLATEST: {}-{}", time_text(previous), time_text(current));
}

}  // namespace

bool counts_as_new_frame(const Conf& conf, const std::string& k, const CaptureTime& image_captured_timestamp,
                         const CaptureTime& previous_image_captured_timestamp) {
  const json& v = key(*section(conf, "force_process_with_latest_image"), k);
  // Checked before get<bool>, which throws on other types. A number 1 or a string "true" therefore
  // makes no frame new.
  if (!v.is_boolean()) return false;
  if (!v.get<bool>()) return true;
  // Two absent times compare equal, so the frame is not new; an absent time differs from any
  // present one.
  return image_captured_timestamp != previous_image_captured_timestamp;
}

void log_not_latest(spdlog::logger& logger, const CaptureTime& previous_image_captured_timestamp,
                    const CaptureTime& image_captured_timestamp) {
  logger.error("{}", not_latest_line(previous_image_captured_timestamp, image_captured_timestamp));
}

void NotLatestRun::log(spdlog::logger& logger, const CaptureTime& previous_image_captured_timestamp,
                       const CaptureTime& image_captured_timestamp) {
  const std::string line = not_latest_line(previous_image_captured_timestamp, image_captured_timestamp);
  if (line == line_) {
    ++repeats_;
    return;
  }
  // Summarises the previous run before the new pair's first line and restarts the count at 0.
  end(logger);
  logger.error("{}", line);
  line_ = line;
}

void NotLatestRun::end(spdlog::logger& logger) {
  // The first line was not counted as a repeat: three equal passes leave repeats_ at 2 and report
  // 3.
  if (repeats_ > 0) logger.error("{} ({} times in a row)", line_, repeats_ + 1);
  line_.clear();
  repeats_ = 0;
}

bool open_branch_pass(const Conf& conf, const std::string& key, const CaptureTime& image_captured_timestamp,
                      const CaptureTime& previous_image_captured_timestamp, spdlog::logger& logger,
                      std::int64_t& force_process_with_latest_camera_image_retrieval_null_count, NotLatestRun* run,
                      const std::function<void()>& on_stale) {
  if (!counts_as_new_frame(conf, key, image_captured_timestamp, previous_image_captured_timestamp)) {
    if (on_stale) on_stale();
    if (run)
      run->log(logger, previous_image_captured_timestamp, image_captured_timestamp);
    else
      log_not_latest(logger, previous_image_captured_timestamp, image_captured_timestamp);
    return false;
  }
  if (run) run->end(logger);
  force_process_with_latest_camera_image_retrieval_null_count = 0;
  return true;
}

}  // namespace vision
