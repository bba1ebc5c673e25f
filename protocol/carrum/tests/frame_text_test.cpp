// The frames the box receives as text, and the box's frame log read back.

#include "carrum/frame_text.hpp"
#include "carrum/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace carrum;

namespace {

// Passes only the first len bytes, so whatever the frame's storage holds past its length stays out
// of the text.
std::string text(const Frame& f) { return frameText(f.data(), f.len); }

TEST(CarrumFrameText, EachKindOfFrameToTheBox) {
  const VersionRequestParams v{255.0f, 255.0f, 3520, 15, 24.2f, 600};
  const auto beep = buildBeepFrame(1, 2);
  const auto five = buildNoParmFrame(5);
  const auto start = buildBurnStartFrame(2, 3);
  // Room for a full 1024-byte payload and the overhead must exist before the builder writes; the
  // length it returns then trims the vector to the frame itself.
  std::vector<uint8_t> data(1024 + kBurnDataOverhead);
  const std::vector<uint8_t> image(1500, 0x11);
  // Packets count from 1: of the 1500-byte image, packet 1 carries a full 1024 bytes and would
  // leave 476 for the next.
  data.resize(buildBurnDataFrame(1, image, 1024, data.data()));
  struct Case {
    std::string got, want;
  };
  // Each expected text is compared whole, spacing included. Mode 7 has no name there, and blanks
  // keep its L in the column it has for mode 4.
  const std::vector<Case> cases = {
      {text(buildHeartBeatFrame(4, 800, 634, 0)), "heartbeat        mode 4 VTK    L 800 R 634   flags 0x0000"},
      {text(buildHeartBeatFrame(1, 0, 0, 0x0001)), "heartbeat        mode 1 SB     L 0 R 0   flags 0x0001 (motor release)"},
      // Signed targets, every named flag and one the layout leaves unused.
      {text(buildHeartBeatFrame(10, -300, 32767, 0x000F)),
       "heartbeat        mode 10 VTR    L -300 R 32767   flags 0x000F (motor release, motor keep duty, bit 2, correction gyro)"},
      {text(buildHeartBeatFrame(7, 1, 2, 0)), "heartbeat        mode 7        L 1 R 2   flags 0x0000"},
      {text(buildVersionRequestFrame(v)),
       "version request  wheels 255.0/255.0 mm, encoder 3520, pole pairs 15, battery min 24.20 V, wheel base 600 mm"},
      {frameText(beep.buf.data(), beep.len), "beep 1,2"},
      {frameText(five.buf.data(), five.len), "command 5"},
      {frameText(start.data(), start.size()), "burn start       target 2, 3 packets"},
      {frameText(data.data(), data.size()), "burn data        packet 1, 1024 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(CarrumFrameText, AFrameThatFailsItsCheckIsBadWithItsBytes) {
  Frame hb = buildHeartBeatFrame(4, 100, 100, 0);
  // Byte 5 is the low byte of the left target: 100 (0x64) becomes 0x65 while E5 9B stays the CRC
  // of the old bytes.
  hb.bytes[5] ^= 1;  // CRC no longer matches
  EXPECT_EQ(text(hb), "bad 55 02 0C 04 00 65 00 64 00 00 E5 9B");
  // Checked, but too short for a heartbeat's fields.
  const uint8_t shortBeat[] = {0x55, 0x02, 0x05, 0, 0};
  uint8_t sealed[5];
  std::copy(std::begin(shortBeat), std::end(shortBeat), sealed);
  // The CRC covers the first three bytes and is stored high byte first, so only the length is
  // wrong: 5 bytes against a heartbeat's 12.
  const uint16_t crc = App_CRC(sealed, 3);
  sealed[3] = static_cast<uint8_t>(crc >> 8);
  sealed[4] = static_cast<uint8_t>(crc);
  // Searching back from position 0 can match only at the start, which leaves the two computed CRC
  // bytes open.
  EXPECT_EQ(frameText(sealed, 5).rfind("bad 55 02 05", 0), 0u) << frameText(sealed, 5);
  const uint8_t junk[] = {0x12, 0x34};
  EXPECT_EQ(frameText(junk, 2), "bad 12 34");
}

TEST(CarrumFrameText, FrameLogLinesReadBack) {
  const auto hb = parseFramesLogLine("1234.500000 55 02 0C 04 00 64 00 64 00 00 E5 9B \n");
  ASSERT_TRUE(hb);
  EXPECT_DOUBLE_EQ(hb->t, 1234.5);
  EXPECT_TRUE(hb->ok);
  ASSERT_EQ(hb->bytes.size(), 12u);
  const auto decoded = decodeHeartBeat(hb->bytes.data(), hb->bytes.size());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->wheelLeft, 100);

  // A line marked bad still parses: ok is false, but its bytes are kept for display.
  const auto bad = parseFramesLogLine("7.000001 bad 12 34 ");
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->ok);
  EXPECT_EQ(bad->bytes, (std::vector<uint8_t>{0x12, 0x34}));

  EXPECT_EQ(framesLogLineText("1234.500000 55 02 0C 04 00 64 00 64 00 00 E5 9B "),
            "1234.500000  heartbeat        mode 4 VTK    L 100 R 100   flags 0x0000");
  EXPECT_EQ(framesLogLineText("7.000001 bad 12 34 "), "7.000001  bad 12 34");
  // Refused in turn: no time, a time without bytes, a byte of one digit or with a non-hex
  // character, a time that is not a number, and "bad" with nothing after it.
  for (const char* notALine : {"", "hello", "12.5", "12.5 ", "12.5 5", "12.5 55 0", "12.5 5X", "nan 55", "12.5 bad "})
    EXPECT_FALSE(parseFramesLogLine(notALine)) << notALine;
}

}  // namespace
