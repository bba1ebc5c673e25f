/*
 * Turns status text into numbered fields by leaving line choice to the protocol parser, then
 * logging each stage and copying the chosen fields out, with separate outcomes for absent text, no
 * matching line and an incomplete line.
 */
#include "vision/status_line.hpp"

#include "protocol/fifo_messages.hpp"
#include "protocol/printable.hpp"

namespace vision {

namespace {

std::string list_text(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + quoted_text(v[i]);
  return s + "]";
}

}  // namespace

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
  if (!text || text->empty()) return {};
  // A negative count becomes one no line can have: no line qualifies.
  const auto parsed = protocol::parse_status_text(*text, static_cast<std::size_t>(end));
  if (logger) logger->debug("{}", list_text(parsed.lines));
  // Only text without a matching line throws; null or empty text has already returned a result
  // that is not ok.
  if (!parsed.chosen) throw ValueError(fmt::format("no status line with {} fields in {}", end, quoted_text(*text)));
  if (logger) {
    logger->debug("{}", repr(parsed.counts));
    logger->debug("{}", *parsed.chosen);
  }
  // A line was chosen but has an empty field, as with a trailing comma after the last one:
  // rejected without an exception.
  if (!parsed.fields) return {};
  StatusFields fields;
  for (int i = 0; i < end; ++i) fields[i] = (*parsed.fields)[static_cast<std::size_t>(i)];
  if (logger) {
    std::map<int, std::optional<std::string>> shown(fields.begin(), fields.end());
    logger->debug("{}", fields_text(shown));
  }
  return {true, std::move(fields)};
}

}  // namespace vision
