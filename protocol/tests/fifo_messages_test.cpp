// The FIFO messages as both programs build and read them: each table is the contract of one
// message kind.

#include "protocol/fifo_messages.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace protocol;

namespace {
using Tokens = std::vector<std::string>;
}

TEST(Tokens, SplitLikeStrtokWithAFirstTokenRule) {
  struct Case {
    std::string text;
    std::string_view first;
    Tokens tokens;
  };
  const std::vector<Case> cases = {
      {"ModeChange:VTK", kSeparators, {"ModeChange", "VTK"}},
      {"::a,,b\r\n", kSeparators, {"a", "b"}},
      {"", kSeparators, {}},
      {":,\r\n", kSeparators, {}},
      {"Beep:2,1\nModeChange:SB", kSeparators, {"Beep", "2", "1", "ModeChange", "SB"}},
      // The person reader's first token does not end at a colon.
      {"1:2,3:4", kPersonFirstSeparators, {"1:2", "3", "4"}},
      {",,1:2,3", kPersonFirstSeparators, {"1:2", "3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_tokens(c.text, c.first, kSeparators), c.tokens) << c.text;
  EXPECT_EQ(cut_at_nul(std::string_view("ab\0cd", 5)), "ab");
}

TEST(Numbers, ReadLikeStrtol) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"12", 12}, {"-12", -12}, {"+7", 7}, {" 42", 42}, {"12abc", 12}, {"abc", 0}, {"", 0}, {"1.9", 1},
      {"99999999999999999999999", std::numeric_limits<long>::max()}};
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_number(text), value) << text;
}

TEST(Numbers, WholeNumbersAndNothingElse) {
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
      {"12", 12}, {"-12", -12}, {"+7", 7}, {"0", 0}, {"-0", 0}, {"007", 7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"NaN", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt}, {"1e309", std::nullopt},
      {"1e3", std::nullopt}, {"1.9", std::nullopt}, {"12abc", std::nullopt}, {"0x10", std::nullopt},
      {" 42", 42}, {"\t-3", -3}, {" ", std::nullopt}, {"- 1", std::nullopt}, {"-", std::nullopt}, {"+", std::nullopt},
      // Trailing blanks are taken as leading ones are; anything else after the digits is not.
      {"42 ", 42}, {"-3 \t\v\f", -3}, {" 7 ", 7}, {"4 2", std::nullopt}, {"42 x", std::nullopt}, {"+ ", std::nullopt},
      {"--1", std::nullopt}, {"", std::nullopt}, {"/", std::nullopt}, {":", std::nullopt}};
  for (const auto& [text, value] : cases) EXPECT_EQ(parse_whole_number(text), value) << text;
}

TEST(PersonMessage, BuildsEightFieldsWrittenAsALine) {
  EXPECT_EQ(build_person_message({-12, 350, 360, 25, 2, 0, 1, 0}), "-12,350,360,25,2,0,1,0");
  EXPECT_EQ(build_person_message({0, 65535, 0, 0, 0, 0, 3, 0}), "0,65535,0,0,0,0,3,0");
  EXPECT_EQ(build_person_message({}), "0,0,0,0,0,0,0,0");
  EXPECT_EQ(frame_line(build_person_message({-12, 350, 360, 25, 2, 0, 1, 0})), "-12,350,360,25,2,0,1,0\n");
  EXPECT_EQ(frame_line(build_wheel_targets(5, -6)), "LR:5,-6\n");
}

