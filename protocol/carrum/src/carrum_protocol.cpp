/*
 * Builds, checks and decodes the frames of the link, for both ends of it. A builder writes start
 * byte, command or code and length, then the fields at fixed offsets, and seals the frame last,
 * since the CRC covers what stands before it. On receipt the check comes first: it tests start
 * byte, length and CRC and returns N, from which a decoder tells whether its fields are present.
 * The decoders do not look at the CRC again. Nothing is kept between calls; the one shared object
 * is the constant CRC table.
 */
#include "carrum/protocol.hpp"

#include <algorithm>
#include <cstring>

namespace carrum {
namespace {

// Table for CRC-16/XMODEM, built once at compile time: one lookup per byte keeps the CRC of
// a 1035-byte firmware frame cheap.
constexpr std::array<uint16_t, 256> makeCrcTable() {
  std::array<uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i << 8);
    // Shifts one bit out per round and folds the polynomial in when that bit was set. For i = 1, c
    // starts at 0x0100, reaches 0x8000 after seven rounds, and the eighth leaves 0x1021 as the
    // entry.
    for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? static_cast<uint16_t>((c << 1) ^ 0x1021) : static_cast<uint16_t>(c << 1);
    t[i] = c;
  }
  return t;
}
constexpr auto kCrcTable = makeCrcTable();

// Integers go most significant byte first, unlike the floats below: 600 (0x0258) becomes 02 58.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Floats travel as IEEE-754 single precision, least significant byte first.
void putFloatLE(uint8_t* p, float f) {
  uint32_t v;
  // memcpy takes the float's bits without breaking the aliasing rules. The shifts then work on the
  // value, so the wire order does not depend on the host's: 25.375 is 0x41CB0000 and goes out as
  // 00 00 CB 41.
  std::memcpy(&v, &f, 4);
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t* p) {
  // Each byte is widened to uint32_t before its shift; as a plain int, a first byte of 0x80 or
  // more would be shifted into the sign bit.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
float getFloatLE(const uint8_t* p) {
  uint32_t v = uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  float f;
  std::memcpy(&f, &v, 4);
  return f;
}
// Negation in 16-bit two's complement (-32768 stays -32768).
int16_t neg16(int16_t v) { return static_cast<int16_t>(-static_cast<int32_t>(v)); }

// Header, payload written by the caller, then the CRC over everything before it.
void sealFrame(uint8_t* p, std::size_t n) {
  // Needs n of at least 2 and bytes 0 to n - 3 final, the length field included. A field changed
  // after this call makes the receiver's check fail.
  put16(p + n - 2, App_CRC(p, static_cast<uint16_t>(n - 2)));
}

}  // namespace

uint16_t App_CRC(const uint8_t* data, uint16_t len) {
  uint16_t crc = 0;
  // The top byte of the running CRC, XORed with the next data byte, picks the table entry. With
  // len 0 the loop does not run, so data is not read and the result is 0.
  for (uint16_t i = 0; i < len; ++i)
    crc = static_cast<uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFF]);
  return crc;
}

std::string hexText(const uint8_t* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Three characters a byte, the last one a blank too; callers that want none at the end remove it
  // themselves.
  out.reserve(len * 3);
  for (std::size_t i = 0; i < len; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
    out.push_back(' ');
  }
  return out;
}

Frame buildHeartBeatFrame(uint8_t mode, int16_t wheelLeft, int16_t wheelRight, uint16_t driveFlags) {
  Frame f;
  uint8_t* p = f.bytes.data();
  p[0] = kFrameStart;
  p[1] = kCarrumCmdHeartBeat;
  p[2] = kHeartBeatLen;
  p[3] = mode;
  // The cast keeps the bit pattern, so -300 travels as FE D4 and decodeHeartBeat gets -300 back.
  put16(p + 4, static_cast<uint16_t>(wheelLeft));
  put16(p + 6, static_cast<uint16_t>(wheelRight));
  put16(p + 8, driveFlags);
  sealFrame(p, kHeartBeatLen);
  f.len = kHeartBeatLen;
  return f;
}

