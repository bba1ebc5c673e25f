/*
 * Converts between numbers, hexadecimal text and plain text, and formats log lines with Python's %
 * rules. The hexadecimal functions read their input through hex_digits, which yields a normal form
 * without prefix or leading zeros; each caller then restores the width it needs. In the second
 * half, log_print_line puts a place and time prefix before the caller's format and hands both to
 * percent_format. That function parses each specifier into a FormatSpecifier and passes it with
 * the next parameter to the formatter for its type. Apart from the members held by Enum, no state
 * is kept between calls.
 */
#include "vision/util/text.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace vision::util {

namespace {

// The cast matters: the <cctype> functions are undefined for negative char values.
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

std::string strip(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A base-16 integer text as int(text, 16) reads it (blanks around it, an optional 0x prefix,
// single underscores between digits), as lower-case digits without leading zeros.
// Negative texts are refused: the exclusive or and the or are meant for byte texts.
std::string hex_digits(std::string_view text) {
  const std::string s = strip(text);
  const auto fail = [&] {
    return ValueError("invalid literal for int() with base 16: " + quoted_text(text));
  };
  std::size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  // An underscore may follow the prefix directly, as in "0x_1f". A prefix with no digits after it
  // fails at the end, because digits is still empty.
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    i += 2;
    if (i < s.size() && s[i] == '_') ++i;
  }
  std::string digits;
  bool last_underscore = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // An underscore needs a digit before it and, by the test after the loop, one behind it:
      // "1_f" is read as "1f", while "_1", "1__f" and "1_" are refused.
      if (last_underscore || digits.empty()) throw fail();
      last_underscore = true;
      continue;
    }
    if (!is_hex_digit(c)) throw fail();
    digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    last_underscore = false;
  }
  if (digits.empty() || last_underscore) throw fail();
  // A text of zeros only keeps one digit, so the result is never empty.
  const std::size_t nz = digits.find_first_not_of('0');
  return nz == std::string::npos ? std::string("0") : digits.substr(nz);
}

std::uint64_t hex_value(std::string_view text) {
  const std::string d = hex_digits(text);
  // Leading zeros are already gone, so more than 16 digits really means more than 64 bits, and
  // stoull cannot overflow.
  if (d.size() > 16) throw OverflowError("hexadecimal value " + quoted_text(text) + " exceeds 64 bits");
  return std::stoull(d, nullptr, 16);
}

std::string hex_text(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Expects a digit from hex_digits, hence lower case: 'c' gives 12.
int hex_value_of(char c) {
  return std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : c - 'a' + 10;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Each value gets at least two digits, so {10, 255} becomes "0aff". Values above 255 are not
// refused and take more digits: 300 adds "12c". An empty list and negative values throw.
std::string str2Hex(const std::vector<std::int64_t>& s) {
  if (s.empty()) throw std::invalid_argument("reduce() of empty iterable with no initial value");
  std::string out;
  for (std::int64_t b : s) {
    if (b < 0) throw ValueError("byte value " + std::to_string(b) + " is negative");
    std::string h = hex_text(static_cast<std::uint64_t>(b));
    if (h.size() == 1) h = "0" + h;
    out += h;
  }
  return out;
}

// A negative value is written as its two's complement in byte_count bytes: -1 in 2 bytes gives
// "ffff". The byte count is a minimum width for other values, not a limit: 5 in 2 bytes gives
// "0005", but 300 in 1 byte stays "12c".
std::string int2hex(std::int64_t int_value, int byte_count) {
  std::string h;
  if (int_value >= 0) {
    h = hex_text(static_cast<std::uint64_t>(int_value));
  } else {
    if (byte_count < 0)
      throw std::invalid_argument("a negative value needs a byte count of 0 or more");
    if (byte_count == 0) {
      h = "0";  // anything modulo 1
    } else if (byte_count >= 8) {
      // 2^(8n) + v: the 64-bit two's complement, extended with f digits.
      h = std::string(static_cast<std::size_t>(2 * (byte_count - 8)), 'f') +
          hex_text(static_cast<std::uint64_t>(int_value));
    } else {
      // Here byte_count is 1 to 7, so the shift is at most 56 and the modulus still fits a signed
      // 64-bit integer.
      const std::uint64_t modulus = std::uint64_t{1} << (8 * byte_count);
      const std::uint64_t m = static_cast<std::uint64_t>(floor_mod(int_value, static_cast<std::int64_t>(modulus)));
      h = hex_text(m);
    }
  }
  const std::size_t width = byte_count > 0 ? static_cast<std::size_t>(2 * byte_count) : 0;
  if (h.size() < width) h = std::string(width - h.size(), '0') + h;
  return h;
}

std::uint64_t strxor(std::string_view a, std::string_view b) { return hex_value(a) ^ hex_value(b); }

// Runs of blanks count as one separator, and blanks at either end produce no empty pieces.
std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    const std::size_t b = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > b) out.push_back(s.substr(b, i - b));
  }
  return out;
}

