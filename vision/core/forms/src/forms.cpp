/*
 * Turns values into the text forms used in logs and files, and turns texts and reals into numbers
 * under strict rules. The json repr is the hub of the text side: it calls itself for nested lists
 * and maps and hands reals to real_text and strings to quoted_text, which the error messages
 * further down use as well. On the number side, input that has no valid result throws one of the
 * error types from the header instead of passing on a wrong number. No function keeps state
 * between calls.
 */
#include "vision/forms.hpp"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace vision {

std::string bool_text(bool b) { return b ? "True" : "False"; }

std::string real_text(double v) {
  // NaN and the infinities leave first, as they have no digits or exponent for the layout below.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";

  // Shortest round-trip digits and the decimal exponent, then laid out the way repr does:
  // positional between 1e-4 and 1e16, exponential outside.
  char buf[64];
  // Works on the absolute value; the sign is added later from signbit, so that -0.0 keeps its
  // minus.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const auto e_pos = sci.find('e');
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i)
    if (sci[i] != '.') digits += sci[i];
  const int exponent = std::stoi(sci.substr(e_pos + 1));
  // decpt is the number of digits in front of the decimal point, zero or negative when the value
  // is below 0.1 or has none there: 90.0 is "9e+01", so the digits are "9", the exponent 1 and
  // decpt 2.
  const int decpt = exponent + 1;
  const int n = static_cast<int>(digits.size());

  std::string out = std::signbit(v) ? "-" : "";
  // 1e-05 has decpt -4 and turns exponential, while 0.0001 with -3 stays positional; at the other
  // end 1e16 has decpt 17 and becomes "1e+16".
  if (decpt <= -4 || decpt > 16) {
    out += digits.substr(0, 1);
    if (n > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else if (decpt <= 0) {
    // For 0.001 decpt is -2, which gives "0." + "00" + "1".
    out += "0." + std::string(static_cast<std::size_t>(-decpt), '0') + digits;
  } else if (decpt < n) {
    // The point falls inside the digits: "125" with decpt 2 gives "12.5".
    out += digits.substr(0, static_cast<std::size_t>(decpt)) + "." +
           digits.substr(static_cast<std::size_t>(decpt));
  } else {
    // A whole number is filled up with zeros and keeps ".0", so it still reads as a real: "9" with
    // decpt 2 gives "90.0".
    out += digits + std::string(static_cast<std::size_t>(decpt - n), '0') + ".0";
  }
  return out;
}

std::vector<std::string> split_at(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto pos = s.find(sep, start);
    // Runs for the rest after the last separator too, so "a," gives "a" and an empty piece.
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

std::string quoted_text(std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  // Double quotes are used only when they save escaping: a text with just single quotes gets them,
  // one with both kinds gets single quotes and escapes the inner ones.
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  // As unsigned char, bytes from 0x80 up are not mistaken for control characters, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

std::string repr(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return std::string(kNone);
    case json::value_t::boolean: return bool_text(j.get<bool>());
    case json::value_t::number_integer: return std::to_string(j.get<std::int64_t>());
    // Kept apart from the signed case so that numbers above the signed 64-bit maximum print
    // correctly.
    case json::value_t::number_unsigned: return std::to_string(j.get<std::uint64_t>());
    case json::value_t::number_float: return real_text(j.get<double>());
    case json::value_t::string: return quoted_text(j.get_ref<const std::string&>());
    case json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& x : j) {
        if (!first) out += ", ";
        first = false;
        out += repr(x);
      }
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      // The ordered json type yields the keys in insertion order, and the text follows it.
      for (const auto& [k, x] : j.items()) {
        if (!first) out += ", ";
        first = false;
        out += quoted_text(k) + ": " + repr(x);
      }
      return out + "}";
    }
    default: return j.dump();
  }
}

static std::tm local_tm(std::chrono::system_clock::time_point t) {
  // The cast to seconds rounds toward zero, which is up for times before 1970. Half a second
  // before the epoch would become 0, so one second is taken off to give -1; micros_of then
  // supplies 500000 for the same moment.
  const std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(t) > t
          ? std::chrono::time_point_cast<std::chrono::seconds>(t) - std::chrono::seconds(1)
          : std::chrono::time_point_cast<std::chrono::seconds>(t));
  // localtime_r writes into this local struct, so threads formatting times at once share no result
  // buffer.
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return tm;
}

static long micros_of(std::chrono::system_clock::time_point t) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  // The remainder has the sign of the time, so it is negative before 1970: -500000 becomes 500000.
  long r = static_cast<long>(us % 1'000'000);
  return r < 0 ? r + 1'000'000 : r;
}

std::string datetime_text(std::chrono::system_clock::time_point t) {
  return datetime_text(t, "%Y-%m-%d %H:%M:%S.%f");
}

std::string datetime_text(std::chrono::system_clock::time_point t, std::string_view pattern) {
  std::string pat(pattern);
  const std::string micros = fmt::format("{:06d}", micros_of(t));
  // strftime has no standard "%f", so the digits go in beforehand; the search resumes behind the
  // inserted digits.
  for (std::size_t p = pat.find("%f"); p != std::string::npos; p = pat.find("%f", p + micros.size()))
    pat.replace(p, 2, micros);
  const std::tm tm = local_tm(t);
  // strftime gives 0 both for a text that does not fit and for an empty one: a long text
  // gets a larger buffer instead of coming back empty. No conversion writes more than a few
  // dozen bytes, so the bound is only there for a pattern whose result is really empty.
  std::string buf(256, '\0');
  for (;;) {
    const std::size_t n = std::strftime(buf.data(), buf.size(), pat.c_str(), &tm);
    // An empty pattern tries 256, 1024 and 4096 bytes, passes the bound of 1024 and comes back as
    // an empty text.
    if (n > 0 || buf.size() > 64 * (pat.size() + 16)) {
      buf.resize(n);
      return buf;
    }
    buf.resize(buf.size() * 4);
  }
}

