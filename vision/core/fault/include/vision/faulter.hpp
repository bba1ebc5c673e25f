#pragma once
// The process-wide error word that the vision side reports to rollhub. Every Faulter is a
// handle on the one word of its process: a bit set through the camera stream's handle
// shows in the controller's report. The word is never reset; only positions below
// ERROR_BITPOS::END can be set, so the report always has exactly END digits.

#include "vision/enums.hpp"
#include "vision/forms.hpp"  // ValueError

#include <cstdint>
#include <string>

namespace vision {

class Faulter {
 public:
  Faulter() = default;

  // Sets (occur true) or clears the bit at bit_pos and returns the word after the change.
  // One atomic read-modify-write: concurrent updates of other bits are never lost.
  // A position at or above END changes nothing; a negative one throws ValueError and
  // leaves the word unchanged.
  std::uint32_t update_error_code(int bit_pos, bool occur = true);
  std::uint32_t update_error_code(ERROR_BITPOS bit_pos, bool occur = true) {
    return update_error_code(static_cast<int>(bit_pos), occur);
  }

  // True while the bit is set; false for positions at or above END. Negative: ValueError.
  bool has_error(int bit_pos) const;
  bool has_error(ERROR_BITPOS bit_pos) const { return has_error(static_cast<int>(bit_pos)); }

  // The error word.
  std::uint32_t value() const;
  explicit operator std::uint32_t() const { return value(); }

  // The fault-bit report: binary digits, most significant first, padded with "0" to END.
  std::string str() const;
  // Faulter({'error_code': 5})
  std::string repr() const;

  static constexpr int kEnd = static_cast<int>(ERROR_BITPOS::END);
  static constexpr std::uint32_t kMask = (std::uint32_t{1} << kEnd) - 1;
  static_assert(kEnd >= 9 && kEnd <= 16, "rollhub reads 9 to 16 fault bits");
};

// Binary digits of a word, padded with "0" on the left to ERROR_BITPOS::END.
std::string error_code_text(std::uint32_t word);

}  // namespace vision

template <>
struct fmt::formatter<vision::Faulter> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const vision::Faulter& f, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(f.str(), ctx);
  }
};
