#pragma once
// The status-line format and its parser, for any index enumeration whose END member is
// the number of fields: a text of lines of comma-separated fields; the last line with
// exactly END non-empty fields is chosen, and it counts only when it has no empty field.
// Field i is kept, as text, under index i. The reading itself is the protocol's
// (protocol::parse_status_text), since rollhub writes the cart-status line; this adds the
// debug records and the error.

#include <spdlog/logger.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vision/enums.hpp"
#include "vision/forms.hpp"

namespace vision {

using StatusFields = std::map<int, std::string>;

struct StatusParse {
  bool ok = false;
  std::optional<StatusFields> fields;
};

// The parse of `text` for `end` fields; debug records go to `logger` when given.
// Throws ValueError when no line has exactly `end` non-empty fields.
StatusParse parse_status_line(const std::optional<std::string>& text, int end, spdlog::logger* logger = nullptr);

template <class E>
StatusParse StatusLine(const std::optional<std::string>& text, spdlog::logger* logger = nullptr) {
  return parse_status_line(text, static_cast<int>(E::END), logger);
}

// "{0: '12', 1: None}" text form of a field map.
std::string fields_text(const std::map<int, std::optional<std::string>>& fields);

}  // namespace vision
