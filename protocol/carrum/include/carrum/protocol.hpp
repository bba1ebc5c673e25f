#pragma once
// The Carrum's wire protocol as pure functions: CRC, the frames rollhub sends, the checks
// and decoding of what the box sends back, and the 0xAA firmware frames in both directions.
// rollhub's link and the simulated box both build on this one source, so the two sides can
// never disagree about a byte.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace carrum {

// CRC-16/XMODEM: polynomial 0x1021, start 0, no reflection, no final XOR. Every frame's CRC.
uint16_t App_CRC(const uint8_t* data, uint16_t len);

// Each byte as two upper-case hex digits and one blank: the form frames are logged in.
std::string hexText(const uint8_t* data, std::size_t len);

// Start bytes and command numbers.
inline constexpr uint8_t kFrameStart = 0x55;
inline constexpr uint8_t kBurnStart = 0xAA;
enum CarrumCmd : uint8_t {
  kCarrumCmdStatus = 1,
  kCarrumCmdHeartBeat = 2,
  kCarrumCmdVersionRequest = 3,
  kCarrumCmdVersionReply = 4,
  kCarrumCmdNoParm5 = 5,
  kCarrumCmdNoParm6 = 6,
  kCarrumCmdBeep = 7,
  kCarrumCmdFlag = 8,
};
inline constexpr std::size_t kReadSize = 50;       // one read of the receive loop
inline constexpr std::size_t kMinFrameLen = 3;     // N accepted on receipt ...
inline constexpr std::size_t kMaxFrameLen = 49;    // ... up to this
inline constexpr std::size_t kHeartBeatLen = 12;
inline constexpr std::size_t kVersionRequestLen = 22;
inline constexpr std::size_t kNoParmLen = 5;
inline constexpr std::size_t kBeepLen = 7;
inline constexpr std::size_t kStatusLen = 39;
inline constexpr std::size_t kVersionReplyLen = 21;
inline constexpr std::size_t kFlagLen = 5;

// One queued frame for the box (the command queue's element).
struct USART_CMD_BUFFER_s {
  std::array<uint8_t, 20> buf{};
  uint8_t len = 0;
};

// A frame of any kind up to the largest 0x55 frame either side sends.
struct Frame {
  std::array<uint8_t, 64> bytes{};
  std::size_t len = 0;
  const uint8_t* data() const { return bytes.data(); }
  std::span<const uint8_t> view() const { return {bytes.data(), len}; }
};

// ---- frames rollhub sends ----
struct VersionRequestParams {
  float leftWheelDiam = 0;
  float rightWheelDiam = 0;
  uint16_t encoderCnt = 0;
  uint8_t hallPolePair = 0;
  float batMinVoltage = 0;
  uint16_t motorMotorDist = 0;
};
Frame buildHeartBeatFrame(uint8_t mode, int16_t wheelLeft, int16_t wheelRight, uint16_t driveFlags);
Frame buildVersionRequestFrame(const VersionRequestParams& p);
USART_CMD_BUFFER_s buildBeepFrame(uint8_t a, uint8_t b);
USART_CMD_BUFFER_s buildNoParmFrame(uint8_t cmd);

// ---- checks of what arrives ----
// A 0x55 frame at the start of `data` (n bytes read): its length N when 3 <= N <= 49, the
// bytes read cover N and the CRC matches; nothing otherwise.
std::optional<std::size_t> checkFrame(const uint8_t* data, std::size_t n);
// The same for a 0xAA frame (length in bytes 2-3, big-endian). `maxLen` bounds N.
std::optional<std::size_t> checkBurnFrame(const uint8_t* data, std::size_t n,
                                          std::size_t maxLen = kMaxFrameLen);

