// Level and stream texts of the "logging" section.

#include "internal.hpp"
#include "vision/logging.hpp"

#include <cctype>
#include <climits>
#include <utility>

namespace vision::logging {

namespace {

// Names are compared exactly, so "info" in lower case is not found.
constexpr std::pair<const char*, int> kNames[] = {
    {"NOTSET", 0}, {"DEBUG", 10}, {"INFO", 20}, {"WARNING", 30}, {"ERROR", 40}, {"CRITICAL", 50},
};

// A decimal integer with an optional sign and nothing else; nothing when the text is not
// one or does not fit an int.
std::optional<int> decimal(const std::string& t) {
  std::size_t i = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? 1 : 0;
  // Catches both the empty text and a lone sign.
  if (i == t.size()) return std::nullopt;
  long long v = 0;
  for (std::size_t k = i; k < t.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
    v = v * 10 + (t[k] - '0');
    // Stopping here keeps v from overflowing however many digits follow. The limit is one above
    // INT_MAX, so that 2147483648 survives until the sign is applied and can become INT_MIN.
    if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  if (t[0] == '-') v = -v;
  if (v < INT_MIN || v > INT_MAX) return std::nullopt;
  return static_cast<int>(v);
}

}  // namespace

int level_number(const json& level) {
  // A JSON boolean is not an integer, so true ends in the error below instead of counting as 1.
  if (level.is_number_integer()) {
    // Unsigned values above the int range land here as well.
    if (level.is_number_unsigned() && level.get<std::uint64_t>() > static_cast<std::uint64_t>(INT_MAX))
      throw ValueError("Level out of range: " + repr(level));
    // The unsigned check above has already refused values that would wrap to negative in this
    // conversion.
    const auto v = level.get<std::int64_t>();
    if (v < INT_MIN || v > INT_MAX) throw ValueError("Level out of range: " + repr(level));
    return static_cast<int>(v);
  }
  if (!level.is_string()) throw ValueError("Level not an integer or a valid string: " + repr(level));
  const std::string& text = level.get_ref<const std::string&>();
  // Cuts the eight characters of "logging.", so "logging.INFO" is looked up as "INFO".
  const std::string bare = text.rfind("logging.", 0) == 0 ? text.substr(8) : text;
  for (const auto& [name, number] : kNames)
    if (bare == name) return number;
  // Equal sizes mean no prefix was cut: "20" is read as a number, while "logging.20" is refused.
  if (bare.size() == text.size())
    if (auto v = decimal(text)) return *v;
  throw ValueError("Unknown level: " + quoted_text(text));
}

// Picks the lowest spdlog level whose record number reaches the given one. 25 gives warn: info
// records count as 20 and must stop, warnings count as 30 and must pass.
spdlog::level::level_enum spdlog_level(int number) {
  using L = spdlog::level::level_enum;
  if (number <= record_number(L::trace)) return L::trace;
  if (number <= 10) return L::debug;
  if (number <= 20) return L::info;
  if (number <= 30) return L::warn;
  if (number <= 40) return L::err;
  if (number <= 50) return L::critical;
  return L::off;
}

int record_number(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return 5;
    case spdlog::level::debug: return 10;
    case spdlog::level::info: return 20;
    case spdlog::level::warn: return 30;
    case spdlog::level::err: return 40;
    case spdlog::level::critical: return 50;
    // The largest int puts off above any threshold that level_number can return.
    default: return INT_MAX;
  }
}

std::string level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    // Trace has no name of its own and comes out as "Level 5".
    default: return "Level " + std::to_string(record_number(level));
  }
}

Stream stream_of(const json& text) {
  if (!text.is_string()) throw ValueError("Stream not a valid string: " + repr(text));
  const std::string& t = text.get_ref<const std::string&>();
  if (t == "stdout" || t == "sys.stdout") return Stream::out;
  if (t == "stderr" || t == "sys.stderr") return Stream::err;
  throw ValueError("Unknown stream: " + quoted_text(t) + " (stdout or stderr)");
}

}  // namespace vision::logging
