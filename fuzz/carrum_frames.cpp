// The motor box's frames as rollhub receives them: the 0x55 and 0xAA checks and every
// decoder, on raw bytes (most inputs fail the CRC; carrum_frames_crc gets past it).
#include <cstddef>
#include <cstdint>

#include "carrum/protocol.hpp"

using namespace carrum;

static void decodeAll(const uint8_t* data, std::size_t size) {
  if (auto N = checkFrame(data, size)) {
    if (*N > size) __builtin_trap();
    (void)decodeStatus(data, *N);
    (void)decodeVersionReply(data, *N);
    (void)decodeHeartBeat(data, *N);
    (void)decodeVersionRequest(data, *N);
    (void)hexText(data, *N);
  }
  for (std::size_t maxLen : {kMaxFrameLen, std::size_t{4096}}) {
    if (auto N = checkBurnFrame(data, size, maxLen)) {
      if (*N > size || *N > maxLen) __builtin_trap();
      (void)decodeBurnReply(data, *N);
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  decodeAll(data, size);
  return 0;
}
