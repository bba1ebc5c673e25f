/*
 * Turns a block of status text into numbered fields. The text is stripped and cut into lines, each
 * line is rated by its count of non-empty comma pieces, and the last line whose count equals the
 * wanted one is split into the fields. The two scanners at the top return the byte length of what
 * they match, 0 for no match, so stripping and line cutting can step over multi-byte characters
 * whole. Nothing is kept between calls.
 */
#include "vision/status_line.hpp"

#include "protocol/printable.hpp"

namespace vision {

namespace {

// Length of the UTF-8 white-space character at text[i], or 0.
std::size_t white_at(std::string_view t, std::size_t i) {
  // Plain char may be signed; without the cast a byte such as 0xC2 would be negative and match
  // none of the tests below.
  const unsigned char c = static_cast<unsigned char>(t[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1c && c <= 0x1f)) return 1;
  // Gives 0 past the end, so a sequence cut short matches nothing and is never read beyond the
  // view.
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
  // A "\r\n" pair is one boundary; taken as two it would produce an empty line in between.
  if (c == '\r') return i + 1 < t.size() && t[i + 1] == '\n' ? 2 : 1;
  if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
  auto at = [&](std::size_t k) { return i + k < t.size() ? static_cast<unsigned char>(t[i + k]) : 0u; };
  if (c == 0xC2 && at(1) == 0x85) return 2;
  if (c == 0xE2 && at(1) == 0x80 && (at(2) == 0xA8 || at(2) == 0xA9)) return 3;
  return 0;
}

// Empty pieces are kept: "a,,b" gives three pieces and an empty line gives one empty piece, so the
// result always has an element.
std::vector<std::string> split_commas(const std::string& line) {
  std::vector<std::string> out;
  std::size_t b = 0;
  for (;;) {
    auto e = line.find(',', b);
    if (e == std::string::npos) {
      out.push_back(line.substr(b));
      return out;
    }
    out.push_back(line.substr(b, e - b));
    b = e + 1;
  }
}

std::string list_text(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + quoted_text(v[i]);
  return s + "]";
}

}  // namespace

std::string strip_white(std::string_view t) {
  std::size_t b = 0, e = t.size();
  while (b < e) {
    std::size_t n = white_at(t, b);
    if (!n) break;
    b += n;
  }
  // From the end: step back over whole characters.
  for (;;) {
    if (e <= b) break;
    std::size_t found = 0;
    // The last byte alone does not tell the character's length, so each length is tried and must
    // reach exactly to e. For "x" followed by C2 A0, n = 1 finds nothing at A0, n = 2 matches the
    // pair, and e drops from 3 to 1.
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

std::vector<std::string> split_lines(std::string_view t) {
  std::vector<std::string> lines;
  std::size_t b = 0, i = 0;
  while (i < t.size()) {
    std::size_t n = boundary_at(t, i);
    if (n) {
      lines.emplace_back(t.substr(b, i - b));
      i += n;
      b = i;
    } else {
      ++i;
    }
  }
  // Text that ends in a boundary adds no empty last line: "a\n" gives one line, while "a\n\nb"
  // gives three with an empty one in the middle.
  if (b < t.size()) lines.emplace_back(t.substr(b));
  return lines;
}

std::string fields_text(const std::map<int, std::optional<std::string>>& fields) {
  std::string s = "{";
  bool first = true;
  for (const auto& [k, v] : fields) {
    s += (first ? "" : ", ") + std::to_string(k) + ": " + (v ? quoted_text(*v) : std::string(kNone));
    first = false;
  }
  return s + "}";
}

StatusParse parse_status_line(const std::optional<std::string>& text, int end, spdlog::logger* logger) {
  if (logger) logger->debug("{}", text ? protocol::printable(*text) : std::string(kNone));
  // Missing or empty text gives a default result. Text of white space only passes this test,
  // yields no lines and ends in the ValueError below.
  if (!text || text->empty()) return {};
  const auto lines = split_lines(strip_white(*text));
  if (logger) logger->debug("{}", list_text(lines));
  std::vector<int> counts;
  for (const auto& line : lines) {
    int n = 0;
    for (const auto& piece : split_commas(line)) n += piece.empty() ? 0 : 1;
    counts.push_back(n);
  }
  int chosen = -1;
  // Searches backwards so that the latest of several matching lines wins.
  for (int i = static_cast<int>(counts.size()) - 1; i >= 0; --i)
    if (counts[static_cast<std::size_t>(i)] == end) {
      chosen = i;
      break;
    }
  if (chosen < 0) throw ValueError(fmt::format("no status line with {} fields in {}", end, quoted_text(*text)));
  if (logger) {
    logger->debug("{}", repr(counts));
    logger->debug("{}", chosen);
  }
  const auto pieces = split_commas(lines[static_cast<std::size_t>(chosen)]);
  // The counts skip empty pieces but the split keeps them. With end = 2, "a,,b" is chosen for its
  // count of 2, splits into 3 pieces and gives a default result here instead of shifted fields.
  if (static_cast<int>(pieces.size()) != end) return {};
  StatusFields fields;
  for (int i = 0; i < end; ++i) fields[i] = pieces[static_cast<std::size_t>(i)];
  if (logger) {
    std::map<int, std::optional<std::string>> shown(fields.begin(), fields.end());
    logger->debug("{}", fields_text(shown));
  }
  return {true, std::move(fields)};
}

}  // namespace vision
