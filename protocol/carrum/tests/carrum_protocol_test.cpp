/*
 * Pins the wire format down to the byte and tests that the checks and decoders turn away what they
 * should. Expected frames are written out as hex, so a mistake made alike in a builder and its
 * decoder still shows, which a round trip alone would miss. Other tests build a frame, damage or
 * shorten it, and expect no result. Frames that no builder produces are put together by hand and
 * sealed with App_CRC, so that they pass the check and reach the decoder's own length test.
 */
#include "carrum/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace carrum;

namespace {
std::string hex(const uint8_t* p, std::size_t n) {
  std::string s = hexText(p, n);
  // hexText ends with a blank; dropping it lets the expected strings end on a digit.
  if (!s.empty()) s.pop_back();
  return s;
}
std::string hex(const Frame& f) { return hex(f.data(), f.len); }
std::string hex(const USART_CMD_BUFFER_s& c) { return hex(c.buf.data(), c.len); }
template <std::size_t N>
std::string hex(const std::array<uint8_t, N>& a) { return hex(a.data(), N); }
}  // namespace

TEST(CarrumCrc, XmodemCheckValueAndEmptyRun) {
  const std::string digits = "123456789";
  // 0x31C3 is the customary check value of CRC-16/XMODEM over these nine digits; another start
  // value, reflection or a final XOR would give a different one.
  EXPECT_EQ(App_CRC(reinterpret_cast<const uint8_t*>(digits.data()), 9), 0x31C3);
  // A null pointer is allowed with length 0, because no byte is read.
  EXPECT_EQ(App_CRC(nullptr, 0), 0);
}

TEST(CarrumFrames, WorkedFramesToTheBox) {
  EXPECT_EQ(hex(buildHeartBeatFrame(4, 100, 100, 0)), "55 02 0C 04 00 64 00 64 00 00 E5 9B");
  EXPECT_EQ(hex(buildBeepFrame(1, 2)), "55 07 07 01 02 F1 AB");
  EXPECT_EQ(hex(buildNoParmFrame(5)), "55 05 05 1A 6E");
  EXPECT_EQ(hex(buildNoParmFrame(6)), "55 06 05 4F 3D");
  VersionRequestParams v{255.0f, 255.0f, 3520, 15, 24.2f, 600};
  // Shows both byte orders in one frame: 255.0 is 0x437F0000 and appears as 00 00 7F 43, while
  // 3520 appears as 0D C0 and 600 as 02 58.
  EXPECT_EQ(hex(buildVersionRequestFrame(v)),
            "55 03 16 00 00 7F 43 00 00 7F 43 0D C0 0F 9A 99 C1 41 02 58 0D BE");
  // Negative wheel targets travel as 16-bit two's complement, big-endian.
  auto hb = buildHeartBeatFrame(2, -1, -300, 0x0009);
  auto back = decodeHeartBeat(hb.data(), hb.len);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->wheelLeft, -1);
  EXPECT_EQ(back->wheelRight, -300);
  EXPECT_EQ(back->driveFlags, 9);
  auto vr = buildVersionRequestFrame(v);
  auto vback = decodeVersionRequest(vr.data(), vr.len);
  ASSERT_TRUE(vback);
  // 24.2 has no exact binary form, but the same 32 bits come back, so the comparison holds.
  EXPECT_FLOAT_EQ(vback->batMinVoltage, 24.2f);
  EXPECT_EQ(vback->motorMotorDist, 600);
}