// Only full chunks are returned: "abcde" in chunks of 2 gives "ab" and "cd", and the "e" is
// dropped. A chunk size of 0 or less gives an empty list, which also keeps the loop from standing
// still.
std::vector<std::string> split(std::string_view s, std::int64_t chunk_size) {
  std::vector<std::string> out;
  if (chunk_size <= 0) return out;
  const auto n = static_cast<std::size_t>(chunk_size);
  for (std::size_t i = 0; i + n <= s.size(); i += n) out.emplace_back(s.substr(i, n));
  return out;
}

// The exclusive or of the two-digit pieces: "0a0f10" runs through a and 5 to "15". An odd last
// digit is left out by split, and an empty text gives "00".
std::string checksum(std::string_view strHex) {
  std::string r = "00";
  for (const auto& piece : split(strHex, 2)) r = hex_text(strxor(r, piece));
  if (r.size() == 1) r = "0" + r;
  return r;
}

// Combines the two values with a bitwise or, digit by digit from the right, so their length is not
// bound to 64 bits. "0f" and "f0" give "ff".
std::string hexor(std::string_view a, std::string_view b) {
  // The width comes from the texts as given, so prefixes and blanks count too: "0x01" and "2" give
  // "0003".
  const std::size_t max_byteslength = std::max(a.size(), b.size());
  const std::string da = hex_digits(a), db = hex_digits(b);
  const std::size_t n = std::max(da.size(), db.size());
  std::string t(n, '0');
  for (std::size_t k = 0; k < n; ++k) {
    const int x = k < da.size() ? hex_value_of(da[da.size() - 1 - k]) : 0;
    const int y = k < db.size() ? hex_value_of(db[db.size() - 1 - k]) : 0;
    t[n - 1 - k] = "0123456789abcdef"[x | y];
  }
  const std::size_t nz = t.find_first_not_of('0');
  t = nz == std::string::npos ? std::string("0") : t.substr(nz);
  if (t.size() < max_byteslength) t = std::string(max_byteslength - t.size(), '0') + t;
  // The result also goes to standard output, not only to the caller.
  std::cout << t << std::endl;
  return t;
}

bool str2bool(bool v) { return v; }

// Case is ignored but blanks are not removed, so " yes" is refused.
bool str2bool(std::string_view v) {
  const std::string s = lower(v);
  if (s == "yes" || s == "true" || s == "t" || s == "y" || s == "1") return true;
  if (s == "no" || s == "false" || s == "f" || s == "n" || s == "0") return false;
  throw ArgumentTypeError("Boolean value expected.");
}

// Without this overload a string literal would go to the bool version, since pointer to bool is a
// built-in conversion and preferred to building a string_view. The pointer must not be null.
bool str2bool(const char* v) { return str2bool(std::string_view(v)); }

bool str2bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) return str2bool(std::string_view(v.get_ref<const std::string&>()));
  throw LookupTypeError("'" + std::string(v.type_name()) + "' object has no attribute 'lower'");
}

// Members stay in the order given and repeated names are all kept; the lookup decides which one
// counts.
Enum::Enum(std::initializer_list<std::pair<std::string, json>> members) : members_(members) {}
Enum::Enum(std::vector<std::pair<std::string, json>> members) : members_(std::move(members)) {}

