#pragma once
// Reading a backlog of the command FIFO or the vision fault FIFO: the bytes waiting at a poll
// when more than one read's worth has gathered (junk written into the FIFO, or a reader that
// fell behind). Their writers write one message per write and no line end, so the messages of
// a backlog run together; these functions find them again. A poll that finds at most one
// read's worth still reads it as one message (fifo_messages.hpp).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace protocol {

// A command word glued to what came before it (junk, another command's last argument) is
// found when it is this long; a longer or shorter one only as a whole token (random junk
// holds a two-letter word about once in every few mebibytes).
inline constexpr std::size_t kMinGluedWord = 4;
inline constexpr std::size_t kMaxGluedWord = 32;

struct CommandBacklog {
  std::vector<std::string> commands;  // oldest first, each as one read of the FIFO would hold it
  std::size_t dropped = 0;            // bytes that belong to no command
};
// The commands of a backlog. A command starts where a command word (`is_command_word`) ends a
// token: a whole token, or the last kMinGluedWord to kMaxGluedWord bytes of one, so a command
// written right after junk or right after another command is found. It runs to the next command's start, the next NUL or
// kCommandReadSize bytes, whichever comes first (a longer one is cut there, as one read cuts
// it); each is then read as one read of the FIFO is.
CommandBacklog split_command_backlog(std::string_view bytes,
                                     const std::function<bool(std::string_view)>& is_command_word);

struct FaultBacklog {
  std::optional<std::string> report;  // the newest usable report's digits
  std::size_t dropped = 0;            // bytes not in it
};
// The newest usable fault report of a backlog: the last run of '0' and '1' long enough to be
// read (kFaultReportMinDigits); of a run longer than a report (reports written back to back)
// its last kFaultReportDigits digits, the newest report. Junk is no report: nothing then.
FaultBacklog newest_fault_report(std::string_view bytes);

}  // namespace protocol