TEST(CarrumFrames, CheckRejectsBadLengthBadCrcAndShortReads) {
  auto st = buildStatusFrame({});
  std::vector<uint8_t> buf(st.bytes.begin(), st.bytes.begin() + st.len);
  EXPECT_EQ(checkFrame(buf.data(), buf.size()), std::optional<std::size_t>(39));
  // Bytes after the frame in the same read do not matter.
  std::vector<uint8_t> longer = buf;
  longer.push_back(0x55);
  EXPECT_EQ(checkFrame(longer.data(), longer.size()), std::optional<std::size_t>(39));
  // A read that stops before N bytes: dropped, even though a stale buffer might hold the rest.
  EXPECT_FALSE(checkFrame(buf.data(), 38));
  auto bad = buf;
  // Byte 20 lies in the left PWM field, so start byte and length stay valid and only the CRC can
  // reject the frame.
  bad[20] ^= 1;
  EXPECT_FALSE(checkFrame(bad.data(), bad.size()));
  std::vector<uint8_t> n50(50, 0);
  n50[0] = 0x55;
  n50[1] = 0x01;
  // 0x32 is 50, one above the largest length accepted. The buffer does hold 50 bytes, so the
  // refusal comes from the upper bound and not from a short read.
  n50[2] = 0x32;
  EXPECT_FALSE(checkFrame(n50.data(), n50.size()));
  // A length of 2 is one below the minimum, and the five bytes read would cover it.
  std::vector<uint8_t> n2 = {0x55, 0x01, 0x02, 0, 0};
  EXPECT_FALSE(checkFrame(n2.data(), n2.size()));
  // The start byte of a firmware frame: checkFrame refuses it before it looks at length or CRC.
  buf[0] = 0xAA;
  EXPECT_FALSE(checkFrame(buf.data(), buf.size()));
}

TEST(CarrumFrames, ShortButValidFrameDoesNotDecodeAsStatus) {
  // A frame of N = 7 with command 1 passes length and CRC but lacks the status fields.
  uint8_t f[7] = {0x55, 0x01, 0x07, 0x04, 0x04};
  // The CRC runs over the first five bytes and is stored high byte first, as sealFrame would do
  // it.
  uint16_t crc = App_CRC(f, 5);
  f[5] = static_cast<uint8_t>(crc >> 8);
  f[6] = static_cast<uint8_t>(crc);
  ASSERT_EQ(checkFrame(f, 7), std::optional<std::size_t>(7));
  EXPECT_FALSE(decodeStatus(f, 7));
  EXPECT_FALSE(decodeVersionReply(f, 7));
}

TEST(CarrumFrames, StatusDecodingSignsDivisionAndFloat) {
  // rightWire is the raw value as the box sends it; wantRight is the same value after decoding,
  // with its sign turned.
  struct Case {
    int16_t left, rightWire;
    int16_t wantRight, wantLinear, wantTurn;
  };
  const Case cases[] = {
      {0, 1, -1, 0, 0},           // right speed 00 01 is stored as -1
      {10, -10, 10, 10, 0},       // left 00 0A, right FF F6
      {-3, 0, 0, -1, -1},         // division truncates toward zero, not down
      {3, 0, 0, 1, 1},
      {0, -32768, -32768, -16384, 16384},  // negation in 16 bits
  };
  for (const auto& c : cases) {
    StatusWire w;
    // Only the speeds are set, and the other fields keep their zero defaults, so a case depends on
    // nothing but its own row.
    w.speedLeft = c.left;
    w.speedRight = c.rightWire;
    auto f = buildStatusFrame(w);
    auto s = decodeStatus(f.data(), f.len);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->realSpeedRight, c.wantRight) << c.left << "," << c.rightWire;
    EXPECT_EQ(s->realLinearSpeed, c.wantLinear) << c.left << "," << c.rightWire;
    EXPECT_EQ(s->realTurnSpeed, c.wantTurn) << c.left << "," << c.rightWire;
  }
  StatusWire w;
  w.modeProposal = 1;
  w.modeRequest = 4;
  w.targetLeft = 50;
  // Same value as the left target, yet expected back as -50, since the right-hand target is
  // negated as well.
  w.targetRight = 50;
  // 200 does not fit a signed byte, so this would come back negative if the temperature were ever
  // read as one.
  w.temperatureLeft = 200;
  w.currentLeft = 12;
  // With the top bit set and four different bytes, this catches both a sign error and a wrong byte
  // order in the 32-bit fields.
  w.pwmLeft = 0xDEADBEEF;
  // 25.375 is exact in binary, so its four bytes can be stated in full.
  w.batVoltage = 25.375f;
  w.status = (1u << 12) | (1u << 16);
  w.odo = 0xFFFFFFF0u;
  auto f = buildStatusFrame(w);
  // The battery float is little-endian at bytes 25-28.
  EXPECT_EQ(hex(f.data() + 25, 4), "00 00 CB 41");
  auto s = decodeStatus(f.data(), f.len);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->modeProposal, 1);
  EXPECT_EQ(s->modeRequest, 4);
  EXPECT_EQ(s->targetSpeedRight, -50);
  EXPECT_EQ(s->temperatureLeft, 200);
  EXPECT_FLOAT_EQ(s->currentLeft, 1.2f);
  EXPECT_EQ(s->pwmLeft, 0xDEADBEEFu);
  EXPECT_FLOAT_EQ(s->batVoltage, 25.375f);
  EXPECT_EQ(s->carrumStatus, (1u << 12) | (1u << 16));
  EXPECT_EQ(s->odo, 0xFFFFFFF0u);
}