bool Enum::contains(std::string_view member) const {
  return std::any_of(members_.begin(), members_.end(),
                     [&](const auto& m) { return m.first == member; });
}

const json& Enum::operator[](std::string_view member) const {
  // A later definition of the same name wins, as keyword arguments do.
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->first == member) return it->second;
  throw std::out_of_range("type object 'Enum' has no attribute " + quoted_text(member));
}

Enum make_enum(std::initializer_list<std::pair<std::string, json>> members) { return Enum(members); }

std::uint_least32_t caller_line(std::source_location caller) { return caller.line(); }
std::string caller_file(std::source_location caller) { return caller.file_name(); }

// The two kinds of failure differ: in an object a missing key or one that is no text gives
// nullopt, while a wrong index type, an index out of range or a step into a plain value throws. An
// empty path returns the whole value.
std::optional<json> get_value_from_json_keypath(const json& json_object,
                                                const std::vector<json>& key_path) {
  const json* cur = &json_object;
  // Declared outside the loop because cur may point to it in later rounds and at the return.
  json text_piece;  // a character taken out of a text
  for (const json& key : key_path) {
    if (cur->is_object()) {
      if (!key.is_string()) return std::nullopt;
      const auto it = cur->find(key.get_ref<const std::string&>());
      if (it == cur->end()) return std::nullopt;
      cur = &*it;
    } else if (cur->is_array() || cur->is_string()) {
      if (!key.is_number_integer())
        throw LookupTypeError(std::string(cur->is_array() ? "list" : "string") +
                              " indices must be integers or slices, not " + key.type_name());
      const auto size = static_cast<std::int64_t>(cur->is_array() ? cur->size()
                                                                  : cur->get_ref<const std::string&>().size());
      std::int64_t i = key.get<std::int64_t>();
      // Negative indices count from the end: with size 3, -1 becomes 2, while -4 becomes -1 and is
      // refused.
      if (i < 0) i += size;
      if (i < 0 || i >= size)
        throw IndexError(std::string(cur->is_array() ? "list" : "string") + " index out of range");
      if (cur->is_array()) {
        cur = &(*cur)[static_cast<std::size_t>(i)];
      } else {
        // Takes one byte, so a character of several UTF-8 bytes is not kept whole. The temporary
        // is built before the assignment, which matters when cur already points to text_piece.
        text_piece = std::string(1, cur->get_ref<const std::string&>()[static_cast<std::size_t>(i)]);
        cur = &text_piece;
      }
    } else {
      throw LookupTypeError("'" + std::string(cur->type_name()) + "' object is not subscriptable");
    }
  }
  return *cur;
}

// ---- log_print -----------------------------------------------------------------------

std::string str_of(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  return repr(v);
}

