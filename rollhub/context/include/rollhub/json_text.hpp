#pragma once
// The one way rollhub parses the JSON files it reads (configuration, settings, bias, version
// and update descriptions): strict JSON, iteratively (no recursion, so no file can overflow
// the stack), and at most kMaxJsonDepth arrays and objects deep.

#include <rapidjson/document.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace rollhub {

inline constexpr std::size_t kMaxJsonDepth = 512;

// Why a text did not parse, for callers that report it.
struct JsonError {
  bool tooDeep = false;   // nested deeper than the limit
  std::string message;    // the parser's words, with the byte offset
};

// Parses `text` into `doc`. False, with `doc` left null, when the text is not JSON or nests
// deeper than `maxDepth`: callers treat both alike, as an unparsable file; `error`, when
// given, says which.
bool parseJsonText(rapidjson::Document& doc, std::string_view text, std::size_t maxDepth = kMaxJsonDepth,
                   JsonError* error = nullptr);

}  // namespace rollhub