TEST(CarrumFrames, VersionReplyTexts) {
  // The quads mix one-, two- and three-digit numbers and zeros, to show that no number is padded
  // or left out.
  auto f = buildVersionReplyFrame({{{1, 0, 3, 12}, {2, 1, 0, 0}, {255, 0, 0, 1}, {0, 0, 0, 0}}});
  ASSERT_TRUE(checkFrame(f.data(), f.len));
  auto v = decodeVersionReply(f.data(), f.len);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->texts[0], "[1.0.3.12]");
  EXPECT_EQ(v->texts[2], "[255.0.0.1]");
  EXPECT_EQ(v->texts[3], "[0.0.0.0]");
}

TEST(CarrumBurnFrames, StartFrameAndDataFramesOfA1025ByteImage) {
  // Three packets are one more than 1025 bytes need at 1024 each, so that the loop below also
  // covers a packet lying wholly past the image's end.
  EXPECT_EQ(hex(buildBurnStartFrame(4, 3)), "AA 01 00 0C 02 04 00 00 00 03 C2 95");
  std::vector<uint8_t> image(1025);
  // Neighbouring bytes differ, so a copy shifted by one position is noticed; a constant image
  // would hide it.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> out(1035);
  for (uint32_t idx = 0; idx < 3; ++idx) {
    // The same buffer serves the three packets, so bytes left over from an earlier one would show
    // up where 0xFF is expected.
    ASSERT_EQ(buildBurnDataFrame(idx, image, 1024, out.data()), 1035u);
    EXPECT_EQ(hex(out.data(), 9), "AA 03 04 0B 02 00 00 00 0" + std::to_string(idx));
    // The limit of 2000 is needed because the default of 49 would refuse a 1035-byte frame.
    ASSERT_EQ(checkBurnFrame(out.data(), out.size(), 2000), std::optional<std::size_t>(1035));
    for (std::size_t k = 0; k < 1024; ++k) {
      const std::size_t at = idx * 1024 + k;
      // Index 0 is all image, index 1 has one image byte and 1023 of filler, and index 2 is filler
      // only.
      const uint8_t want = at < image.size() ? image[at] : 0xFF;
      ASSERT_EQ(out[9 + k], want) << "frame " << idx << " byte " << k;
    }
  }
}

TEST(CarrumBurnFrames, RepliesNeedTheirFields) {
  auto r2 = buildBurnReply(kBurnStartAck, 0);
  auto n2 = checkBurnFrame(r2.data(), r2.size());
  ASSERT_TRUE(n2);
  EXPECT_EQ(decodeBurnReply(r2.data(), *n2)->code, kBurnStartAck);
  // Four different index bytes reveal any mix-up in their order.
  auto r4 = buildBurnReply(kBurnDataAck, 0x01020304);
  auto n4 = checkBurnFrame(r4.data(), r4.size());
  ASSERT_TRUE(n4);
  EXPECT_EQ(decodeBurnReply(r4.data(), *n4)->index, 0x01020304u);
  // A valid code-4 reply too short to hold an index is not taken.
  uint8_t shortR[6] = {0xAA, 0x04, 0x00, 0x06};
  uint16_t crc = App_CRC(shortR, 4);
  shortR[4] = static_cast<uint8_t>(crc >> 8);
  shortR[5] = static_cast<uint8_t>(crc);
  // The frame has to pass the check first; only then does the refusal below prove that
  // decodeBurnReply tests the length for code 4.
  ASSERT_TRUE(checkBurnFrame(shortR, 6));
  EXPECT_FALSE(decodeBurnReply(shortR, 6));
  EXPECT_FALSE(checkBurnFrame(r4.data(), 10));  // read shorter than N
}
