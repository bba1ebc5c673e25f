#pragma once
// The inertial bias file: one compact JSON object whose members "pitch", "roll", "accX",
// "accY", "accZ", "gyroX", "gyroY", "gyroZ" hold real numbers. Other members stay where
// they are through every rewrite; each rewrite goes to a temporary file beside it, is
// synced and renamed over it, so a crash never leaves half a file.

#include <spdlog/logger.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rollhub {

inline constexpr std::array<std::string_view, 8> kImuBiasKeys = {
    "pitch", "roll", "accX", "accY", "accZ", "gyroX", "gyroY", "gyroZ"};

struct ImuBiasRead {
  bool parsed = false;                           // the file was read and parsed
  std::array<std::optional<double>, 8> values;   // by kImuBiasKeys; nothing when missing
  bool complete() const;
};

// Reads the file. Logs debug "open imu bias json:{}" once parsed, and per present real member
// info "imu bias <key> :{}". A missing or unparsable file logs nothing.
ImuBiasRead read_imu_bias_file(const std::string& path, spdlog::logger& logger);

// Stores one member: creates the file, resets an unparsable one, replaces the member
// (whatever kind of value it held) or appends it. Returns false when the rewrite failed.
bool modify_imu_bias_file(const std::string& path, std::string_view key, double value,
                          spdlog::logger& logger);

}  // namespace rollhub