Frame buildVersionRequestFrame(const VersionRequestParams& v) {
  Frame f;
  uint8_t* p = f.bytes.data();
  p[0] = kFrameStart;
  p[1] = kCarrumCmdVersionRequest;
  p[2] = kVersionRequestLen;
  // The two byte orders mix in this frame: the three floats are little-endian, the two 16-bit
  // counts big-endian. decodeVersionRequest mirrors these offsets, so both must change together.
  putFloatLE(p + 3, v.leftWheelDiam);
  putFloatLE(p + 7, v.rightWheelDiam);
  put16(p + 11, v.encoderCnt);
  p[13] = v.hallPolePair;
  putFloatLE(p + 14, v.batMinVoltage);
  put16(p + 18, v.motorMotorDist);
  sealFrame(p, kVersionRequestLen);
  f.len = kVersionRequestLen;
  return f;
}

USART_CMD_BUFFER_s buildBeepFrame(uint8_t a, uint8_t b) {
  USART_CMD_BUFFER_s c;
  // The list sets the first five bytes and zeroes the rest of the 20; the seal then fills bytes 5
  // and 6.
  c.buf = {kFrameStart, kCarrumCmdBeep, kBeepLen, a, b};
  sealFrame(c.buf.data(), kBeepLen);
  c.len = kBeepLen;
  return c;
}

USART_CMD_BUFFER_s buildNoParmFrame(uint8_t cmd) {
  USART_CMD_BUFFER_s c;
  c.buf = {kFrameStart, cmd, kNoParmLen};
  sealFrame(c.buf.data(), kNoParmLen);
  c.len = kNoParmLen;
  return c;
}

std::optional<std::size_t> checkFrame(const uint8_t* data, std::size_t n) {
  // The size test comes first, so that bytes 0 and 2 are known to exist before they are read.
  if (n < kMinFrameLen || data[0] != kFrameStart) return std::nullopt;
  const std::size_t N = data[2];
  // The bytes read must cover the frame: a short read never lends stale bytes to a field.
  if (N < kMinFrameLen || N > kMaxFrameLen || N > n) return std::nullopt;
  // N is at least 3 here, so N - 2 cannot wrap below zero, and N <= n keeps both CRC bytes inside
  // what was read.
  if (App_CRC(data, static_cast<uint16_t>(N - 2)) != get16(data + N - 2)) return std::nullopt;
  return N;
}

std::optional<std::size_t> checkBurnFrame(const uint8_t* data, std::size_t n, std::size_t maxLen) {
  // Four bytes are needed because the length takes two here. The default maxLen of 49 fits the
  // short replies; a data frame of 1035 bytes passes only if the caller raises it.
  if (n < 4 || data[0] != kBurnStart) return std::nullopt;
  const std::size_t N = get16(data + 2);
  if (N < kMinFrameLen || N > maxLen || N > n) return std::nullopt;
  if (App_CRC(data, static_cast<uint16_t>(N - 2)) != get16(data + N - 2)) return std::nullopt;
  return N;
}

std::optional<CarrumStatus> decodeStatus(const uint8_t* p, std::size_t N) {
  // The command byte is not tested here, so the caller must already have matched it.
  if (N < kStatusLen) return std::nullopt;  // the odometer ends at byte 36, the CRC follows
  CarrumStatus s;
  s.modeProposal = p[3];
  s.modeRequest = p[4];
  s.realSpeedLeft = static_cast<int16_t>(get16(p + 5));
  // The box counts the right wheel with the opposite sign: FF F6 on the wire is -10 and is stored
  // as 10. Both derived speeds below use the negated value, so this line has to come before them.
  s.realSpeedRight = neg16(static_cast<int16_t>(get16(p + 7)));
  // int arithmetic: C++ division truncates toward zero, as the box's figures expect.
  s.realLinearSpeed = static_cast<int16_t>((s.realSpeedLeft + s.realSpeedRight) / 2);
  // The difference can exceed 16 bits, but halving brings it back in range: left 0 and right
  // -32768 give 32768 / 2 = 16384.
  s.realTurnSpeed = static_cast<int16_t>((s.realSpeedLeft - s.realSpeedRight) / 2);
  s.targetSpeedLeft = static_cast<int16_t>(get16(p + 9));
  s.targetSpeedRight = neg16(static_cast<int16_t>(get16(p + 11)));
  s.temperatureLeft = p[13];
  s.temperatureRight = p[14];
  // The wire holds tenths of an ampere in one byte: 12 becomes 1.2, and 25.5 is the largest
  // current it can carry.
  s.currentLeft = static_cast<float>(p[15] / 10.0);
  s.currentRight = static_cast<float>(p[16] / 10.0);
  s.pwmLeft = get32(p + 17);
  s.pwmRight = get32(p + 21);
  s.batVoltage = getFloatLE(p + 25);
  s.carrumStatus = get32(p + 29);
  s.odo = get32(p + 33);
  return s;
}

