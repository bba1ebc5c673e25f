/*
 * Turns person measurements, wheel targets, commands, fault bits, mode digits and cart status into
 * short texts and reads such texts back into values. The person and wheel readers cut the text at
 * a NUL, split it into tokens and check each number's range before narrowing it; a text that fails
 * gives nullopt. The newest_ functions run those readers over lines from the last one backwards.
 * Cart status takes its own path: white space is stripped, then the text is cut into lines and
 * each line into comma pieces. The free functions keep no state between calls.
 */
#include "protocol/fifo_messages.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>

namespace protocol {

// The result is a view into the caller's bytes, so it must not outlive them.
std::string_view cut_at_nul(std::string_view bytes) {
  const auto nul = bytes.find('\0');
  return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

// Runs of separators count as one, so no token is ever empty and a text of separators alone gives
// an empty vector.
std::vector<std::string> split_tokens(std::string_view text, std::string_view first_separators,
                                      std::string_view separators) {
  std::vector<std::string> out;
  std::string_view seps = first_separators;
  std::string current;
  for (char c : text) {
    if (seps.find(c) != std::string_view::npos) {
      if (!current.empty()) {
        out.push_back(std::move(current));
        // A moved-from string has no specified content, so it is emptied before the next token is
        // gathered.
        current.clear();
        // The first-token rule ends only once a token is complete. Separators at the very start do
        // not use it up.
        seps = separators;
      }
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

// The lenient reader: text without leading digits gives 0, reading stops at the first character
// that does not fit, and a value too large is clamped to the range of long. Use parse_whole_number
// where bad text must be told from 0.
long parse_number(std::string_view token) {
  const std::string copy(token);  // strtol needs the terminator
  return std::strtol(copy.c_str(), nullptr, 10);
}

std::optional<std::int64_t> parse_whole_number(std::string_view token) {
  // Blanks around the number are allowed: leading ones as strtol allows them, trailing ones
  // as strtol leaves them unread, so a message written " 5, 1200 " keeps working. Anything
  // else after the digits is not.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; };
  while (!token.empty() && blank(token.front())) token.remove_prefix(1);
  while (!token.empty() && blank(token.back())) token.remove_suffix(1);
  std::size_t i = 0;
  const bool negative = !token.empty() && token[0] == '-';
  if (!token.empty() && (token[0] == '-' || token[0] == '+')) i = 1;
  // Nothing is left after the blanks or the sign, as in "", " " or "-".
  if (i == token.size()) return std::nullopt;
  // Gathered as a negative number, so the most negative value fits too.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests for overflow before it can happen. Division rounds toward zero, so with value
    // -922337203685477580 the digit 8 gives a limit of -922337203685477580 and passes, while 9
    // gives -922337203685477579 and is refused.
    if (value < (kMin + d) / 10) return std::nullopt;
    value = value * 10 - d;
  }
  if (negative) return value;
  // The most negative value has no positive counterpart, so negating it would overflow.
  if (value == kMin) return std::nullopt;
  return -value;
}

// ---- line framing -------------------------------------------------------------------------

std::string frame_line(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 1);
  out.append(message);
  out.push_back(kLineEnd);
  return out;
}

std::vector<std::string> LineAssembler::feed(std::string_view bytes, bool ends_at_write) {
  std::vector<std::string> lines;
  // Each line is copied into a string of its own, so the result does not depend on the views
  // handed to the callback.
  feed(bytes, [&](std::string_view line) { lines.emplace_back(line); }, ends_at_write);
  return lines;
}

// ---- person message -------------------------------------------------------------------------

std::string build_person_message(const PersonMessage& m) {
  return fmt::format("{},{},{},{},{},{},{},{}", m.angle, m.distance, m.distance2, m.w_ratio, m.population,
                     m.forbidden_distance, m.frame_change, m.prediction);
}

std::optional<PersonFields> parse_person_message(std::string_view text) {
  const auto tokens = split_tokens(cut_at_nul(text), kPersonFirstSeparators, kSeparators);
  // Two full messages run together give 15 tokens, since the last field of one merges with the
  // first of the next, and are refused here.
  if (tokens.size() < 5 || tokens.size() > 8) return std::nullopt;
  std::int64_t values[8] = {};
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const auto v = parse_whole_number(tokens[i]);
    // Fields that are not kept must be whole numbers too; one bad token refuses the message.
    if (!v) return std::nullopt;
    values[i] = *v;
  }
  auto within = [](std::int64_t v, std::int64_t low, std::int64_t high) { return low <= v && v <= high; };
  PersonFields f;
  const std::int64_t angle = values[0], distance = values[1];
  // The layout depends on the token count. "1,2,3,4,800" has width 0 and forbidden 800;
  // "1,2,3,4,5,6" has width 4 and forbidden 6.
  const std::int64_t width = tokens.size() == 5 ? 0 : values[3];
  const std::int64_t forbidden = tokens.size() == 5 ? values[4] : values[5];
  const std::int64_t ssim = tokens.size() >= 7 ? values[6] : 1;
  const std::int64_t predict = tokens.size() >= 8 ? values[7] : 0;
  // This must come before the casts below: a distance of 65536 would otherwise wrap to 0. ssim has
  // no upper limit here because it is capped later.
  if (!within(angle, -128, 127) || !within(distance, 0, 65535) || !within(width, 0, 255) ||
      !within(forbidden, 0, 65535) || ssim < 0 || !within(predict, 0, 255))
    return std::nullopt;
  f.angle = static_cast<std::int8_t>(angle);
  f.distance = static_cast<std::uint16_t>(distance);
  f.width = static_cast<std::uint8_t>(width);
  f.forbidden = static_cast<std::uint16_t>(forbidden);
  // A long run of stale frames still reads as one (never wraps to a flag of a fresh frame).
  f.ssim = static_cast<std::uint8_t>(std::min<std::int64_t>(ssim, 255));
  f.predict = static_cast<std::uint8_t>(predict);
  return f;
}

std::optional<PersonFields> newest_person_message(const std::vector<std::string>& lines) {
  // Lines that do not parse are passed over, so an older good message still counts when the newest
  // line is junk.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (auto f = parse_person_message(*it)) return f;
  return std::nullopt;
}

// ---- wheel targets ----------------------------------------------------------------------------

std::string build_wheel_targets(long left, long right) {
  return fmt::format("{}:{},{}", kWheelTargetsWord, left, right);
}
std::string motor_release_command() { return build_wheel_targets(kMotorReleaseTarget, kMotorReleaseTarget); }
std::string stop_command() { return build_wheel_targets(0, 0); }

std::optional<WheelTargets> parse_wheel_targets(const std::vector<std::string>& tokens) {
  // The exact count refuses commands run together: "LR:1,2LR:3,4" splits into five tokens.
  if (tokens.size() != 3 || tokens[0] != kWheelTargetsWord) return std::nullopt;
  const auto left = parse_whole_number(tokens[1]);
  const auto right = parse_whole_number(tokens[2]);
  if (!left || !right) return std::nullopt;
  WheelTargets t;
  // Checked before the range, which the release value lies outside. Both sides must carry it; a
  // single one goes on to the range check and is refused. The targets keep their defaults.
  if (*left == kMotorReleaseTarget && *right == kMotorReleaseTarget) {
    t.motor_release = true;
    return t;
  }
  auto fits = [](std::int64_t v) { return kWheelTargetMin <= v && v <= kWheelTargetMax; };
  if (!fits(*left) || !fits(*right)) return std::nullopt;
  t.left = static_cast<std::int16_t>(*left);
  t.right = static_cast<std::int16_t>(*right);
  return t;
}

std::optional<WheelTargets> parse_wheel_targets(std::string_view text) {
  return parse_wheel_targets(split_tokens(cut_at_nul(text)));
}

// refused_bytes may be null. If given, it is added to and not reset, so a caller can keep a
// running total over many calls.
std::optional<WheelTargets> newest_wheel_targets(const std::vector<std::string>& lines, std::uint64_t* refused_bytes) {
  std::optional<WheelTargets> newest;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    // Without a counter the search can stop at the newest good line; with one, the older lines
    // must still be read to count the refused ones.
    if (newest && !refused_bytes) break;
    const auto t = parse_wheel_targets(std::string_view(*it));
    if (!t) {
      if (refused_bytes) *refused_bytes += it->size();
    } else if (!newest) {
      newest = t;
    }
  }
  return newest;
}

// ---- mode-change and beep commands ------------------------------------------------------------

std::string build_mode_change(std::string_view state) { return fmt::format("{}:{}", kModeChangeWord, state); }
std::string build_beep(int count, int pattern) { return fmt::format("{}:{},{}", kBeepWord, count, pattern); }

std::optional<std::string> parse_mode_change(const std::vector<std::string>& tokens) {
  if (tokens.size() < 2 || tokens[0] != kModeChangeWord) return std::nullopt;
  // The state word is not checked against a list, and later tokens are ignored.
  return tokens[1];
}

// Once the first token matches, a result is always returned: missing numbers leave the defaults,
// and numbers are cut to their low 8 bits, so 257 becomes 1.
std::optional<Beep> parse_beep(const std::vector<std::string>& tokens) {
  if (tokens.empty() || tokens[0] != kBeepWord) return std::nullopt;
  Beep b;
  if (tokens.size() >= 3) {
    b.count = static_cast<std::uint8_t>(parse_number(tokens[1]));
    b.pattern = static_cast<std::uint8_t>(parse_number(tokens[2]));
  }
  return b;
}

// ---- fault-bit report -------------------------------------------------------------------------

std::string build_fault_report(std::uint32_t word, int digits) {
  if (digits < kFaultReportMinDigits || digits > kFaultReportMaxDigits)
    throw std::invalid_argument(fmt::format("a fault report has 9 to 16 digits, not {}", digits));
  std::string s(static_cast<std::size_t>(digits), '0');
  // Bit 0 is the last character. With 11 digits, bit 4 lands at index 6, giving "00000010000".
  // Bits at or above the digit count are left out silently.
  for (int bit = 0; bit < digits; ++bit)
    if (word & (std::uint32_t{1} << bit)) s[static_cast<std::size_t>(digits - 1 - bit)] = '1';
  return s;
}

std::optional<std::uint16_t> parse_fault_report(std::string_view bytes) {
  // Too short is the only reason for nullopt. Long enough text that starts with another character
  // reads as 0, the same as a report without faults.
  if (bytes.size() <= 8) return std::nullopt;
  const std::string_view head = bytes.substr(0, std::min(bytes.size(), kFaultReadSize));
  std::uint32_t value = 0;
  for (char c : head) {
    if (c != '0' && c != '1') break;
    // The mask keeps the last 16 digits read, so earlier ones fall off the top.
    value = ((value << 1) | static_cast<std::uint32_t>(c - '0')) & 0xFFFF;
  }
  return static_cast<std::uint16_t>(value);
}

// ---- mode digit -------------------------------------------------------------------------------

std::string build_mode_digit(int mode) {
  if (mode < 0 || mode > 9) throw std::invalid_argument(fmt::format("no mode digit for {}", mode));
  return std::string(1, static_cast<char>('0' + mode));
}

// Stricter than parse_whole_number: signs and blanks are refused, leading zeros are accepted.
std::optional<std::int64_t> parse_mode_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // The limit is worked out per digit: after 922337203685477580 a 7 still fits and an 8 does
    // not.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// ---- cart-status line -------------------------------------------------------------------------

std::string build_cart_status_line(std::int32_t cart_state, std::int32_t odo) {
  return fmt::format("{},0,0,0,0,0,0,{},0\r\n", cart_state, odo);
}

namespace {

// Length of the UTF-8 white-space character at text[i], or 0.
std::size_t white_at(std::string_view t, std::size_t i) {
  // Where char is signed, bytes from 0x80 up are negative and would never equal constants such as
  // 0xC2.
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  // Reads past the end give 0, so a character cut short at the end of the text matches nothing.
  auto at = [&](std::size_t k) { return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the line boundary at text[i], or 0.
std::size_t boundary_at(std::string_view t, std::size_t i) {
  const unsigned char c = static_cast<unsigned char>(t[i]);
  // CR LF is one boundary; taken as two it would add an empty line.
  if (c == '\r') return i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1;
  // A narrower set than in white_at: space, tab and 0x1f are white space but do not end a line.
  if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  auto at = [&](std::size_t k) { return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u; };
  if (c == 0xC2 && at(1) == 0x85) return 2;
  if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
  return 0;
}

// Every comma-separated piece, empty ones included.
std::vector<std::string> split_commas(std::string_view line) {
  std::vector<std::string> out;
  std::size_t b = 0;
  for (;;) {
    // Unlike split_tokens this keeps position: "1,,2" gives three pieces, and an empty line gives
    // one empty piece.
    const auto e = line.find(',', b);
    if (e == std::string_view::npos) {
      out.emplace_back(line.substr(b));
      return out;
    }
    out.emplace_back(line.substr(b, e - b));
    b = e + 1;
  }
}

}  // namespace

std::string strip_status_text(std::string_view t) {
  std::size_t b = 0, e = t.size();
  while (b < e) {
    const std::size_t n = white_at(t, b);
    if (!n) break;
    b += n;
  }
  // From the end: step back over whole characters.
  for (;;) {
    if (e <= b) break;
    std::size_t found = 0;
    // The length must equal the step, so that the white character ends exactly at e. In "x y" the
    // space is found at n = 2 but is 1 long, so the y stays.
    for (std::size_t n = 1; n <= 3 && n <= e - b; ++n)
      if (white_at(t, e - n) == n) {
        found = n;
        break;
      }
    if (!found) break;
    e -= found;
  }
  return std::string(t.substr(b, e - b));
}

// Empty lines between boundaries are kept, but a boundary at the very end adds no further line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> split_status_lines(std::string_view t) {
  std::vector<std::string> lines;
  std::size_t b = 0, i = 0;
  while (i < t.size()) {
    const std::size_t n = boundary_at(t, i);
    if (n) {
      lines.emplace_back(t.substr(b, i - b));
      i += n;
      b = i;
    } else {
      ++i;
    }
  }
  if (b < t.size()) lines.emplace_back(t.substr(b));
  return lines;
}

// A line is chosen by its count of non-empty pieces, yet fields are set only if its total count
// matches too. With field_count 4, "1,,2,3,4" is chosen but has five pieces, so fields stays unset
// and no older line is tried.
StatusText parse_status_text(std::string_view text, std::size_t field_count) {
  StatusText r;
  r.lines = split_status_lines(strip_status_text(text));
  for (const auto& line : r.lines) {
    int n = 0;
    for (const auto& piece : split_commas(line)) n += piece.empty() ? 0 : 1;
    r.counts.push_back(n);
  }
  // Testing before the decrement lets the unsigned index run down to 0 and handles an empty list
  // without wrapping.
  for (std::size_t i = r.counts.size(); i-- > 0;)
    if (static_cast<std::size_t>(r.counts[i]) == field_count) {
      r.chosen = i;
      break;
    }
  if (!r.chosen) return r;
  auto pieces = split_commas(r.lines[*r.chosen]);
  if (pieces.size() == field_count) r.fields = std::move(pieces);
  return r;
}

std::optional<std::vector<std::string>> parse_cart_status_line(std::string_view text) {
  // nullopt covers both no matching line and a chosen line with an empty extra field.
  return parse_status_text(text, kCartStatusFields).fields;
}

}  // namespace protocol