namespace {

struct FormatSpecifier {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  int width = 0;
  // -1 means that no precision was given, which differs from an explicit 0: "%.0s" cuts a text to
  // nothing.
  int precision = -1;
};

// Zeros go between the sign or prefix and the digits, while blanks go outside: -42 with width 5
// gives "-0042" or "  -42". Left alignment wins over zeros, and text is never filled with zeros.
// Widths count bytes.
std::string pad(std::string body, const FormatSpecifier& sp, std::string_view sign_and_prefix = {},
                bool numeric = false) {
  const std::size_t len = body.size() + sign_and_prefix.size();
  const std::size_t w = sp.width > 0 ? static_cast<std::size_t>(sp.width) : 0;
  if (len >= w) return std::string(sign_and_prefix) + body;
  const std::size_t fill = w - len;
  if (sp.left) return std::string(sign_and_prefix) + body + std::string(fill, ' ');
  if (sp.zero && numeric) return std::string(sign_and_prefix) + std::string(fill, '0') + body;
  return std::string(fill, ' ') + std::string(sign_and_prefix) + body;
}

std::string format_int(const json& v, char conv, const FormatSpecifier& sp) {
  std::int64_t i = 0;
  if (v.is_boolean()) {
    i = v.get<bool>() ? 1 : 0;
  } else if (v.is_number_integer()) {
    i = v.get<std::int64_t>();
  } else if (v.is_number_float() && (conv == 'd' || conv == 'i' || conv == 'u')) {
    i = trunc_int(v.get<double>());
  } else {
    const bool decimal = conv == 'd' || conv == 'i' || conv == 'u';
    throw std::invalid_argument(std::string("%") + conv + " format: " +
                                (decimal ? "a real number" : "an integer") + " is required, not " +
                                type_name(v));
  }
  const bool neg = i < 0;
  // Negating in unsigned arithmetic also works for the smallest int64 value, whose positive
  // counterpart does not fit the signed type.
  const std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
  char buf[32];
  const char* f = conv == 'x' ? "%llx" : conv == 'X' ? "%llX" : conv == 'o' ? "%llo" : "%llu";
  std::snprintf(buf, sizeof buf, f, static_cast<unsigned long long>(mag));
  std::string digits = buf;
  // The precision is a minimum number of digits, put on before the sign: 7 with "%+.3d" gives
  // "+007".
  if (sp.precision > 0 && digits.size() < static_cast<std::size_t>(sp.precision))
    digits = std::string(static_cast<std::size_t>(sp.precision) - digits.size(), '0') + digits;
  std::string prefix = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  if (sp.alt) prefix += conv == 'x' ? "0x" : conv == 'X' ? "0X" : conv == 'o' ? "0o" : "";
  return pad(digits, sp, prefix, true);
}

// Rebuilds the specifier for snprintf, which then does the padding itself, so pad is not used
// here. Without a precision, 6 is written out.
std::string format_real(const json& v, char conv, const FormatSpecifier& sp) {
  if (!v.is_number() && !v.is_boolean())
    throw std::invalid_argument("must be real number, not " + type_name(v));
  const double d = v.is_boolean() ? (v.get<bool>() ? 1.0 : 0.0) : v.get<double>();
  std::string f = "%";
  if (sp.left) f += '-';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.alt) f += '#';
  if (sp.zero) f += '0';
  if (sp.width > 0) f += std::to_string(sp.width);
  f += '.' + std::to_string(sp.precision < 0 ? 6 : sp.precision);
  f += conv;
  // The first call only measures the length. The second gets one byte more, for the end mark that
  // std::string already reserves.
  const int n = std::snprintf(nullptr, 0, f.c_str(), d);
  std::string out(static_cast<std::size_t>(n), '\0');
  std::snprintf(out.data(), out.size() + 1, f.c_str(), d);
  return out;
}

std::string format_char(const json& v, const FormatSpecifier& sp) {
  // A text has to be exactly one byte long here; other characters can be given by their code
  // point.
  if (v.is_string() && v.get_ref<const std::string&>().size() == 1) return pad(v.get<std::string>(), sp);
  if (v.is_number_integer()) {
    const std::int64_t c = v.get<std::int64_t>();
    if (c < 0 || c > 0x10FFFF) throw std::invalid_argument("%c arg not in range(0x110000)");
    std::string s;  // UTF-8 of the code point
    // The branches give 1 to 4 bytes, with six bits in each byte after the first: 0xE9 becomes C3
    // A9.
    const auto u = static_cast<std::uint32_t>(c);
    if (u < 0x80) s += static_cast<char>(u);
    else if (u < 0x800) { s += static_cast<char>(0xC0 | (u >> 6)); s += static_cast<char>(0x80 | (u & 0x3F)); }
    else if (u < 0x10000) { s += static_cast<char>(0xE0 | (u >> 12)); s += static_cast<char>(0x80 | ((u >> 6) & 0x3F)); s += static_cast<char>(0x80 | (u & 0x3F)); }
    else { s += static_cast<char>(0xF0 | (u >> 18)); s += static_cast<char>(0x80 | ((u >> 12) & 0x3F)); s += static_cast<char>(0x80 | ((u >> 6) & 0x3F)); s += static_cast<char>(0x80 | (u & 0x3F)); }
    return pad(s, sp);
  }
  throw std::invalid_argument("%c requires int or char");
}

}  // namespace