TEST(PersonMessage, RollhubsReading) {
  struct Case {
    std::string text;
    std::optional<PersonFields> fields;
  };
  const std::vector<Case> cases = {
      {"12,350,340,25,2,0,1,0", PersonFields{12, 350, 25, 0, 1, 0}},
      {"5,1200,0,30,1,800,1,0", PersonFields{5, 1200, 30, 800, 1, 0}},
      {"-12,350,360,25,2,0,1,1\r\n", PersonFields{-12, 350, 25, 0, 1, 1}},
      // Fewer fields take defaults; five carry the forbidden-zone distance last.
      {"1,2,3,4,800", PersonFields{1, 2, 0, 800, 1, 0}},
      {"1,2,3,4,5,6", PersonFields{1, 2, 4, 6, 1, 0}},
      {"1,2,3,4,5,6,0", PersonFields{1, 2, 4, 6, 0, 0}},
      // Each kept field at the edges of its width; the fields rollhub does not keep may be
      // any whole number.
      {"127,65535,-5,255,99999999999,65535,255,255", PersonFields{127, 65535, 255, 65535, 255, 255}},
      {"-128,0,0,0,0,0,0,0", PersonFields{-128, 0, 0, 0, 0, 0}},
      {"-128,0,0,0,65535", PersonFields{-128, 0, 0, 65535, 1, 0}},
      {"+5,1200,0,30,2,800,1,0", PersonFields{5, 1200, 30, 800, 1, 0}},
      // The frame-change field carries the count of stale frames: a long run stays a count.
      {"0,65534,0,0,0,0,300,0", PersonFields{0, 65534, 0, 0, 255, 0}},
      // A field outside its width refuses the message whole.
      {"720,1200,0,30,2,800,1,0", std::nullopt},
      {"128,1200,0,30,2,800,1,0", std::nullopt},
      {"-129,1200,0,30,2,800,1,0", std::nullopt},
      {"5,99999999,0,30,2,800,1,0", std::nullopt},
      {"5,65536,0,30,2,800,1,0", std::nullopt},
      {"5,-5,0,30,2,800,1,0", std::nullopt},
      {"0,-1,0,0,0,0,0,0", std::nullopt},
      {"5,1200,0,256,2,800,1,0", std::nullopt},
      {"5,1200,0,-1,2,800,1,0", std::nullopt},
      {"5,1200,0,30,2,65536,1,0", std::nullopt},
      {"5,1200,0,30,2,-1,1,0", std::nullopt},
      {"5,1200,0,30,70000", std::nullopt},  // five tokens: the fifth is the forbidden-zone distance
      {"5,1200,0,30,2,800,-1,0", std::nullopt},
      {"5,1200,0,30,2,800,1,256", std::nullopt},
      {"5,1200,0,30,2,800,1,-1", std::nullopt},
      // So does a token that is not a whole number, kept field or not.
      {"NaN,1200,0,30,2,800,1,0", std::nullopt},
      {"5,1e309,0,30,2,800,1,0", std::nullopt},
      {"5,1200.5,0,30,2,800,1,0", std::nullopt},
      {"5,1200,NaN,30,2,800,1,0", std::nullopt},
      {"5,1200,0,30,2x,800,1,0", std::nullopt},
      {"5,1200,0,30,2,800,1,0 x", std::nullopt},
      // Blanks at the end of a message, or around a field, are no part of a number.
      {"5,1200,0,30,2,800,1,0  ", PersonFields{5, 1200, 30, 800, 1, 0}},
      {"5 ,1200\t,0,30,2,800,1,0 \r\n", PersonFields{5, 1200, 30, 800, 1, 0}},
      {"7:8,1000,0,0,600", std::nullopt},  // the first token does not end at a colon
      // Wrong token counts are dropped.
      {"1,2,3,4", std::nullopt},
      {"1,2,3,4,5,6,7,8,9", std::nullopt},
      {"", std::nullopt},
      // Two messages run together: nine or more tokens.
      {"1,2,3,4,5,6,7,8" "1,2,3,4,5,6,7,8", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_person_message(c.text), c.fields) << c.text;
  // What the vision side writes reads back as the same values: a measured and a predicted
  // person, a lost one, a stale frame late in a long stall.
  EXPECT_EQ(parse_person_message(build_person_message({-30, 2400, 2300, 18, 3, 900, 0, 1})),
            (PersonFields{-30, 2400, 18, 900, 0, 1}));
  EXPECT_EQ(parse_person_message(build_person_message({12, 350, 340, 25, 2, 0, 1, 0})),
            (PersonFields{12, 350, 25, 0, 1, 0}));
  EXPECT_EQ(parse_person_message(build_person_message({0, kPersonLostDistance, 0, 0, 0, 0, 1, 0})),
            (PersonFields{0, kPersonLostDistance, 0, 0, 1, 0}));
  EXPECT_EQ(parse_person_message(build_person_message({0, kNoNewFrameDistance, 0, 0, 0, 0, 4000, 0})),
            (PersonFields{0, kNoNewFrameDistance, 0, 0, 255, 0}));
}

TEST(WheelTargets, BuildAndRollhubsReading) {
  EXPECT_EQ(build_wheel_targets(100, -100), "LR:100,-100");
  EXPECT_EQ(motor_release_command(), "LR:65535,65535");
  EXPECT_EQ(stop_command(), "LR:0,0");
  // The texts the vision keeps in its constant table are what the builders make.
  EXPECT_EQ(motor_release_command(), kMotorReleaseText);
  EXPECT_EQ(stop_command(), kStopText);
  struct Case {
    std::string text;
    std::optional<WheelTargets> targets;
  };
  const std::vector<Case> cases = {
      {"LR:100,-100", WheelTargets{false, 100, -100}},
      {"LR:65535,65535", WheelTargets{true, 0, 0}},
      {"LR:0,0\r\n", WheelTargets{false, 0, 0}},
      // The box's range, 16 bits signed; only the motor-release pair lies outside it.
      {"LR:32767,-32768", WheelTargets{false, 32767, -32768}},
      {"LR:+5,-0", WheelTargets{false, 5, 0}},
      {"LR:111,-111 ", WheelTargets{false, 111, -111}},
      {"LR:112,-112 \n", WheelTargets{false, 112, -112}},
      {"LR:65535 ,65535 ", WheelTargets{true, 0, 0}},
      {"LR:1 1,2", std::nullopt},
      {"LR:32768,0", std::nullopt},
      {"LR:0,-32769", std::nullopt},
      {"LR:65535,0", std::nullopt},
      {"LR:65535,-1", std::nullopt},
      {"LR:70000,-70000", std::nullopt},
      {"LR:99999999999999999999,0", std::nullopt},
      {"LR:1.5,2", std::nullopt},
      {"LR:NaN,0", std::nullopt},
      {"LR:0,1e3", std::nullopt},
      {"LR:70000,x", std::nullopt},
      {"LR:1", std::nullopt},
      {"LR:1,2,3", std::nullopt},
      {"RL:1,2", std::nullopt},
      {"LR:1,2LR:3,4", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_wheel_targets(c.text), c.targets) << c.text;
}

TEST(FaultReport, BuildPadsAndReadingNeedsNineBytes) {
  EXPECT_EQ(build_fault_report(0, 11), "00000000000");
  EXPECT_EQ(build_fault_report(1u << 4, 11), "00000010000");
  EXPECT_EQ(build_fault_report((1u << 10) | 1u, 11), "10000000001");
  EXPECT_EQ(build_fault_report(1u << 12, 11), "00000000000");  // beyond the report's width
  EXPECT_THROW(build_fault_report(0, 8), std::invalid_argument);
  EXPECT_THROW(build_fault_report(0, 17), std::invalid_argument);

  struct Case {
    std::string bytes;
    std::optional<std::uint16_t> value;
  };
  const std::vector<Case> cases = {
      {"0000000000", 0},
      {"0000001000", 8},
      {"1000000001", 0x201},
      {"00000000", std::nullopt},  // eight bytes: never read
      {"x000000000", 0},
      {"00000010000\n", 16},
      {std::string(20, '1') + "1111", 0xFFFF},  // only the lowest 16 of the first 20 digits
  };
  for (const auto& c : cases) EXPECT_EQ(parse_fault_report(c.bytes), c.value) << c.bytes;
  for (std::uint32_t word : {0u, 1u, 0x10u, 0x510u, 0x7FFu})
    EXPECT_EQ(parse_fault_report(build_fault_report(word, 11)), word);
}

TEST(Commands, TheVisionsTextsAreWhatTheBuildersMake) {
  EXPECT_EQ(build_mode_change(kStateStandby), kToStandbyText);
  EXPECT_EQ(build_mode_change(kStatePersonFollow), kToPersonFollowText);
  EXPECT_EQ(build_mode_change(kStateMarch), kToMarchText);
  EXPECT_EQ(build_mode_change(kStateRouteFollow), kToRouteFollowText);
  EXPECT_EQ(build_mode_change(kStateMotorRelease), "ModeChange:MR");
  EXPECT_EQ(build_beep(2, 2), kBeepTwiceText);
}

TEST(Commands, RollhubsReadingOfAModeChange) {
  struct Case {
    std::string text;
    std::optional<std::string> state;
  };
  const std::vector<Case> cases = {
      {"ModeChange:SB", "SB"},
      {"ModeChange:VTK\r\n", "VTK"},
      {"ModeChange::,VTM:x", "VTM"},  // runs of separators separate; later tokens are left alone
      {"ModeChange:XYZ", "XYZ"},      // any word: rollhub's dispatch ignores the unknown ones
      {"ModeChange", std::nullopt},
      {"ModeChange:", std::nullopt},
      {"modechange:SB", std::nullopt},
      {"Beep:2,2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mode_change(split_tokens(c.text)), c.state) << c.text;
}

TEST(Commands, RollhubsReadingOfABeep) {
  struct Case {
    std::string text;
    std::optional<Beep> beep;
  };
  const std::vector<Case> cases = {
      {"Beep:2,2", Beep{2, 2}},
      {"Beep:1,3\n", Beep{1, 3}},
      {"Beep:257,-1", Beep{1, 255}},  // each cut to 8 bits
      {"Beep:x,4", Beep{0, 4}},
      {"Beep:5", Beep{0, 0}},         // one number is none
      {"Beep", Beep{0, 0}},
      {"LR:2,2", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_beep(split_tokens(c.text)), c.beep) << c.text;
}

TEST(FaultReport, EachNamedBitIsItsDigitInTheVisionsReport) {
  struct Case {
    FaultBit bit;
    std::string report;
  };
  const std::vector<Case> cases = {
      {FaultBit::Camera, "00000000001"},         {FaultBit::CameraStream, "00000000010"},
      {FaultBit::X3Bpu, "00000000100"},          {FaultBit::X3BpuLoadNetwork, "00000001000"},
      {FaultBit::Image, "00000010000"},          {FaultBit::Inference, "00000100000"},
      {FaultBit::Sort, "00001000000"},           {FaultBit::VisionInit, "00010000000"},
      {FaultBit::DimWinkerNotReady, "00100000000"}, {FaultBit::ImageNotLatest, "01000000000"},
      {FaultBit::FingerNotReady, "10000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_fault_report(fault_mask(c.bit), kFaultReportDigits), c.report) << fault_position(c.bit);
    EXPECT_EQ(parse_fault_report(c.report), fault_mask(c.bit)) << c.report;
  }
}

TEST(ModeDigits, OneDigitOutAndNumbersIn) {
  EXPECT_EQ(build_mode_digit(kDigitStandby), "0");
  EXPECT_EQ(build_mode_digit(kDigitMarch), "7");
  EXPECT_THROW(build_mode_digit(10), std::invalid_argument);
  EXPECT_THROW(build_mode_digit(-1), std::invalid_argument);
  struct Case {
    std::string text;
    std::optional<std::int64_t> value;
  };
  const std::vector<Case> cases = {{"2", 2}, {"07", 7}, {"22", 22}, {"", std::nullopt}, {"2\n3", std::nullopt},
                                   {"+2", std::nullopt}, {"q", std::nullopt}, {"99999999999999999999999", std::nullopt},
                                   // the last digit and the characters on either side of the digit range
                                   {"9", 9}, {"90", 90}, {"/", std::nullopt}, {":", std::nullopt},
                                   {"1/", std::nullopt}, {"2:", std::nullopt},
                                   // the largest value held, and one more
                                   {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                   {"09223372036854775807", std::numeric_limits<std::int64_t>::max()},
                                   {"9223372036854775808", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_mode_digits(c.text), c.value) << c.text;
}

TEST(CartStatusLine, BuildAndTheNewestCompleteLineCounts) {
  EXPECT_EQ(build_cart_status_line(0, 1234), "0,0,0,0,0,0,0,1234,0\r\n");
  EXPECT_EQ(build_cart_status_line(10, -5), "10,0,0,0,0,0,0,-5,0\r\n");
  using Fields = std::vector<std::string>;
  struct Case {
    std::string text;
    std::optional<Fields> fields;
  };
  const std::vector<Case> cases = {
      {"0,0,0,0,0,0,0,1234,0\r\n", Fields{"0", "0", "0", "0", "0", "0", "0", "1234", "0"}},
      {"1,0,0,0,0,0,0,5,0\r\n2,0,0,0,0,0,0,6,0\r\n", Fields{"2", "0", "0", "0", "0", "0", "0", "6", "0"}},
      {"2,0,0,0,0,0,0,6,0\r\n3,0,0", Fields{"2", "0", "0", "0", "0", "0", "0", "6", "0"}},
      {"3,0,0", std::nullopt},
      {"1,,0,0,0,0,0,5,0", std::nullopt},
      {"1,0,0,0,0,0,0,5,0,9", std::nullopt},
      // White space around the text goes; any line boundary cuts.
      {" \xc2\xa0 4,0,0,0,0,0,0,8,0 \r\n\t", Fields{"4", "0", "0", "0", "0", "0", "0", "8", "0"}},
      {"1,0,0,0,0,0,0,5,0\xe2\x80\xa8" "2,0,0,0,0,0,0,6,0", Fields{"2", "0", "0", "0", "0", "0", "0", "6", "0"}},
      // The newest line with nine non-empty fields is chosen; an empty field in it spoils it,
      // the older complete line does not stand in.
      {"1,0,0,0,0,0,0,5,0\n2,0,0,0,0,0,0,6,0,", std::nullopt},
      {"1,0,0,0,0,0,0,5,0\n2,0,0,0,0,0,0,6", Fields{"1", "0", "0", "0", "0", "0", "0", "5", "0"}},
      {"", std::nullopt},
      {build_cart_status_line(-3, 2147483647), Fields{"-3", "0", "0", "0", "0", "0", "0", "2147483647", "0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_cart_status_line(c.text), c.fields) << c.text;
}

TEST(StatusText, LinesCountsAndTheChosenLine) {
  struct Case {
    std::string text;
    std::size_t field_count;
    Tokens lines;
    std::vector<int> counts;
    std::optional<std::size_t> chosen;
    bool fields;
  };
  const std::vector<Case> cases = {
      {"a\r\n12,0,0,0,0,0,0,345,0\r\n", 9, {"a", "12,0,0,0,0,0,0,345,0"}, {1, 9}, 1, true},
      {"36.5,1.0,-2.0,90.0\n", 4, {"36.5,1.0,-2.0,90.0"}, {4}, 0, true},
      {"1,2,3", 4, {"1,2,3"}, {3}, std::nullopt, false},
      {"1,2,3,4\n1,,2,3,4", 4, {"1,2,3,4", "1,,2,3,4"}, {4, 4}, 1, false},
      {"1,2\n\n3,4\n", 2, {"1,2", "", "3,4"}, {2, 0, 2}, 2, true},
      {",,,", 0, {",,,"}, {0}, 0, false},
      {"\n \t", 1, {}, {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    const auto r = parse_status_text(c.text, c.field_count);
    EXPECT_EQ(r.lines, c.lines) << c.text;
    EXPECT_EQ(r.counts, c.counts) << c.text;
    EXPECT_EQ(r.chosen, c.chosen) << c.text;
    EXPECT_EQ(r.fields.has_value(), c.fields) << c.text;
    if (r.fields) {
      EXPECT_EQ(r.fields->size(), c.field_count) << c.text;
    }
  }
}

TEST(StatusText, SplitsAtEveryLineBoundary) {
  struct Case {
    std::string text;
    Tokens lines;
  };
  const std::vector<Case> cases = {
      {"a\r\nb\rc\nd\x0b" "e\x1c" "f\xe2\x80\xa8g", {"a", "b", "c", "d", "e", "f", "g"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\xc2\x85" "b\xe2\x80\xa9" "c\x0c" "d\x1d" "e\x1e", {"a", "b", "c", "d", "e"}},
      {"a\x1f" "b\xc2\xa0" "c", {"a\x1f" "b\xc2\xa0" "c"}},  // white space, no boundary
      {"\n", {""}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_status_lines(c.text), c.lines) << c.text;
}

TEST(StatusText, StripsAsciiAndUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::string stripped;
  };
  const std::vector<Case> cases = {
      {"\xc2\xa0 x y\t\r\n", "x y"},
      {"\xe3\x80\x80" "x\xe2\x80\x8a\xe2\x81\x9f\xe1\x9a\x80\x1f", "x"},
      {"\xe2\x80\x8b" "x", "\xe2\x80\x8b" "x"},  // U+200B is no white space
      {"x\xa0", "x\xa0"},                            // a lone continuation byte stays
      {" \v\f ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_status_text(c.text), c.stripped) << c.text;
}

// ---- line framing: what a line reader acts on, read after read ------------------------------

namespace {

const std::string kA = "5,1200,1100,30,2,800,1,0";  // person to the right
const std::string kB = "-7,900,880,40,1,0,1,0";     // person to the left
const std::string kC = "12,2000,1900,20,3,0,0,1";   // predicted
const PersonFields kAFields{5, 1200, 30, 800, 1, 0}, kBFields{-7, 900, 40, 0, 1, 0}, kCFields{12, 2000, 20, 0, 0, 1};

std::string lines(std::initializer_list<std::string> messages) {
  std::string out;
  for (const auto& m : messages) out += frame_line(m);
  return out;
}

}  // namespace

TEST(LineFraming, TheNewestCompletePersonMessageOfEachRead) {
  struct Read {
    std::string bytes;
    std::optional<PersonFields> acted;  // what the reader acts on after this read
  };
  struct Case {
    const char* name;
    std::vector<Read> reads;
  };
  const std::string junk(64 * 1024, 'x');
  std::string junk_lines;
  for (int i = 0; i < 2000; ++i) junk_lines += "x,y\n1,2,3\n,,,,\n";
  const std::vector<Case> cases = {
      {"one message", {{lines({kA}), kAFields}}},
      {"two in one read", {{lines({kA, kB}), kBFields}}},
      {"three in one read", {{lines({kB, kA, kC}), kCFields}}},
      {"a read ending inside a message acts on none of its start",
       {{lines({kA}) + kB.substr(0, 5), kAFields}, {kB.substr(5) + "\n", kBFields}}},
      {"a read cut after the sign and the first digits",
       {{lines({kA, kB}) + "-", kBFields}, {"7", std::nullopt}, {",900,0,40,1,0,1,0\n", kBFields}}},
      {"split across two reads", {{kC.substr(0, 10), std::nullopt}, {kC.substr(10) + "\n", kCFields}}},
      {"the line end alone in the next read", {{kA, std::nullopt}, {"\n", kAFields}}},
      {"junk without line ends, then messages",
       {{junk, std::nullopt}, {junk + "\n" + lines({kA, kB}), kBFields}, {lines({kC}), kCFields}}},
      {"a line of junk after a message is skipped", {{lines({kA, "1,2,3", "Beep:1,1", "", "\r"}), kAFields}}},
      {"junk lines, then a message", {{junk_lines + lines({kB}), kBFields}}},
      {"an over-long line is dropped whole, then the next counts",
       {{std::string(300, '1'), std::nullopt}, {"," + kA + "\n", std::nullopt}, {lines({kB}), kBFields}}},
      {"an over-long line's end never starts a message", {{std::string(250, ',') + "," + kA + "\n", std::nullopt}}},
      {"two messages without a line end between them are one bad line", {{kA + kB + "\n", std::nullopt}}},
      {"carriage returns and a NUL cut the line as before", {{kA + "\r\n" + kB + std::string(1, '\0') + "9\n", kBFields}}},
  };
  for (const auto& c : cases) {
    LineAssembler assembler;
    for (std::size_t i = 0; i < c.reads.size(); ++i)
      EXPECT_EQ(newest_person_message(assembler.feed(c.reads[i].bytes)), c.reads[i].acted) << c.name << ", read " << i;
  }
}

TEST(LineFraming, TheCarriedPartialLineIsBounded) {
  LineAssembler assembler(16);
  EXPECT_TRUE(assembler.feed(std::string(10, 'a')).empty());
  EXPECT_EQ(assembler.partial(), std::string(10, 'a'));
  EXPECT_TRUE(assembler.feed(std::string(7, 'b')).empty());  // 17 bytes: too long for a line
  EXPECT_EQ(assembler.partial(), "");
  EXPECT_EQ(assembler.dropped(), 17u);
  EXPECT_TRUE(assembler.feed(std::string(100000, 'c')).empty());  // still the same line
  EXPECT_EQ(assembler.partial(), "");
  EXPECT_EQ(assembler.dropped(), 100017u);
  // Its line end ends the dropping; sixteen bytes are still a line.
  EXPECT_EQ(assembler.feed("c\nLR:1,2\n" + std::string(16, 'd') + "\nLR:3"),
            (std::vector<std::string>{"LR:1,2", std::string(16, 'd')}));
  EXPECT_EQ(assembler.partial(), "LR:3");
}

TEST(LineFraming, TheNewestCompleteWheelTargets) {
  LineAssembler assembler;
  EXPECT_EQ(newest_wheel_targets(assembler.feed(lines({"LR:10,20", "LR:30,-40"}) + "LR:9")),
            (WheelTargets{false, 30, -40}));
  EXPECT_EQ(newest_wheel_targets(assembler.feed("9,9\n" + lines({"LR:1"}))), (WheelTargets{false, 99, 9}));
  EXPECT_EQ(newest_wheel_targets(assembler.feed(lines({motor_release_command(), "LR:5,5,5"}))),
            (WheelTargets{true, 0, 0}));
  EXPECT_EQ(newest_wheel_targets(assembler.feed("LR:7,")), std::nullopt);
  // Every line that does not read as wheel targets is counted, before the newest good one too.
  std::uint64_t refused = 0;
  EXPECT_EQ(newest_wheel_targets({"junk", "LR:1,2", "LR:9", "LR:3,4", "x,y"}, &refused), (WheelTargets{false, 3, 4}));
  EXPECT_EQ(refused, 4u + 4 + 3);
}

// The real reader knows when a poll emptied the FIFO: its bytes then end where a write ended,
// and a writer that writes each message whole with no line end is read message by message.
// A poll stopped by the drain limit may end anywhere. What it acts on, poll after poll.
TEST(LineFraming, WritesWithAndWithoutLineEnds) {
  struct Poll {
    std::string bytes;
    bool ends_at_write;
    std::optional<PersonFields> acted;
    std::uint64_t dropped = 0;  // bytes given up so far
  };
  struct Case {
    const char* name;
    std::vector<Poll> polls;
  };
  const std::string cut_kA = kA.substr(0, 19);  // "5,1200,1100,30,2,80": reads as a message by itself
  ASSERT_TRUE(parse_person_message(cut_kA));
  const std::vector<Case> cases = {
      {"one message a write, no line ends", {{kA, true, kAFields}, {kB, true, kBFields}, {kC, true, kCFields}}},
      {"two run together are none; the next counts",
       {{kA + kB, true, std::nullopt}, {kC, true, kCFields, (kA + kB).size()}}},
      {"line ends to none", {{lines({kA}), true, kAFields}, {kB, true, kBFields}, {kC, true, kCFields}}},
      {"none to line ends", {{kA, true, kAFields}, {lines({kB}), true, kBFields}, {lines({kC}), true, kCFields}}},
      {"both in one poll", {{lines({kA}) + kB, true, kBFields}, {kC + "\n", true, kCFields}}},
      {"a line cut by the drain limit is no message, though its start reads as one",
       {{lines({kB}) + cut_kA, false, kBFields}, {kA.substr(19) + "\n", true, kAFields}}},
      {"the same without line ends", {{cut_kA, false, std::nullopt}, {kA.substr(19), true, kAFields}}},
      {"a line written in pieces is rebuilt; its rest alone would read as a message",
       {{lines({kA}) + "-20,25", true, kAFields}, {"00,0,40,1,0,1,0\n", true, PersonFields{-20, 2500, 40, 0, 1, 0}}}},
      // Without line ends a write that reads as a message is one; pieces that do not are joined.
      {"a message written in pieces without a line end",
       {{"-20,2500,0,40", true, std::nullopt}, {",1,0,1,0", true, PersonFields{-20, 2500, 40, 0, 1, 0}}}},
      {"junk, then messages without line ends", {{"x,y", true, std::nullopt}, {kA, true, kAFields, 3}}},
      {"junk, then a message with a line end", {{"x,y", true, std::nullopt}, {lines({kA}), true, kAFields, 3}}},
      {"a refused message, then the next", {{"720,1200,0,30,2,800,1,0", true, std::nullopt}, {kA, true, kAFields, 23}}},
      {"an over-long write without a line end, then messages",
       {{std::string(300, '1'), true, std::nullopt, 300}, {kA, true, kAFields, 300}, {kB, true, kBFields, 300}}},
      {"the rest of an over-long write cut by the drain limit is no message",
       {{std::string(300, '1'), false, std::nullopt, 300}, {"," + kA, true, std::nullopt, 300 + 1 + kA.size()},
        {kB, true, kBFields, 300 + 1 + kA.size()}}},
      {"nor is the rest of an over-long line cut there, up to its line end",
       {{std::string(300, '1'), false, std::nullopt, 300}, {"," + kA + "\n", true, std::nullopt, 300 + 1 + kA.size()},
        {kB, true, kBFields, 300 + 1 + kA.size()}}},
      {"pieces joined into a message are gone: the next message cut by the drain limit is rebuilt",
       {{"-20,2500,0,40", true, std::nullopt},
        {",1,0,1,0", true, PersonFields{-20, 2500, 40, 0, 1, 0}},
        {cut_kA, false, std::nullopt},
        {kA.substr(19), true, kAFields}}},
      {"a message at a drain cut waits for the poll that shows it whole",
       {{kA, false, std::nullopt}, {"\n" + kB, true, kBFields}}},
  };
  for (const auto& c : cases) {
    LineAssembler assembler(kMaxLineSize, [](std::string_view t) { return parse_person_message(t).has_value(); });
    for (std::size_t i = 0; i < c.polls.size(); ++i) {
      const auto& p = c.polls[i];
      EXPECT_EQ(newest_person_message(assembler.feed(p.bytes, p.ends_at_write)), p.acted) << c.name << ", poll " << i;
      EXPECT_EQ(assembler.dropped(), p.dropped) << c.name << ", poll " << i;
      EXPECT_LE(assembler.partial().size(), kMaxLineSize) << c.name;
    }
  }
}
