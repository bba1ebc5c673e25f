/*
 * Recovers separate messages from FIFO bytes that have run together. Commands are found front to
 * back: one pass collects where command words start, a second cuts the bytes at those starts, and
 * an unfinished end may be held for the next poll. Fault reports are searched from the back, so
 * the newest usable one is met first. Both count the bytes they leave out.
 */
#include "protocol/backlog.hpp"

#include <algorithm>

#include "protocol/fifo_messages.hpp"
#include "protocol/values.hpp"

namespace protocol {

namespace {

bool ends_token(char c) { return c == '\0' || kSeparators.find(c) != std::string_view::npos; }
bool binary_digit(char c) { return c == '0' || c == '1'; }

}  // namespace

Commands split_commands(std::string_view bytes, const std::function<CommandWord(std::string_view)>& word_kind,
                        bool ends_at_write) {
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < bytes.size();) {
    if (ends_token(bytes[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < bytes.size() && !ends_token(bytes[end])) ++end;
    // Never empty, so size() - 1 below cannot wrap. If "Beep" is a glued word, "xxBeep" fails
    // whole and at 5 bytes, then matches at 4 and starts at offset 2.
    const std::string_view token = bytes.substr(at, end - at);
    if (word_kind(token) != CommandWord::none) {
      starts.push_back(at);
    } else {
      // The longest word that ends the token: junk before it is not part of it.
      for (std::size_t n = std::min(token.size() - 1, kMaxGluedWord); n >= kMinGluedWord; --n)
        if (word_kind(token.substr(token.size() - n)) == CommandWord::glued) {
          starts.push_back(end - n);
          break;
        }
    }
    at = end;
  }
  Commands out;
  std::size_t taken = 0;
  std::size_t last_start = 0, last_end = 0;  // of the last command
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t start = starts[k];
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] : bytes.size();
    // Without a NUL, find gives npos and the other limits decide. With both words glued,
    // "Beep:2,2ModeChange:SB" is cut at 8 into two commands.
    end = std::min({end, start + kCommandReadSize, bytes.find('\0', start)});
    out.commands.emplace_back(bytes.substr(start, end - start));
    taken += end - start;
    last_start = start;
    last_end = end;
  }
  if (!ends_at_write && !bytes.empty()) {
    std::size_t hold = bytes.size();
    if (!out.commands.empty() && last_end == bytes.size() && last_end - last_start < kCommandReadSize) {
      hold = last_start;  // the last command may go on
      out.commands.pop_back();
      // These bytes move to held, so they must leave taken or dropped would come out too small.
      taken -= last_end - last_start;
    } else {
      // With no command yet, "junkMod" is held whole, so a following "eChange:SB" can complete the
      // word. Bytes ending in a separator hold nothing.
      std::size_t token = bytes.size();
      while (token > 0 && !ends_token(bytes[token - 1])) --token;
      // A token that began inside the last command is that command's, cut as one read cuts it.
      if (token >= last_end) hold = std::max(token, bytes.size() - std::min(bytes.size(), kCommandReadSize));
    }
    out.held = std::string(bytes.substr(hold));
  }
  out.dropped = bytes.size() - taken - out.held.size();
  return out;
}

FaultBacklog newest_fault_report(std::string_view bytes) {
  FaultBacklog out;
  for (std::size_t at = bytes.size(); at > 0;) {
    while (at > 0 && !binary_digit(bytes[at - 1])) --at;
    const std::size_t end = at;
    while (at > 0 && binary_digit(bytes[at - 1])) --at;
    const std::size_t run = end - at;
    // A short run is passed over for an older one: "00000000001x101" skips the 3 digits at the
    // end, reports the 11 before the x and drops 4 bytes.
    if (run >= static_cast<std::size_t>(kFaultReportMinDigits)) {
      const std::size_t size = std::min(run, static_cast<std::size_t>(kFaultReportDigits));
      out.report = std::string(bytes.substr(end - size, size));
      break;
    }
  }
  out.dropped = bytes.size() - (out.report ? out.report->size() : 0);
  return out;
}

}  // namespace protocol
