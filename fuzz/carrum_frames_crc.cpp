// The motor box's frames with a right length and CRC, so the decoders see every field
// layout: the input's first byte picks 0x55 or 0xAA, the rest is the frame, whose length
// field and CRC are then set from the input's size. The check must then accept the frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "carrum/protocol.hpp"

using namespace carrum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool burn = data[0] & 1;
  std::vector<uint8_t> f(data + 1, data + size);
  const std::size_t headLen = burn ? 4 : 3;
  if (f.size() < headLen + 2) f.resize(headLen + 2, 0);
  const std::size_t N = f.size();
  if (!burn && N > kMaxFrameLen) return 0;
  if (burn && N > 4096) return 0;
  f[0] = burn ? kBurnStart : kFrameStart;
  if (burn) {
    f[2] = static_cast<uint8_t>(N >> 8);
    f[3] = static_cast<uint8_t>(N);
  } else {
    f[2] = static_cast<uint8_t>(N);
  }
  const uint16_t crc = App_CRC(f.data(), static_cast<uint16_t>(N - 2));
  f[N - 2] = static_cast<uint8_t>(crc >> 8);
  f[N - 1] = static_cast<uint8_t>(crc);
  if (burn) {
    const auto got = checkBurnFrame(f.data(), f.size(), 4096);
    if (!got || *got != N) __builtin_trap();
    (void)decodeBurnReply(f.data(), N);
  } else {
    const auto got = checkFrame(f.data(), f.size());
    if (!got || *got != N) __builtin_trap();
    (void)decodeStatus(f.data(), N);
    (void)decodeVersionReply(f.data(), N);
    (void)decodeHeartBeat(f.data(), N);
    (void)decodeVersionRequest(f.data(), N);
  }
  return 0;
}
