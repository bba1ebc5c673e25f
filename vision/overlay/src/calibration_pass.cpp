/*
 * Stateless helpers that judge and log a frame by two capture times, so the caller must carry the
 * previous time forward itself.
 */
#include "vision/calibration_pass.hpp"

#include <stdexcept>

namespace vision {
namespace {

std::string time_text(const CaptureTime& t) { return t ? datetime_text(*t) : std::string(kNone); }

}  // namespace

bool counts_as_new_frame(const Conf& conf, const std::string& key, const CaptureTime& image_captured_timestamp,
                         const CaptureTime& previous_image_captured_timestamp) {
  const auto rule = conf.get("force_process_with_latest_image");
  if (!rule || !rule->is_object()) throw std::out_of_range("'force_process_with_latest_image'");
  auto it = rule->find(key);
  if (it == rule->end()) throw std::out_of_range("'" + key + "'");
  // Tested before get<bool>, which throws on other types; a 1 or "true" therefore yields false.
  if (!it->is_boolean()) return false;
  if (!it->get<bool>()) return true;
  // Inequality, not order: an earlier time also counts as new, two empty times do not, and empty
  // against set does.
  return image_captured_timestamp != previous_image_captured_timestamp;
}

void log_not_latest(spdlog::logger& logger, const CaptureTime& previous_image_captured_timestamp,
                    const CaptureTime& image_captured_timestamp) {
  logger.error("NOTLATEST: {}-{}", time_text(previous_image_captured_timestamp), time_text(image_captured_timestamp));
}

}  // namespace vision
