// The line layout of the "logging" section: %(name)s placeholders, %% for a literal %.

#include "internal.hpp"
#include "vision/logging.hpp"

#include <spdlog/details/log_msg.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

namespace vision::logging {

namespace {

enum class Field { literal, asctime, name, levelname, levelno, message };

// One step of a parsed layout; text stays empty for every field but literal.
struct Piece {
  Field field;
  std::string text;  // the literal text
};

void append(spdlog::memory_buf_t& dest, std::string_view s) { dest.append(s.data(), s.data() + s.size()); }

// Writes a record by walking the parsed pieces in order. format() changes the cached time text
// without a lock, so one instance must not serve two threads at once; each handler gets its own
// through clone().
class LayoutFormatter final : public spdlog::formatter {
 public:
  explicit LayoutFormatter(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {}

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    for (const auto& p : pieces_) {
      switch (p.field) {
        case Field::literal: append(dest, p.text); break;
        case Field::asctime: append_time(msg.time, dest); break;
        case Field::name: append(dest, {msg.logger_name.data(), msg.logger_name.size()}); break;
        case Field::levelname: append(dest, level_name(msg.level)); break;
        case Field::levelno: append(dest, std::to_string(record_number(msg.level))); break;
        case Field::message: append(dest, {msg.payload.data(), msg.payload.size()}); break;
      }
    }
    // The line end is added here, not taken from the layout, so even an empty layout yields one
    // line per record.
    append(dest, "\n");
  }

  // The copy takes the pieces only and starts with an empty time cache of its own.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LayoutFormatter>(pieces_);
  }

 private:
  // "2026-12-17 21:50:47,123": local time, milliseconds truncated. The text of the second
  // is kept, since local-time conversion is the costly part and lines come in bursts.
  void append_time(spdlog::log_clock::time_point t, spdlog::memory_buf_t& dest) {
    using namespace std::chrono;
    const auto ms_total = duration_cast<milliseconds>(t.time_since_epoch()).count();
    auto secs = ms_total / 1000;
    auto ms = ms_total % 1000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder. -1500 ms
    // gives -1 s and -500 ms, which becomes -2 s and 500 ms, keeping ms within 0 to 999.
    if (ms < 0) {
      ms += 1000;
      secs -= 1;
    }
    if (secs != cached_second_) {
      const std::time_t tt = static_cast<std::time_t>(secs);
      std::tm tm{};
      localtime_r(&tt, &tm);
      cached_len_ = std::strftime(cached_, sizeof cached_, "%Y-%m-%d %H:%M:%S", &tm);
      cached_second_ = secs;
    }
    append(dest, {cached_, cached_len_});
    char frac[8];
    // Zero padding keeps the width fixed, 7 ms as ",007"; four characters and the terminator fit
    // in frac.
    const int n = std::snprintf(frac, sizeof frac, ",%03d", static_cast<int>(ms));
    append(dest, {frac, static_cast<std::size_t>(n)});
  }

  std::vector<Piece> pieces_;
  long long cached_second_ = -1;
  char cached_[64] = {};
  std::size_t cached_len_ = 0;
};

}  // namespace

// Scans the layout once, collecting plain characters in literal until a placeholder closes that
// run. "%(name)s: 5%%" becomes a name piece and the literal ": 5%". Errors surface here, before
// any record is formatted.
std::unique_ptr<spdlog::formatter> make_formatter(const std::string& layout) {
  static const std::pair<const char*, Field> kFields[] = {
      {"asctime", Field::asctime},     {"name", Field::name},       {"levelname", Field::levelname},
      {"levelno", Field::levelno},     {"message", Field::message},
  };
  std::vector<Piece> pieces;
  std::string literal;
  // Builds the exception and leaves the throw to the caller; the position counts from 0.
  auto bad = [&](std::size_t at, const std::string& what) {
    return ValueError(what + " at position " + std::to_string(at) + " of the log format " + quoted_text(layout) +
                      " (placeholders: %(asctime)s, %(name)s, %(levelname)s, %(levelno)s, %(message)s, %%)");
  };
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const char c = layout[i];
    if (c != '%') {
      literal += c;
      continue;
    }
    if (i + 1 < layout.size() && layout[i + 1] == '%') {
      literal += '%';
      ++i;
      continue;
    }
    if (i + 1 >= layout.size() || layout[i + 1] != '(') throw bad(i, "a '%' that starts no placeholder");
    const std::size_t close = layout.find(')', i + 2);
    if (close == std::string::npos) throw bad(i, "an unclosed placeholder");
    const std::string key = layout.substr(i + 2, close - i - 2);
    // The bounds test must come first, as a layout may end right at the ')'.
    if (close + 1 >= layout.size() || layout[close + 1] != 's')
      throw bad(i, "placeholder %(" + key + ") without its 's'");
    const Field* field = nullptr;
    for (const auto& [k, f] : kFields)
      if (key == k) field = &f;
    if (!field) throw bad(i, "unknown placeholder %(" + key + ")s");
    if (!literal.empty()) pieces.push_back({Field::literal, std::move(literal)});
    // A moved-from string has unspecified content, so it is emptied before the next run is
    // collected.
    literal.clear();
    pieces.push_back({*field, {}});
    // Leaves i on the 's', and the loop's own step then moves past it: "%(name)s" at 0 closes at
    // 6, i becomes 7 and reading goes on at 8.
    i = close + 1;
  }
  if (!literal.empty()) pieces.push_back({Field::literal, std::move(literal)});
  return std::make_unique<LayoutFormatter>(std::move(pieces));
}

}  // namespace vision::logging
