#pragma once
// Reading what a poll of the command FIFO or the vision fault FIFO found. Their writers write
// one message per write and no line end, so messages that waited together run together:
// several writes between two polls, junk written into the FIFO, a reader that fell behind.
// These functions find the messages again.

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

// What a token is to the command reader.
enum class CommandWord {
  none,   // no command word
  whole,  // a command word only as a whole token: a firmware update step, which junk that
          // happens to end in its word must never start
  glued,  // a command word as a whole token or at the end of a longer one
};

struct Commands {
  std::vector<std::string> commands;  // oldest first, each as one read of the FIFO would hold it
  std::size_t dropped = 0;            // bytes that belong to no command
  std::string held;                   // the end of bytes that may go on (ends_at_write false)
};
// The commands in the bytes of one poll, however many: the same bytes give the same commands
// whatever the number of bytes around them. A command starts where a command word
// (`word_kind`) is a whole token or, for a glued word, the last kMinGluedWord to
// kMaxGluedWord bytes of one, so a command written right after junk or right after another
// command is found. It runs to the next command's start, the next NUL or kCommandReadSize
// bytes, whichever comes first (a longer one is cut there, as one read cuts it); each is then
// read as one read of the FIFO is.
//
// `ends_at_write` false: the bytes may end anywhere, not where a write ended (a poll stopped
// by its bound), so their end is `held` for the caller to put before the next poll's bytes,
// as a line reader keeps the start of a line: the last command when it runs to the end and
// is shorter than kCommandReadSize, else the bytes' last token when it starts after the last
// command (its last kCommandReadSize bytes at most), which may hold the start of a command
// word. A command is so never taken with its arguments cut, and the commands of the two polls
// are those of the bytes read at once.
Commands split_commands(std::string_view bytes, const std::function<CommandWord(std::string_view)>& word_kind,
                        bool ends_at_write = true);

struct FaultBacklog {
  std::optional<std::string> report;  // the newest usable report's digits
  std::size_t dropped = 0;            // bytes not in it
};
// The newest usable fault report of a backlog: the last run of '0' and '1' long enough to be
// read (kFaultReportMinDigits); of a run longer than a report (reports written back to back)
// its last kFaultReportDigits digits, the newest report. Junk is no report: nothing then.
FaultBacklog newest_fault_report(std::string_view bytes);

}  // namespace protocol
