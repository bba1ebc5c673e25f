// rollhub's four FIFO readers: the input's first byte picks the reader (low two bits:
// command, person, line, fault; bit 2 switches the pipe and LR logs on), the rest is what it
// reads. The person and line readers take the rest as several reads, cut at each 0xFF byte,
// then a line end, so every input starts and ends with no partial line kept; bit 4 makes
// those reads end anywhere rather than where a write ended. With bit 3 set the input checks
// the line assembler instead: its lines, partial line and dropped count must not depend on
// where the reads cut the bytes, and stay within the line size; with bit 4 too, every read
// ends where a write ended, the messages stay within the line size, and reads that each end
// with a line end give the same lines as without write ends. With bit 5 set the command and
// fault readers take the rest as what one poll drained (a backlog when it is longer than one
// read), and the backlog's pieces must account for every byte. The handlers write into a
// private state record; the hooks to other threads do nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "private_record.hpp"
#include "protocol/backlog.hpp"
#include "protocol/fifo_messages.hpp"
#include "protocol/values.hpp"
#include "rollhub/fifo.hpp"

using namespace rollhub;

namespace {

const HubContext& context() {
  static const HubContext ctx = [] {
    HubContext c;
    c.segment = fuzz::private_record();
    c.logger = fuzz::quiet_logger("fifo");
    c.beeps->attach([](uint8_t, uint8_t) {});
    return c;
  }();
  return ctx;
}

StateSegment& side_record() { return *context().segment; }

FifoSide& side() {
  static FifoSide s(context(), FifoHooks{[](uint8_t) {}, [] { return true; }, [] {}, [](float) {}});
  return s;
}

std::vector<std::string_view> reads_of(std::string_view bytes) {
  std::vector<std::string_view> reads;
  for (std::size_t cut; (cut = bytes.find('\xff')) != std::string_view::npos; bytes.remove_prefix(cut + 1))
    reads.push_back(bytes.substr(0, cut));
  reads.push_back(bytes);
  return reads;
}

void check_assembler(std::string_view bytes) {
  constexpr std::size_t kMax = 24;  // small, so over-long lines come often
  protocol::LineAssembler whole(kMax), pieces(kMax);
  std::string joined;
  std::vector<std::string> by_pieces;
  for (auto read : reads_of(bytes)) {
    joined.append(read);
    for (auto& line : pieces.feed(read)) by_pieces.push_back(std::move(line));
    if (pieces.partial().size() > kMax) std::abort();
  }
  const auto at_once = whole.feed(joined);
  if (at_once != by_pieces || whole.partial() != pieces.partial() || whole.dropped() != pieces.dropped())
    std::abort();
  std::size_t kept = whole.partial().size();
  for (const auto& line : at_once) {
    if (line.size() > kMax || line.find('\n') != std::string::npos) std::abort();
    kept += line.size() + 1;
  }
  // Every byte is a line's, its line end, the partial line's or dropped (with the line ends
  // of dropped lines, which are counted nowhere).
  if (kept + whole.dropped() > joined.size()) std::abort();
}

bool reads_wheel_targets(std::string_view text) { return protocol::parse_wheel_targets(text).has_value(); }

void check_write_ends(std::string_view bytes) {
  constexpr std::size_t kMax = 24;
  protocol::LineAssembler plain(kMax), framed(kMax, reads_wheel_targets);
  std::vector<std::string> plain_lines, framed_lines;
  bool every_read_ends_a_line = true;
  std::size_t total = 0, kept = 0;
  for (auto read : reads_of(bytes)) {
    total += read.size();
    if (!read.empty() && read.back() != '\n') every_read_ends_a_line = false;
    for (auto& line : plain.feed(read)) plain_lines.push_back(std::move(line));
    for (auto& line : framed.feed(read, true)) {
      if (line.size() > kMax || line.find('\n') != std::string::npos) std::abort();
      kept += line.size();
      framed_lines.push_back(std::move(line));
    }
    if (framed.partial().size() > kMax) std::abort();
  }
  if (every_read_ends_a_line && framed_lines != plain_lines) std::abort();
  if (kept + framed.partial().size() + framed.dropped() > total) std::abort();
}

// The commands of a poll and its dropped bytes make up the whole; each is at most one
// read, holds no NUL and starts a token. The newest report is binary digits of a readable
// length.
void check_backlog(std::string_view bytes) {
  const auto commands = protocol::split_commands(bytes, [](std::string_view t) {
    return t == "Beep" || t == "LR" ? protocol::CommandWord::glued
           : t == "update"          ? protocol::CommandWord::whole
                                    : protocol::CommandWord::none;
  });
  std::size_t sum = commands.dropped;
  for (const auto& c : commands.commands) {
    if (c.empty() || c.size() > protocol::kCommandReadSize || c.find('\0') != std::string::npos) std::abort();
    if (protocol::split_tokens(c).empty()) std::abort();
    sum += c.size();
  }
  if (sum != bytes.size()) std::abort();
  const auto fault = protocol::newest_fault_report(bytes);
  if (fault.report) {
    if (fault.report->size() < static_cast<std::size_t>(protocol::kFaultReportMinDigits) ||
        fault.report->size() > static_cast<std::size_t>(protocol::kFaultReportDigits) ||
        fault.report->find_first_not_of("01") != std::string::npos)
      std::abort();
    if (fault.dropped + fault.report->size() != bytes.size()) std::abort();
  } else if (fault.dropped != bytes.size()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  if (data[0] & 8) {
    if (data[0] & 16) {
      check_write_ends(bytes);
    } else {
      check_assembler(bytes);
    }
    return 0;
  }
  const bool ends_at_write = (data[0] & 16) == 0;
  auto& info = *side_record().info();
  info.settings.vision_pipe_log.store((data[0] & 4) != 0);
  info.settings.LR_log.store((data[0] & 4) != 0);
  if (data[0] & 32) {
    check_backlog(bytes);
    if ((data[0] & 3) == 0) side().takeCommands(bytes);
    if ((data[0] & 3) == 3) side().takeFaults(bytes);
    return 0;
  }
  switch (data[0] & 3) {
    case 0: side().handleCommand(bytes); break;
    case 1:
      for (auto read : reads_of(bytes)) side().handlePerson(read, ends_at_write);
      side().handlePerson("\n");
      break;
    case 2:
      for (auto read : reads_of(bytes)) side().handleLine(read, ends_at_write);
      side().handleLine("\n");
      break;
    default: side().handleFault(bytes); break;
  }
  return 0;
}
