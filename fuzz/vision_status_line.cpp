// The cart-status line parser (vision/core/cart_status over protocol/) and its text helpers: the input's first
// byte gives the number of fields, the rest is the text read from the FIFO.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "protocol/fifo_messages.hpp"
#include "vision/status_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static auto log = fuzz::quiet_logger("status");
  const int end = data[0] % 24;
  const std::string text(fuzz::text_of(data + 1, size - 1));
  try {
    const auto r = vision::parse_status_line(text, end, log.get());
    if (r.fields) {
      std::map<int, std::optional<std::string>> shown;
      for (const auto& [k, v] : *r.fields) shown[k] = v;
      (void)vision::fields_text(shown);
    }
  } catch (const vision::ValueError&) {
    // No line with exactly `end` fields: the documented failure.
  }
  (void)protocol::strip_status_text(text);
  (void)protocol::split_status_lines(text);
  return 0;
}
