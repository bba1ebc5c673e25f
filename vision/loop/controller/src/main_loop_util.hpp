#pragma once
// Helpers shared by the main loop's sources.

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "controller_util.hpp"

namespace vision::loop {

// Only the boolean true itself switches these settings on (1 or "true" leave them off).
inline bool exactly_true(const json& v) { return v.is_boolean() && v.get<bool>(); }

template <class Rep, class Period>
double seconds(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double>(d).count();
}

// A capture time as the log lines show it; "None" for nothing.
inline std::string stamp_text(const std::optional<std::chrono::system_clock::time_point>& t) {
  return t ? datetime_text(*t) : std::string(kNone);
}

// A [width, height] list as a pair of integers.
inline std::pair<int, int> int_pair(const json& v) {
  if (!v.is_array() || v.size() < 2) throw ValueError(fmt::format("not enough values to unpack: {}", repr(v)));
  return {v.at(0).get<int>(), v.at(1).get<int>()};
}

// The active camera entry ("camera" section, entry named by its "index").
inline const json& camera_entry(const json& camera) { return indexed_entry(camera, "camera"); }

// The records folder name as the set-up wrote it into "settings".
inline std::string records_subfolder_text(const Conf& conf) {
  return str_text(key(*section(conf, "settings"), "records_subfolder"));
}

}  // namespace vision::loop
