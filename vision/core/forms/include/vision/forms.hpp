#pragma once
// Text forms and number rules shared by every vision module. Log lines, FIFO texts and
// file contents show values the way the cart's tools have always printed them
// (True/False/None, 90.0, [1, 2], (1, 2)), and integer conversions fail loudly instead of
// producing garbage.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vision {

using json = nlohmann::ordered_json;

// ---- errors -------------------------------------------------------------------------
// A text that is not an integer, or a real that cannot become one (NaN).
struct ValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// A real too large for the integer kind (including the infinities).
struct OverflowError : std::overflow_error {
  using std::overflow_error::overflow_error;
};
// Division or modulo by zero.
struct ZeroDivisionError : std::domain_error {
  using std::domain_error::domain_error;
};

// ---- text forms ---------------------------------------------------------------------
inline constexpr std::string_view kNone = "None";

std::string bool_text(bool b);                // "True" / "False"
std::string real_text(double v);              // shortest round-trip: 90.0, -0.0, 0.1, 1e-05, inf, nan
std::string quoted_text(std::string_view s);  // 'abc' with quotes escaped as the repr does

// repr of one value; overloads pick the form by type.
inline std::string repr(bool b) { return bool_text(b); }
inline std::string repr(int v) { return std::to_string(v); }
inline std::string repr(long v) { return std::to_string(v); }
inline std::string repr(long long v) { return std::to_string(v); }
inline std::string repr(unsigned v) { return std::to_string(v); }
inline std::string repr(unsigned long v) { return std::to_string(v); }
inline std::string repr(unsigned long long v) { return std::to_string(v); }
inline std::string repr(double v) { return real_text(v); }
inline std::string repr(float v) { return real_text(static_cast<double>(v)); }
inline std::string repr(const std::string& s) { return quoted_text(s); }
inline std::string repr(const char* s) { return quoted_text(s); }
inline std::string repr(std::string_view s) { return quoted_text(s); }
std::string repr(const json& j);  // dicts {'a': 1}, lists, None, True, reals, quoted strings

template <class T>
std::string repr(const std::optional<T>& v) {
  return v ? repr(*v) : std::string(kNone);
}

template <class T>
std::string repr(const std::vector<T>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    out += repr(v[i]);
  }
  return out + "]";
}

template <class A, class B>
std::string repr(const std::pair<A, B>& p) {
  return "(" + repr(p.first) + ", " + repr(p.second) + ")";
}

template <class... Ts>
std::string repr(const std::tuple<Ts...>& t) {
  std::string out = "(";
  std::size_t i = 0;
  std::apply([&](const auto&... x) { ((out += (i++ ? ", " : "") + repr(x)), ...); }, t);
  if (sizeof...(Ts) == 1) out += ",";
  return out + ")";
}

// Local date-time with microseconds: "2026-12-17 18:56:20.123456".
std::string datetime_text(std::chrono::system_clock::time_point t);
// The same moment formatted for folder names by strftime pattern (local time); "%f" is
// replaced by the six microsecond digits. The whole text, however long.
std::string datetime_text(std::chrono::system_clock::time_point t, std::string_view pattern);

// The kind of a value as error texts name it: NoneType, bool, int, float, str, list, dict.
std::string type_name(const json& j);

// The pieces of a text between each `sep`, empty ones kept: "a,,b" gives "a", "", "b", and
// an empty text one empty piece.
std::vector<std::string> split_at(std::string_view s, char sep);

// ---- truthiness ---------------------------------------------------------------------
// null, false, 0, 0.0, "", [] and {} are false; everything else is true.
bool truthy(const json& j);

// ---- number rules -------------------------------------------------------------------
// Strict integer text: surrounding white space, an optional sign, then decimal digits only.
std::int64_t parse_int(std::string_view text);
std::optional<std::int64_t> try_parse_int(std::string_view text);
// Real text as a float() call takes it (white space trimmed; inf and nan accepted).
double parse_real(std::string_view text);

// Truncation toward zero; NaN is a ValueError, infinities and out-of-range values an
// OverflowError.
std::int64_t trunc_int(double v);
int trunc_int32(double v);

// Division that fails on a zero divisor instead of giving an infinity.
double checked_div(double a, double b);
// Integer division and modulo rounding toward minus infinity (the sign of the divisor).
// A zero divisor is a ZeroDivisionError; the minimum value by -1 an OverflowError.
std::int64_t floor_div(std::int64_t a, std::int64_t b);
std::int64_t floor_mod(std::int64_t a, std::int64_t b);
double floor_fmod(double a, double b);
// Rounding half to even, as round() does for reals.
double round_half_even(double v);
double round_half_even(double v, int ndigits);

}  // namespace vision
