#pragma once
// The frames the box receives, as text a person reads: one line a frame with its kind and
// fields, and the lines of the simulated box's frame log (DIR/carrum/frames.log) read back.
// The layouts are those of carrum/protocol.hpp; nothing here knows a byte offset of its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace carrum {

// The name of a mode number as a heartbeat carries it ("SB", "VTK" ...); empty for a number
// that names no mode.
std::string_view modeName(uint8_t mode);

// The drive flag word's set bits by name ("motor release", "motor keep duty", "correction gyro"),
// joined by ", "; other set bits as "bit N".
std::string driveFlagsText(uint16_t flags);

// One frame to the box as text: its kind and its fields, e.g.
//   heartbeat        mode 4 VTK   L 800 R 634   flags 0x0000
//   heartbeat        mode 1 SB    L 0 R 0   flags 0x0001 (motor release)
//   beep 1,2
// A frame whose check fails (length, CRC) or whose kind carries fields it does not reach is
// "bad" followed by its bytes.
std::string frameText(const uint8_t* data, std::size_t n);

// One line of the frame log: "SECONDS HEX HEX ..." for a checked frame, "SECONDS bad HEX ..."
// for bytes that were none (SECONDS on CLOCK_MONOTONIC).
struct LoggedFrame {
  double t = 0;
  bool ok = false;
  std::vector<uint8_t> bytes;
};
std::optional<LoggedFrame> parseFramesLogLine(std::string_view line);

// A frame log line decoded: "SECONDS  " and the frame's text (a "bad" line keeps its bytes);
// nothing for a line that is not one of the log's.
std::optional<std::string> framesLogLineText(std::string_view line);

}  // namespace carrum