std::string versionText(const uint8_t q[4]) {
  return "[" + std::to_string(q[0]) + "." + std::to_string(q[1]) + "." + std::to_string(q[2]) + "." +
         std::to_string(q[3]) + "]";
}

std::optional<CarrumVersions> decodeVersionReply(const uint8_t* p, std::size_t N) {
  if (N < kVersionReplyLen) return std::nullopt;
  CarrumVersions v;
  // The four quads start at bytes 3, 7, 11 and 15 and end at byte 18, just before the CRC.
  for (int i = 0; i < 4; ++i) v.texts[i] = versionText(p + 3 + 4 * i);
  return v;
}

Frame buildStatusFrame(const StatusWire& s) {
  Frame f;
  uint8_t* p = f.bytes.data();
  p[0] = kFrameStart;
  p[1] = kCarrumCmdStatus;
  p[2] = kStatusLen;
  p[3] = s.modeProposal;
  p[4] = s.modeRequest;
  put16(p + 5, static_cast<uint16_t>(s.speedLeft));
  // Right-hand values go out as given, while decodeStatus negates them: a targetRight of 50 reads
  // back as -50. The other offsets and types must match that decoder field by field.
  put16(p + 7, static_cast<uint16_t>(s.speedRight));
  put16(p + 9, static_cast<uint16_t>(s.targetLeft));
  put16(p + 11, static_cast<uint16_t>(s.targetRight));
  p[13] = s.temperatureLeft;
  p[14] = s.temperatureRight;
  p[15] = s.currentLeft;
  p[16] = s.currentRight;
  put32(p + 17, s.pwmLeft);
  put32(p + 21, s.pwmRight);
  putFloatLE(p + 25, s.batVoltage);
  put32(p + 29, s.status);
  put32(p + 33, s.odo);
  sealFrame(p, kStatusLen);
  f.len = kStatusLen;
  return f;
}

Frame buildVersionReplyFrame(const std::array<std::array<uint8_t, 4>, 4>& quads) {
  Frame f;
  uint8_t* p = f.bytes.data();
  p[0] = kFrameStart;
  p[1] = kCarrumCmdVersionReply;
  p[2] = kVersionReplyLen;
  for (int i = 0; i < 4; ++i) std::copy(quads[i].begin(), quads[i].end(), p + 3 + 4 * i);
  sealFrame(p, kVersionReplyLen);
  f.len = kVersionReplyLen;
  return f;
}

Frame buildFlagFrame() {
  Frame f;
  f.bytes[0] = kFrameStart;
  f.bytes[1] = kCarrumCmdFlag;
  f.bytes[2] = kFlagLen;
  sealFrame(f.bytes.data(), kFlagLen);
  f.len = kFlagLen;
  return f;
}

std::optional<HeartBeat> decodeHeartBeat(const uint8_t* p, std::size_t N) {
  // Length and command are both tested, so a longer frame of another kind is not read as a
  // heartbeat.
  if (N < kHeartBeatLen || p[1] != kCarrumCmdHeartBeat) return std::nullopt;
  return HeartBeat{p[3], static_cast<int16_t>(get16(p + 4)), static_cast<int16_t>(get16(p + 6)), get16(p + 8)};
}

