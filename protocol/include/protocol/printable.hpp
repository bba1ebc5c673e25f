#pragma once
// Text that came from outside (a FIFO, the motor box) shown in a log line: one line, no
// terminal control sequences, every byte still readable.

#include <string>
#include <string_view>

namespace protocol {

// `text` with printable ASCII kept as it is and everything else escaped: "\n", "\r", "\t",
// "\\" for a backslash, and "\xHH" (two lower-case hex digits) for every other byte below 0x20,
// DEL and every byte from 0x80 up.
std::string printable(std::string_view text);

}  // namespace protocol