std::string percent_format(std::string_view format, const std::vector<json>& params) {
  std::string out;
  std::size_t next = 0;
  // Parameters are used strictly from left to right, and a star takes its number before the value:
  // "%-*.*f" with 8, 2 and 3.14159 gives "3.14" and four blanks.
  const auto take = [&]() -> const json& {
    if (next >= params.size()) throw std::invalid_argument("not enough arguments for format string");
    return params[next++];
  };
  for (std::size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) throw std::invalid_argument("incomplete format");
    FormatSpecifier sp;
    for (; i < format.size(); ++i) {
      const char f = format[i];
      if (f == '-') sp.left = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.alt = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    if (i < format.size() && format[i] == '*') {
      const json& w = take();
      if (!w.is_number_integer()) throw std::invalid_argument("* wants int");
      sp.width = static_cast<int>(w.get<std::int64_t>());
      // A negative width from a star means left alignment with the positive width.
      if (sp.width < 0) { sp.left = true; sp.width = -sp.width; }
      ++i;
    } else {
      for (; i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])); ++i)
        sp.width = sp.width * 10 + (format[i] - '0');
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.precision = 0;
      if (i < format.size() && format[i] == '*') {
        const json& p = take();
        if (!p.is_number_integer()) throw std::invalid_argument("* wants int");
        sp.precision = static_cast<int>(std::max<std::int64_t>(0, p.get<std::int64_t>()));
        ++i;
      } else {
        for (; i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])); ++i)
          sp.precision = sp.precision * 10 + (format[i] - '0');
      }
    }
    // Length modifiers are accepted and ignored, as the original formatter does.
    while (i < format.size() && (format[i] == 'h' || format[i] == 'l' || format[i] == 'L')) ++i;
    // After the flags, width, precision and length letters i stands on the conversion letter; the
    // outer loop then steps past it.
    if (i >= format.size()) throw std::invalid_argument("incomplete format");
    const char conv = format[i];
    switch (conv) {
      // Takes no parameter for its value.
      case '%': out += '%'; break;
      case 's':
      case 'r':
      case 'a': {
        std::string s = conv == 's' ? str_of(take()) : repr(take());
        // For texts the precision is a maximum length, counted in bytes.
        if (sp.precision >= 0 && s.size() > static_cast<std::size_t>(sp.precision))
          s.resize(static_cast<std::size_t>(sp.precision));
        out += pad(s, sp);
        break;
      }
      case 'd': case 'i': case 'u': case 'x': case 'X': case 'o':
        out += format_int(take(), conv, sp);
        break;
      case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
        out += format_real(take(), conv, sp);
        break;
      case 'c':
        out += format_char(take(), sp);
        break;
      default: {
        char buf[128];
        std::snprintf(buf, sizeof buf, "unsupported format character '%c' (0x%x) at index %zu", conv,
                      static_cast<unsigned>(static_cast<unsigned char>(conv)), i);
        throw std::invalid_argument(buf);
      }
    }
  }
  // Left-over parameters are an error, just as missing ones are.
  if (next != params.size())
    throw std::invalid_argument("not all arguments converted during string formatting");
  return out;
}

std::string datetime_str(std::chrono::system_clock::time_point t) {
  std::string s = datetime_text(t);
  // A fraction of zero is cut off, as Python's str() of a datetime does.
  if (s.size() >= 7 && s.compare(s.size() - 7, 7, ".000000") == 0) s.resize(s.size() - 7);
  return s;
}

// The prefix and the caller's text become one format, so params has to match the specifiers in
// strFmt.text exactly, and a literal percent sign there must be doubled. With a caller, the text
// "n=%d" and the parameter 5 give file:line, the time and " - n=5".
std::string log_print_line(const LogFormat& strFmt, std::chrono::system_clock::time_point now,
                           const std::vector<json>& params) {
  std::vector<json> values;
  std::string format;
  if (strFmt.caller) {
    format = "%s:%d %s - ";
    values.push_back(strFmt.caller->file_name());
    values.push_back(strFmt.caller->line());
  } else {
    format = "%s - ";
  }
  format += strFmt.text;
  // The time comes after file and line because the values must follow the order of the prefix; the
  // caller's own parameters come last.
  values.push_back(datetime_str(now));
  values.insert(values.end(), params.begin(), params.end());
  return percent_format(format, values);
}

}  // namespace vision::util