std::optional<VersionRequestParams> decodeVersionRequest(const uint8_t* p, std::size_t N) {
  if (N < kVersionRequestLen || p[1] != kCarrumCmdVersionRequest) return std::nullopt;
  VersionRequestParams v;
  v.leftWheelDiam = getFloatLE(p + 3);
  v.rightWheelDiam = getFloatLE(p + 7);
  v.encoderCnt = get16(p + 11);
  v.hallPolePair = p[13];
  v.batMinVoltage = getFloatLE(p + 14);
  v.motorMotorDist = get16(p + 18);
  return v;
}

std::array<uint8_t, kBurnStartLen> buildBurnStartFrame(uint8_t target, uint32_t packetCount) {
  std::array<uint8_t, kBurnStartLen> f{};
  f[0] = kBurnStart;
  f[1] = kBurnStartCode;
  put16(f.data() + 2, kBurnStartLen);
  f[4] = 0x02;
  f[5] = target;
  put32(f.data() + 6, packetCount);
  sealFrame(f.data(), kBurnStartLen);
  return f;
}

std::size_t buildBurnDataFrame(uint32_t index, std::span<const uint8_t> image, uint32_t packetSize,
                               uint8_t* out) {
  // The length field has 16 bits, so packetSize may be at most 65524. A packet of 1024 gives 1035,
  // sent as 04 0B.
  const std::size_t len = std::size_t{packetSize} + kBurnDataOverhead;
  out[0] = kBurnStart;
  out[1] = kBurnDataCode;
  put16(out + 2, static_cast<uint16_t>(len));
  out[4] = 0x02;
  put32(out + 5, index);
  uint8_t* payload = out + 9;
  // Filling the whole packet first means the copy below need not handle the tail.
  std::fill(payload, payload + packetSize, uint8_t{0xFF});
  const std::size_t from = std::size_t{index} * packetSize;
  // Also keeps the subtraction below from wrapping. For a 1025-byte image and 1024-byte packets,
  // index 1 copies one byte, and index 2 starts at 2048, copies nothing and stays all 0xFF.
  if (from < image.size()) {
    const std::size_t take = std::min<std::size_t>(packetSize, image.size() - from);
    std::memcpy(payload, image.data() + from, take);
  }
  sealFrame(out, len);
  return len;
}

std::optional<BurnStart> decodeBurnStartFrame(const uint8_t* p, std::size_t N) {
  if (N < kBurnStartLen || p[1] != kBurnStartCode) return std::nullopt;
  return BurnStart{p[5], get32(p + 6)};
}

std::optional<BurnData> decodeBurnDataFrame(const uint8_t* p, std::size_t N) {
  if (N <= kBurnDataOverhead || p[1] != kBurnDataCode) return std::nullopt;
  // The span points into the caller's frame and holds no copy, so it is valid only as long as that
  // buffer is. At least one packet byte is present, since N exceeds the overhead.
  return BurnData{get32(p + 5), {p + 9, N - kBurnDataOverhead}};
}

std::optional<BurnReply> decodeBurnReply(const uint8_t* p, std::size_t N) {
  if (N < 6) return std::nullopt;  // start byte, code, length, CRC at the least
  BurnReply r{p[1], 0};
  // Only this code has its index read; for the others index stays 0, even when the frame carries
  // one.
  if (r.code == kBurnDataAck) {
    if (N < 11) return std::nullopt;  // the index ends at byte 8
    r.index = get32(p + 5);
  }
  return r;
}

std::array<uint8_t, kBurnReplyLen> buildBurnReply(uint8_t code, uint32_t index) {
  std::array<uint8_t, kBurnReplyLen> f{};
  f[0] = kBurnStart;
  f[1] = code;
  put16(f.data() + 2, kBurnReplyLen);
  f[4] = 0x02;
  put32(f.data() + 5, index);
  sealFrame(f.data(), kBurnReplyLen);
  return f;
}

}  // namespace carrum
