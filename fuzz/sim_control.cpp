// The simulated box's control requests, one line each, as its socket takes them. The box is
// not opened: frames it would send go nowhere.
#include <cstddef>
#include <cstdint>

#include "carrum_sim/box.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static carrumsim::Box box("/nonexistent", 100);
  const std::string reply = box.serveLine(std::string(fuzz::text_of(data, size)));
  if (reply.empty() || reply.back() != '\n') __builtin_trap();
  return 0;
}