std::string type_name(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return "NoneType";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "str";
    case json::value_t::array: return "list";
    case json::value_t::object: return "dict";
    case json::value_t::number_float: return "float";
    // Both integer kinds, signed and unsigned, are told as "int".
    default: return "int";
  }
}

bool truthy(const json& j) {
  switch (j.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    // -0.0 counts as zero and is false; NaN differs from zero and is true.
    case json::value_t::number_float: return j.get<double>() != 0.0;
    case json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !j.empty();
    default: return true;
  }
}

static std::string_view trim(std::string_view s) {
  // The cast is needed because isspace is undefined for negative char values.
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::int64_t> try_parse_int(std::string_view text) {
  std::string_view s = trim(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // from_chars would stop at the first other character and still report success, so "12a" has to
  // be refused here; this also catches a second sign or a space after the sign.
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  (void)p;
  // The negative side reaches one further: 2^63 is allowed with a minus but not without, which is
  // why the magnitude is read as unsigned.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (ec != std::errc{} || magnitude > limit) return std::nullopt;
  // The subtraction wraps in unsigned arithmetic, so even the magnitude 2^63 turns into the
  // minimum value without signed overflow.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::int64_t parse_int(std::string_view text) {
  if (auto v = try_parse_int(text)) return *v;
  throw ValueError("invalid literal for int() with base 10: " + quoted_text(text));
}

double parse_real(std::string_view text) {
  std::string s(trim(text));
  // strtod would take hexadecimal texts, and for an empty text the end check below would pass and
  // give 0.
  if (s.empty() || s.find_first_of("xX") != std::string::npos)
    throw ValueError("could not convert string to float: " + quoted_text(text));
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Anything left behind the number, as in "1.5m", makes the whole text invalid.
  if (end != s.c_str() + s.size())
    throw ValueError("could not convert string to float: " + quoted_text(text));
  return v;
}

std::int64_t trunc_int(double v) {
  // NaN must be caught first: it compares false with both range limits and would reach the cast.
  if (std::isnan(v)) throw ValueError("cannot convert float NaN to integer");
  if (std::isinf(v)) throw OverflowError("cannot convert float infinity to integer");
  const double t = std::trunc(v);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0)
    throw OverflowError("float " + real_text(v) + " out of integer range");
  return static_cast<std::int64_t>(t);
}

int trunc_int32(double v) {
  // Range is checked on the truncated 64-bit value, so 2147483647.9 still fits and gives
  // 2147483647.
  const std::int64_t t = trunc_int(v);
  if (t > std::numeric_limits<int>::max() || t < std::numeric_limits<int>::min())
    throw OverflowError("float " + real_text(v) + " out of integer range");
  return static_cast<int>(t);
}

double checked_div(double a, double b) {
  // The comparison holds for -0.0 as well.
  if (b == 0.0) throw ZeroDivisionError("float division by zero");
  return a / b;
}

// The one quotient of two 64-bit integers that does not fit (2^63): the hardware traps on it,
// for the remainder too.
static void check_int_division(std::int64_t a, std::int64_t b) {
  if (b == 0) throw ZeroDivisionError("integer division or modulo by zero");
  if (a == std::numeric_limits<std::int64_t>::min() && b == -1)
    throw OverflowError("integer division result too large for a 64-bit integer");
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  check_int_division(a, b);
  std::int64_t q = a / b;
  // The built-in quotient is cut toward zero; with a remainder and differing signs that is one too
  // high: -7 / 2 gives -3, corrected to -4.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
  check_int_division(a, b);
  std::int64_t r = a % b;
  // Matches floor_div: -7 % 2 leaves -1, and adding 2 gives 1, so -4 * 2 + 1 is -7 again.
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

double floor_fmod(double a, double b) {
  if (b == 0.0) throw ZeroDivisionError("float modulo");
  double r = std::fmod(a, b);
  if (r != 0.0) {
    // fmod keeps the sign of a: -90 by 360 leaves -90 and becomes 270.
    if ((r < 0) != (b < 0)) r += b;
  } else {
    // A zero remainder takes the divisor's sign, so -360 by 360 gives 0.0 and not -0.0.
    r = std::copysign(0.0, b);
  }
  return r;
}

// nearbyint follows the current rounding mode, which is half to even by default: 2.5 gives 2 and
// 3.5 gives 4.
double round_half_even(double v) { return std::nearbyint(v); }

double round_half_even(double v, int ndigits) {
  if (!std::isfinite(v)) return v;
  if (ndigits < 0) {
    // Negative digits round in front of the point: 250 with -2 is 2.5 hundreds, which rounds to 2
    // and gives 200.
    const double scale = std::pow(10.0, -ndigits);
    return std::nearbyint(v / scale) * scale;
  }
  // printf rounds the exact binary value, ties to even, as round(x, n) does.
  char buf[512];
  // 2.675 to two digits gives 2.67, because the stored binary value lies just below the tie.
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, v);
  return std::strtod(buf, nullptr);
}

}  // namespace vision
