#pragma once
// The calibration overlay: the JSON file beside the vision configuration that both
// calibrations rewrite and that Conf merges over the main file. One routine reads it,
// replaces some top-level members and writes it back whole; both calibrations use it, so
// the file's format (indent 4, members in their order, non-ASCII as \u escapes, no newline
// at the end) is decided here once.
//
// The write never truncates the overlay in place: the new text goes to a temporary file in
// the same folder, is synced, and is renamed over the path. A crash or a full disk leaves
// either the old file or the new one, never a half-written one, and a symbolic link at the
// path is replaced by the new file rather than followed.
//
// A rewrite changes the file only: the configuration held in memory keeps its values, and
// the saved tables take effect when the configuration is read again (reload or restart).

#include "vision/conf.hpp"
#include "vision/forms.hpp"
#include "vision/repeats.hpp"

#include <opencv2/core/mat.hpp>
#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vision::overlay {

using Members = std::vector<std::pair<std::string, json>>;

// Numerical-array values as plain JSON: integer kinds give integers, floating kinds give
// reals (a 32-bit value becomes the double of the same value), arrays give nested arrays
// (rows, then columns, then channels when there is more than one).
struct NumpyEncoder {
  static json encode(const cv::Mat& array);
  template <class T>
    requires std::is_arithmetic_v<T> && (!std::is_same_v<T, bool>)
  static json encode(T scalar) {
    if constexpr (std::is_integral_v<T>)
      return json(scalar);
    else
      return json(static_cast<double>(scalar));
  }
};

// The calibration table entry every calibration writes: {"index": "0", "0": {"value": v}}.
json table_entry(json value);

// The overlay's text: indent 4, members in their order, every non-ASCII character as a
// \u escape, reals in their shortest round-trip form, no newline after the last brace.
std::string overlay_text(const json& document);

// Reads the overlay with the plain JSON grammar (comments are an error here). Throws with
// the file system's or the parser's message.
json read_overlay(const std::string& path);

// Writes the text to the path through a temporary file in the same folder (synced, then
// renamed over the path; the old file's permission bits are kept). On any failure the
// temporary file is removed and the path is left as it was. Throws with the failing
// call's message.
void write_overlay_atomically(const std::string& path, const std::string& text);

// The read-change-write of one save: reads the overlay at `path`, sets each member in turn
// (a replaced member keeps its place, a new one is appended), logs the new text at info
// level and writes it back. Never throws: an error is logged at error level as its own
// message and the result is false; the overlay is then unchanged (a missing overlay is not
// created). With `told`, a failure is logged once until it or what is at the path changes,
// or a save works again: a calibration saves in every pass.
bool rewrite(const std::string& path, const Members& members, spdlog::logger& logger, TellOnce* told = nullptr);

// Logs `text`, a failure about the overlay at `path`, at error level when `told` has not told
// it yet for what is at the path now (its identity, owner, mode, size and time of change).
void tell_failure(TellOnce& told, const std::string& path, const std::string& text, spdlog::logger& logger);

}  // namespace vision::overlay
