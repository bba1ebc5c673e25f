/*
 * Pins down exact results and exception types of the text, hex, geometry, number and
 * log-formatting helpers, mostly through tables of input and expected output. Calls that write to
 * standard output run inside printed(), so a test can compare the printed text as well as the
 * return value. The last log test swaps the shared utility environment for one with a manual
 * clock, and has to put the saved one back before it ends.
 */
#include "vision/util/geometry.hpp"
#include "vision/util/system.hpp"
#include "vision/util/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using vision::json;
using namespace vision::util;

namespace {
// gtest allows one stdout capture at a time, so calls must not nest. An exception escaping f would
// leave the capture open, so throwing calls are checked inside the lambda.
template <class F>
std::string printed(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}
}  // namespace

TEST(Hex, TextsOfBytesAndIntegers) {
  EXPECT_EQ(str2Hex({0x01, 0xab, 0x10}), "01ab10");
  EXPECT_EQ(str2Hex({0x00}), "00");
  // An element takes at least two digits but is not cut to a byte: 0x1234 keeps four digits and 5
  // becomes 05.
  EXPECT_EQ(str2Hex({0x1234, 5}), "123405");
  EXPECT_THROW(str2Hex({}), std::invalid_argument);

  // The byte count sets a minimum width, not a maximum: 70000 in 2 bytes gives the five digits
  // 11170. Negative values wrap as two's complement at that width: -70000 + 2 * 65536 = 61072 =
  // 0xee90. Widths beyond 64 bits still fill with f.
  const struct {
    std::int64_t v;
    int bytes;
    const char* want;
  } ints[] = {{10, 2, "000a"},      {255, 1, "ff"},       {-1, 2, "ffff"},
              {-2, 1, "fe"},        {70000, 2, "11170"},  {-70000, 2, "ee90"},
              {-1, 10, "ffffffffffffffffffff"}, {-3, 4, "fffffffd"}, {0, 0, "0"}};
  for (const auto& c : ints) EXPECT_EQ(int2hex(c.v, c.bytes), c.want) << c.v;
}

TEST(Hex, ExclusiveOrChecksumAndOr) {
  EXPECT_EQ(strxor("0f", "ff"), 240u);
  EXPECT_EQ(strxor("FF", "ff"), 0u);
  // Outer spaces, a 0x prefix and an underscore between digits are accepted, so both sides read as
  // 0x10 and cancel out.
  EXPECT_EQ(strxor(" 0x10 ", "1_0"), 0u);
  EXPECT_THROW(strxor("0g", "1"), vision::ValueError);
  EXPECT_THROW(strxor("", "1"), vision::ValueError);

  // The bytes are combined by exclusive or: ff ^ 01 = fe. An odd last digit is ignored, so "0102f"
  // sums like "0102", and no complete byte at all gives 00.
  const std::pair<const char*, const char*> sums[] = {
      {"0102", "03"}, {"ff01", "fe"}, {"0a0a", "00"}, {"", "00"}, {"a", "00"}, {"0102f", "03"}};
  for (auto [in, want] : sums) EXPECT_EQ(checksum(in), want) << in;
  EXPECT_THROW(checksum("zz"), vision::ValueError);

  // The result is padded to the longer input text, and a 0x prefix counts towards that length:
  // "0x0f" has four characters, hence 001f.
  const std::tuple<const char*, const char*, const char*> ors[] = {
      {"0f", "f0", "ff"}, {"0001", "10", "0011"}, {"00", "00", "00"},
      {"0x0f", "10", "001f"}, {"F0", "0f", "ff"}};
  for (auto [a, b, want] : ors) {
    std::string got;
    EXPECT_EQ(printed([&] { got = hexor(a, b); }), std::string(want) + "\n");
    EXPECT_EQ(got, want);
  }
  EXPECT_EQ(printed([] { EXPECT_THROW(hexor("", "1"), vision::ValueError); }), "");
}

