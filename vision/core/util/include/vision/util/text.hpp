#pragma once
// Hexadecimal text, flags, named constants, caller position, nested look-ups and the
// stdout line printer.

#include "vision/forms.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vision::util {

// The error str2bool raises for a text that names no truth value.
struct ArgumentTypeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A list position out of range in a key-path look-up.
struct IndexError : std::out_of_range {
  using std::out_of_range::out_of_range;
};
// A step that the value cannot take (into a number, a text, or a list by name).
struct LookupTypeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Each byte as two lower-case hex digits (more when it is 256 or above); empty is an error.
std::string str2Hex(const std::vector<std::int64_t>& s);
// Hex of the value, two's complement in byte_count bytes when negative, left-padded with 0
// to 2 * byte_count digits (never cut).
std::string int2hex(std::int64_t int_value, int byte_count = 2);
// The two hex texts read as integers, combined by exclusive or.
std::uint64_t strxor(std::string_view a, std::string_view b);
// Exclusive or of all complete bytes written in the hex text, as two hex digits.
std::string checksum(std::string_view strHex);
// The words of a text cut at every run of white space (no empty word at either end).
std::vector<std::string> split_blanks(const std::string& s);
// Whole pieces of chunk_size characters; a shorter remainder is dropped.
std::vector<std::string> split(std::string_view s, std::int64_t chunk_size);
// The two hex texts combined by OR, padded to the longer text's length; also printed.
std::string hexor(std::string_view a, std::string_view b);

// yes/true/t/y/1 and no/false/f/n/0 after lower-casing; anything else throws
// ArgumentTypeError("Boolean value expected.").
bool str2bool(bool v);
bool str2bool(std::string_view v);
bool str2bool(const char* v);
bool str2bool(const json& v);

// A type built from names and values (the enum(**enums) helper): read a member by name.
class Enum {
 public:
  Enum(std::initializer_list<std::pair<std::string, json>> members);
  explicit Enum(std::vector<std::pair<std::string, json>> members);
  static constexpr std::string_view name() { return "Enum"; }
  const json& operator[](std::string_view member) const;  // throws for an unknown member
  bool contains(std::string_view member) const;
  const std::vector<std::pair<std::string, json>>& members() const { return members_; }

 private:
  std::vector<std::pair<std::string, json>> members_;
};
Enum make_enum(std::initializer_list<std::pair<std::string, json>> members);

// The line and source file of the calling code.
std::uint_least32_t caller_line(std::source_location caller = std::source_location::current());
std::string caller_file(std::source_location caller = std::source_location::current());

// Steps through maps by name and lists by position; nothing when a map lacks a key; any
// other failed step (a position out of range, a step into a scalar or a list by name) throws.
// Keys held in a configuration list go in as that list: key_path.get<std::vector<json>>().
std::optional<json> get_value_from_json_keypath(const json& json_object,
                                                const std::vector<json>& key_path);
template <class... Keys>
std::optional<json> get_value_from_json_keypath(const json& json_object, const Keys&... keys) {
  return get_value_from_json_keypath(json_object, std::vector<json>{json(keys)...});
}

// The text form of a value as the original prints it: texts unquoted, everything else repr.
std::string str_of(const json& v);

// ---- log_print ------------------------------------------------------------------------
// A printf-style format (%s %r %d %i %f %e %g %x %o %c and %%, with flags, width and
// precision) filled from values as the cart's scripts print them. Too few or too many values,
// or a value of the wrong kind for its conversion, throw std::invalid_argument.
std::string percent_format(std::string_view format, const std::vector<json>& params);

// The format of one log_print call together with where it was called from.
struct LogFormat {
  std::string_view text;
  std::optional<std::source_location> caller;
  template <class S>
  LogFormat(const S& s, std::source_location loc = std::source_location::current())
    requires std::is_convertible_v<const S&, std::string_view>
      : text(s), caller(loc) {}
  // A format without a known caller: the line gets the short form.
  static LogFormat without_caller(std::string_view text) {
    LogFormat f(text);
    f.caller.reset();
    return f;
  }
};

// "<file>:<line> <date-time> - " + strFmt filled with params, or "<date-time> - " + ...
// without a caller. Throws (and writes nothing) when the format does not fit the values.
std::string log_print_line(const LogFormat& strFmt, std::chrono::system_clock::time_point now,
                           const std::vector<json>& params);
void log_print_values(const LogFormat& strFmt, const std::vector<json>& params);
template <class... Params>
void log_print(LogFormat strFmt, const Params&... params) {
  log_print_values(strFmt, std::vector<json>{json(params)...});
}

// Local date-time as "YYYY-MM-DD HH:MM:SS.ffffff", without the fraction when it is zero.
std::string datetime_str(std::chrono::system_clock::time_point t);

}  // namespace vision::util
