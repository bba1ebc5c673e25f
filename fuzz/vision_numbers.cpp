// The number rules of vision/core/forms on text: strict integers, reals, truncation, and the
// floor division and modulo of two integers taken from the input's first 16 bytes.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "fuzz_support.hpp"
#include "vision/forms.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  (void)vision::try_parse_int(text);
  // Only the module's own errors may come out; anything else ends the run.
  try {
    (void)vision::parse_int(text);
  } catch (const vision::ValueError&) {
  }
  try {
    const double v = vision::parse_real(text);
    (void)vision::real_text(v);
    (void)vision::round_half_even(v);
    try {
      (void)vision::trunc_int(v);
      (void)vision::trunc_int32(v);
    } catch (const vision::ValueError&) {
    } catch (const vision::OverflowError&) {
    }
  } catch (const vision::ValueError&) {
  }
  if (size >= 16) {
    std::int64_t a, b;
    std::memcpy(&a, data, 8);
    std::memcpy(&b, data + 8, 8);
    try {
      const std::int64_t q = vision::floor_div(a, b);
      const std::int64_t r = vision::floor_mod(a, b);
      // a == q*b + r, in wrapping arithmetic, with r carrying b's sign.
      const auto ua = static_cast<std::uint64_t>(a);
      if (static_cast<std::uint64_t>(q) * static_cast<std::uint64_t>(b) + static_cast<std::uint64_t>(r) != ua)
        __builtin_trap();
      if (r != 0 && ((r < 0) != (b < 0))) __builtin_trap();
    } catch (const vision::ZeroDivisionError&) {
    } catch (const vision::OverflowError&) {
    }
  }
  return 0;
}
