// What a poll of the command and fault FIFOs found: the messages found again in bytes that
// ran together, and what is dropped.

#include "protocol/backlog.hpp"

#include <gtest/gtest.h>

#include <set>

#include "protocol/fifo_messages.hpp"
#include "protocol/printable.hpp"

using namespace protocol;
using namespace std::string_literals;

TEST(Backlog, CommandsAreFoundByTheirWords) {
  const std::set<std::string, std::less<>> words = {"ModeChange", "Beep", "LR", "Zoom", std::string(40, 'W')};
  const auto is_word = [&](std::string_view t) {
    if (t == "update") return CommandWord::whole;
    return words.count(t) != 0 ? CommandWord::glued : CommandWord::none;
  };
  struct Case {
    std::string bytes;
    std::vector<std::string> commands;
    std::size_t dropped;
  };
  const std::vector<Case> cases = {
      {"", {}, 0},
      {std::string(4096, 'x'), {}, 4096},
      // Junk right before a command, with or without a separator between them.
      {std::string(300, 'x') + "ModeChange:SB", {"ModeChange:SB"}, 300},
      {"junk:ModeChange:SB", {"ModeChange:SB"}, 5},
      // Commands written one after another, none with a line end, and the beeps rollhub's
      // own inertial thread writes with one.
      {"ModeChange:SBBeep:2,1ModeChange:MR:LR:100,-100", {"ModeChange:SB", "Beep:2,1", "ModeChange:MR:", "LR:100,-100"}, 0},
      // A short word glued to junk is not taken for one: junk holds such words by chance.
      {"xxLR:1,2", {}, 8},
      {"Beep:2,1\nBeep:1,1\n", {"Beep:2,1\n", "Beep:1,1\n"}, 0},
      // A NUL ends a command, as it ends one read's text.
      {"\0\0ModeChange:VTK\0junk"s, {"ModeChange:VTK"}, 7},
      // A command runs at most one read's size; the rest is junk unless a command starts there.
      {"ModeChange:SB" + std::string(200, 'x'), {"ModeChange:SB" + std::string(115, 'x')}, 85},
      // A word is a word only where a token ends.
      {"xModeChangey:SB", {}, 15},
      {"update:ready", {"update:ready"}, 0},
      {"1,2Zoom,7", {"Zoom,7"}, 3},
      // A word longer than the glued limit counts only as a whole token.
      {"x" + std::string(40, 'W') + ":a", {}, 43},
      {":" + std::string(40, 'W') + ":a", {std::string(40, 'W') + ":a"}, 1},
      // A whole-token word is a command only as a whole token: junk that ends in it, or a
      // command's last argument run into it, starts nothing.
      {"xyzupdate:Carrum", {}, 16},
      {std::string(200, 'x') + "update:Carrum", {}, 213},
      {"Beep:2,1update:Carrum", {"Beep:2,1update:Carrum"}, 0},
      {"xyz:update:Carrum", {"update:Carrum"}, 4},
      {"Beep:2,1\nupdate:Carrum", {"Beep:2,1\n", "update:Carrum"}, 0},
  };
  for (const auto& c : cases) {
    const auto got = split_commands(c.bytes, is_word);
    EXPECT_EQ(got.commands, c.commands) << c.bytes;
    EXPECT_EQ(got.dropped, c.dropped) << c.bytes;
  }
}

// Bytes cut anywhere (a poll stopped by its bound), with what the first part holds put before
// the rest: the two parts give the commands and the dropped bytes of the whole, wherever the
// cut falls, inside a word, an argument or junk.
TEST(Backlog, BytesCutAnywhereGiveTheCommandsOfTheWhole) {
  const auto is_word = [](std::string_view t) {
    if (t == "update") return CommandWord::whole;
    return t == "ModeChange" || t == "Beep" || t == "LR" ? CommandWord::glued : CommandWord::none;
  };
  const std::vector<std::string> cases = {
      "ModeChange:SBBeep:12,34ModeChange:MR:LR:100,-100",
      std::string(300, 'x') + "ModeChange:SB",
      "junk:ModeChange:SB,",
      "\0\0ModeChange:VTK\0junkBeep:3,3",
      "xyzupdate:Carrum:update:ready",
      "Beep:2,1\nupdate:Carrum\n",
      std::string(200, 'q') + ":" + std::string(100, 'x') + "Beep:1,2",
  };
  for (const auto& bytes : cases) {
    const auto whole = split_commands(bytes, is_word);
    for (std::size_t cut = 1; cut < bytes.size(); ++cut) {
      const auto first = split_commands(bytes.substr(0, cut), is_word, false);
      const auto second = split_commands(first.held + bytes.substr(cut), is_word);
      auto commands = first.commands;
      commands.insert(commands.end(), second.commands.begin(), second.commands.end());
      EXPECT_EQ(commands, whole.commands) << protocol::printable(bytes.substr(0, cut));
      EXPECT_EQ(first.dropped + second.dropped, whole.dropped) << protocol::printable(bytes.substr(0, cut));
      EXPECT_LE(first.held.size(), kCommandReadSize);
    }
  }
  // What is held: the last command while it may go on, or the start of a word.
  EXPECT_EQ(split_commands("ModeChange:MRBeep:12,3", is_word, false).held, "Beep:12,3");
  EXPECT_EQ(split_commands("ModeChange:MRBeep:12,3", is_word, false).commands, std::vector<std::string>{"ModeChange:MR"});
  EXPECT_EQ(split_commands("xx:Bee", is_word, false).held, "Bee");
  EXPECT_EQ(split_commands("xx:Bee", is_word, false).dropped, 3u);
  EXPECT_EQ(split_commands("Beep:1,2\n", is_word, false).held, "Beep:1,2\n");
  EXPECT_EQ(split_commands("xx,", is_word, false).held, "");
  EXPECT_EQ(split_commands(std::string(500, 'x'), is_word, false).held, std::string(kCommandReadSize, 'x'));
}

TEST(Backlog, TheNewestUsableFaultReportCounts) {
  struct Case {
    std::string bytes;
    std::optional<std::string> report;
  };
  const std::vector<Case> cases = {
      {std::string(65536, 'x') + "00000001000", "00000001000"},
      {"00000001000" "00000000100", "00000000100"},  // reports back to back: the last one
      {"0000000100" "junk", "0000000100"},
      {"00000001000" + std::string(30, '\xff'), "00000001000"},
      {std::string(100, 'x'), std::nullopt},
      {"11111111" + std::string(30, 'x'), std::nullopt},  // eight digits are never read
      {std::string(30, 'x') + "000000001" "x00000", "000000001"},
  };
  for (const auto& c : cases) {
    const auto got = newest_fault_report(c.bytes);
    EXPECT_EQ(got.report, c.report) << c.bytes;
    EXPECT_EQ(got.dropped, c.bytes.size() - (c.report ? c.report->size() : 0)) << c.bytes;
  }
}