TEST(Text, SplitAndFlags) {
  EXPECT_EQ(split("abcdef", 2), (std::vector<std::string>{"ab", "cd", "ef"}));
  // An incomplete last piece is dropped, not returned short.
  EXPECT_EQ(split("abcde", 2), (std::vector<std::string>{"ab", "cd"}));
  EXPECT_TRUE(split("abc", 4).empty());
  EXPECT_TRUE(split("abc", 0).empty());
  EXPECT_TRUE(split("abc", -1).empty());

  for (const char* t : {"YES", "T", "true", "y", "1"}) EXPECT_TRUE(str2bool(t)) << t;
  for (const char* f : {"False", "0", "no", "N", "f"}) EXPECT_FALSE(str2bool(f)) << f;
  EXPECT_TRUE(str2bool(true));
  EXPECT_FALSE(str2bool(json(false)));
  // Input is not trimmed, so a leading space is enough for refusal. The explicit try block lets
  // the message be compared as well as the type.
  for (const char* bad : {" yes", "2", "", "oui"}) {
    try {
      str2bool(bad);
      ADD_FAILURE() << bad;
    } catch (const ArgumentTypeError& e) {
      EXPECT_STREQ(e.what(), "Boolean value expected.");
    }
  }
  EXPECT_THROW(str2bool(json(2)), std::invalid_argument);
}

TEST(Text, EnumAndCallerPosition) {
  const Enum e = make_enum({{"RED", 1}, {"GREEN", "g"}});
  EXPECT_EQ(Enum::name(), "Enum");
  EXPECT_EQ(e["RED"], json(1));
  EXPECT_EQ(e["GREEN"], json("g"));
  EXPECT_FALSE(e.contains("BLUE"));
  EXPECT_THROW(e["BLUE"], std::out_of_range);
  EXPECT_TRUE(make_enum({}).members().empty());

  // Both statements must stay on one source line, or the two line numbers differ.
  const auto line = __LINE__; const auto got = caller_line();
  EXPECT_EQ(got, static_cast<std::uint_least32_t>(line));
  EXPECT_NE(caller_file().find("text_test.cpp"), std::string::npos);
}

TEST(Text, KeyPathLookup) {
  const json doc = json::parse(R"({"a": {"b": 5, "l": [10, 20, {"c": "x"}]}, "s": "abc"})");
  EXPECT_EQ(get_value_from_json_keypath(doc, "a", "b"), json(5));
  EXPECT_EQ(get_value_from_json_keypath(doc, "a", "l", 2, "c"), json("x"));
  // A negative index counts from the end: -1 in the list of three is the same element as 2.
  EXPECT_EQ(get_value_from_json_keypath(doc, "a", "l", -1, "c"), json("x"));
  EXPECT_EQ(get_value_from_json_keypath(doc), doc);
  // A missing object key gives nullopt, even midway along the path, while a key applied to a
  // number, list or string, or an index past the end, throws.
  EXPECT_EQ(get_value_from_json_keypath(doc, "a", "c"), std::nullopt);
  EXPECT_EQ(get_value_from_json_keypath(doc, "zz", "b", "c"), std::nullopt);
  EXPECT_EQ(get_value_from_json_keypath(doc, std::vector<json>{"a", "l", 0}), json(10));
  EXPECT_THROW(get_value_from_json_keypath(doc, "a", "b", "c"), LookupTypeError);
  EXPECT_THROW(get_value_from_json_keypath(doc, "a", "l", 3), IndexError);
  EXPECT_THROW(get_value_from_json_keypath(doc, "a", "l", "x"), LookupTypeError);
  EXPECT_THROW(get_value_from_json_keypath(doc, "s", "x"), LookupTypeError);
}

TEST(Geometry, AnglesAndRotation) {
  // The angle runs clockwise from p1 to p2 with y pointing up, within 0 to 360: from (0, 1) to (1,
  // 0) is 90, and the reverse is 270.
  const struct {
    Point p1, p2;
    double want;
  } angles[] = {{{0, 1}, {1, 0}, 90},  {{1, 0}, {0, 1}, 270}, {{-1, 0}, {1, 0}, 180},
                {{1, 1}, {1, 1}, 0},   {{0, 0}, {1, 0}, 0},   {{1, std::sqrt(3.0)}, {1, 0}, 60}};
  for (const auto& c : angles) EXPECT_NEAR(angle_between(c.p1, c.p2), c.want, 1e-9);
  EXPECT_NEAR(get_angle_between_two_lines(0, 1, 1, 0), 90, 1e-12);

  // The angle is in radians. The offset (1, 0) from the centre (1, 1) turns into (0, 1), which
  // gives (1, 2).
  auto [qx, qy] = get_line_rotate_point({1, 1}, {2, 1}, std::numbers::pi / 2);
  EXPECT_NEAR(qx, 1, 1e-12);
  EXPECT_NEAR(qy, 2, 1e-12);
  EXPECT_EQ(get_line_rotate_point({1, 1}, {3.5, -2}, 0), (Point{3.5, -2}));
  EXPECT_EQ(get_line_rotate_point({4, 5}, {4, 5}, 1.3), (Point{4, 5}));
}