// ---- frames the box sends, decoded into plain values ----
// The status frame as rollhub stores it: right-hand values already negated, currents in
// amperes, the two derived speeds computed.
struct CarrumStatus {
  uint8_t modeProposal = 0;
  uint8_t modeRequest = 0;
  int16_t realSpeedLeft = 0;
  int16_t realSpeedRight = 0;
  int16_t targetSpeedLeft = 0;
  int16_t targetSpeedRight = 0;
  int16_t realLinearSpeed = 0;
  int16_t realTurnSpeed = 0;
  uint8_t temperatureLeft = 0;
  uint8_t temperatureRight = 0;
  float currentLeft = 0;
  float currentRight = 0;
  uint32_t pwmLeft = 0;
  uint32_t pwmRight = 0;
  float batVoltage = 0;
  uint32_t carrumStatus = 0;
  uint32_t odo = 0;
};
// Decodes a checked status frame of length N; nothing when N does not reach the last field.
std::optional<CarrumStatus> decodeStatus(const uint8_t* frame, std::size_t N);

struct CarrumVersions {
  std::array<std::string, 4> texts;  // IAP, Carrum, CC2530, handset as "[a.b.c.d]"
};
std::optional<CarrumVersions> decodeVersionReply(const uint8_t* frame, std::size_t N);
std::string versionText(const uint8_t quad[4]);

// ---- the box's side (the simulator builds these; tests use them too) ----
// The status frame as it goes on the wire: raw values, right-hand signs as the box has them.
struct StatusWire {
  uint8_t modeProposal = 0;
  uint8_t modeRequest = 0;
  int16_t speedLeft = 0;
  int16_t speedRight = 0;
  int16_t targetLeft = 0;
  int16_t targetRight = 0;
  uint8_t temperatureLeft = 0;
  uint8_t temperatureRight = 0;
  uint8_t currentLeft = 0;  // tenths of an ampere
  uint8_t currentRight = 0;
  uint32_t pwmLeft = 0;
  uint32_t pwmRight = 0;
  float batVoltage = 0;
  uint32_t status = 0;
  uint32_t odo = 0;
};
Frame buildStatusFrame(const StatusWire& s);
Frame buildVersionReplyFrame(const std::array<std::array<uint8_t, 4>, 4>& quads);
Frame buildFlagFrame();

struct HeartBeat {
  uint8_t mode = 0;
  int16_t wheelLeft = 0;
  int16_t wheelRight = 0;
  uint16_t driveFlags = 0;
};
std::optional<HeartBeat> decodeHeartBeat(const uint8_t* frame, std::size_t N);
std::optional<VersionRequestParams> decodeVersionRequest(const uint8_t* frame, std::size_t N);

// ---- firmware (0xAA) frames ----
enum BurnCode : uint8_t { kBurnStartCode = 1, kBurnStartAck = 2, kBurnDataCode = 3, kBurnDataAck = 4 };
inline constexpr std::size_t kBurnStartLen = 12;
inline constexpr std::size_t kBurnDataOverhead = 11;   // data frame = packet size + 11
inline constexpr std::size_t kBurnReplyLen = 11;       // the replies our box sends

// Start frame of an image: AA 01 00 0C 02 target count(4) CRC.
std::array<uint8_t, kBurnStartLen> buildBurnStartFrame(uint8_t target, uint32_t packetCount);
// Data frame `index` of `image` into `out` (at least packetSize + 11 bytes); bytes past the
// image's end are 0xFF. Returns the frame length.
std::size_t buildBurnDataFrame(uint32_t index, std::span<const uint8_t> image, uint32_t packetSize,
                               uint8_t* out);

// A checked start frame (target, packet count) or data frame (index, packet bytes) as the
// box takes them; nothing when N does not reach the fields.
struct BurnStart {
  uint8_t target = 0;
  uint32_t packetCount = 0;
};
std::optional<BurnStart> decodeBurnStartFrame(const uint8_t* frame, std::size_t N);
struct BurnData {
  uint32_t index = 0;
  std::span<const uint8_t> packet;
};
std::optional<BurnData> decodeBurnDataFrame(const uint8_t* frame, std::size_t N);

struct BurnReply {
  uint8_t code = 0;
  uint32_t index = 0;  // only for code 4
};
// A checked 0xAA reply of length N; nothing when N does not reach the fields of its code.
std::optional<BurnReply> decodeBurnReply(const uint8_t* frame, std::size_t N);
// The reply our simulated box sends: AA code 00 0B 02 index(4) CRC.
std::array<uint8_t, kBurnReplyLen> buildBurnReply(uint8_t code, uint32_t index);

}  // namespace carrum