TEST(Numbers, DecayAndAverage) {
  // The third argument is the number of values, starting with the undecayed one; each next value
  // is multiplied by 1 - 0.5.
  EXPECT_EQ(exponential_decay(100, 0.5, 4), (std::vector<double>{100, 50, 25, 12.5}));
  EXPECT_TRUE(exponential_decay(100, 0.5, 0).empty());
  EXPECT_TRUE(exponential_decay(100, 0.5, -3).empty());
  EXPECT_EQ(exponential_decay(7, 0, 3), (std::vector<double>{7, 7, 7}));

  EXPECT_EQ(average({1, 2}), 1);
  // The mean is truncated towards zero: -1.5 becomes -1, where rounding down would give -2.
  EXPECT_EQ(average({-1, -2}), -1);
  EXPECT_EQ(average({1, 2, 4}), 2);
  EXPECT_EQ(average({}), 0);
  EXPECT_THROW(average({std::nan("")}), vision::ValueError);
}

TEST(LogPrint, PercentFormatting) {
  // %d truncates 3.7 to 3, %05.1f pads 3.1 with zeros to five characters, and %c takes either a
  // character or its code (66 is B).
  const struct {
    const char* fmt;
    std::vector<json> params;
    const char* want;
  } cases[] = {
      {"%s|%d|%s", {"a", 3.7, nullptr}, "a|3|None"},
      {"%05.1f %x %#X %o", {3.14159, 255, 255, 8}, "003.1 ff 0XFF 10"},
      {"[%-4s][%4s][%.2s]", {"ab", "cd", "xyz"}, "[ab  ][  cd][xy]"},
      {"%r %s %s", {"q", true, json::array({1, 2.0})}, "'q' True [1, 2.0]"},
      {"100%% %+d % d %03d", {5, 5, -5}, "100% +5  5 -05"},
      {"%c%c %e", {"A", 66, 1234.5}, "AB 1.234500e+03"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_format(c.fmt, c.params), c.want) << c.fmt;
  // The parameter count must match the conversions exactly, in both directions.
  EXPECT_THROW(percent_format("%s %s", {1}), std::invalid_argument);
  EXPECT_THROW(percent_format("%s", {1, 2}), std::invalid_argument);
  EXPECT_THROW(percent_format("%d", {"x"}), std::invalid_argument);
  EXPECT_THROW(percent_format("50%", {}), std::invalid_argument);
}

TEST(LogPrint, LineCarriesCallerAndTime) {
  using namespace std::chrono;
  const auto whole = system_clock::time_point{seconds{1'700'000'000}};
  const std::string stamp = datetime_str(whole);
  EXPECT_EQ(stamp.size(), 19u) << stamp;  // no fraction at zero microseconds
  EXPECT_EQ(datetime_str(whole + microseconds(5)), stamp + ".000005");

  EXPECT_EQ(log_print_line(LogFormat::without_caller("plain 100%%"), whole, {}),
            stamp + " - plain 100%");
  const auto line = __LINE__; const std::string got = log_print_line("n=%d", whole, {7});
  EXPECT_EQ(got, std::string(__FILE__) + ":" + std::to_string(line) + " " + stamp + " - n=7");

  platform::ManualClock clock(whole - std::chrono::seconds(1000));  // it starts 1000 s on
  // A fatal check is fine here because the shared environment has not been replaced yet.
  ASSERT_EQ(clock.wall_now(), whole);
  auto env = *util_env();
  env.clock = &clock;
  const auto saved = *util_env();
  set_util_env(env);
  // __LINE__ and the log call share a line because the printed prefix names the line of the call.
  const auto call = __LINE__; const std::string out = printed([] { log_print("%s and %d", "x", 4); });
  EXPECT_EQ(out, std::string(__FILE__) + ":" + std::to_string(call) + " " + stamp + " - x and 4\n");
  EXPECT_EQ(printed([] { EXPECT_THROW(log_print("%d %d", 1), std::invalid_argument); }), "");
  // The replaced environment points at the local clock, so it must be gone before that clock is
  // destroyed. The checks since the swap are non-fatal, so a failed one still reaches this
  // restore.
  set_util_env(saved);
}
