/*
 * Pins down how values turn into text and text into numbers, following Python's conventions for
 * both. Each test calls free functions on fixed inputs and shares no state with the others, so
 * they can run in any order. Where a test loops over a table, the entry is streamed into the
 * assertion, so a failure names its case.
 */
#include "vision/forms.hpp"
#include <limits>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using vision::json;

TEST(Forms, RealTextMatchesTheUsualRepr) {
  // The cases sit on both sides of the switch between plain and exponent form: 0.0001 and 1e15
  // stay plain, 1e-05 and 1e16 do not. Digits are the fewest that read back to the same double, so
  // 0.1 stays short while 0.30000000000000004 needs all seventeen.
  const std::pair<double, const char*> cases[] = {
      {90.0, "90.0"},       {-0.0, "-0.0"},           {0.1, "0.1"},
      {1e-05, "1e-05"},     {0.0001, "0.0001"},       {1.5e-07, "1.5e-07"},
      {1e16, "1e+16"},      {1e15, "1000000000000000.0"}, {123.456, "123.456"},
      {-2.5, "-2.5"},       {1.0 / 3.0, "0.3333333333333333"}, {2.5e20, "2.5e+20"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (auto [v, text] : cases) EXPECT_EQ(vision::real_text(v), text) << text;
}

TEST(Forms, ReprOfContainersAndValues) {
  EXPECT_EQ(vision::repr(true), "True");
  EXPECT_EQ(vision::repr(std::optional<int>{}), "None");
  EXPECT_EQ(vision::repr(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(vision::repr(std::pair<int, double>{1, 2.0}), "(1, 2.0)");
  // A tuple of one keeps its trailing comma, which tells it from a bracketed number.
  EXPECT_EQ(vision::repr(std::tuple<int>{7}), "(7,)");
  EXPECT_EQ(vision::repr(std::string("it's")), "\"it's\"");
  EXPECT_EQ(vision::repr(std::string("a\nb")), "'a\\nb'");
  // Keys come out in the order of the source text, "b" before "a", and 2.0 stays a real beside the
  // integer 1.
  EXPECT_EQ(vision::repr(json::parse(R"({"b": [1, 2.0, null], "a": {"x": true, "y": "s"}})")),
            "{'b': [1, 2.0, None], 'a': {'x': True, 'y': 's'}}");
}

TEST(Forms, DatetimeHasMicroseconds) {
  const auto t = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000) +
                 std::chrono::microseconds(42);
  const std::string s = vision::datetime_text(t);
  // 26 is 19 characters of date and time, the point and six digits. The check is fatal because
  // substr(19) throws on a text shorter than 19. Only the length and the tail are compared, so the
  // machine's time zone does not matter.
  ASSERT_EQ(s.size(), 26u) << s;
  EXPECT_EQ(s.substr(19), ".000042");
  EXPECT_EQ(vision::datetime_text(t, "%Y%m%d_%f").substr(8), "_000042");
  // A text longer than strftime's first buffer comes whole, not empty.
  EXPECT_EQ(vision::datetime_text(t, std::string(300, 'x') + "%f"), std::string(300, 'x') + "000042");
  // strftime returns 0 both for an empty result and for a buffer that is too small, so an empty
  // format must not be taken for a reason to keep growing the buffer.
  EXPECT_EQ(vision::datetime_text(t, ""), "");
}

TEST(Forms, Truthiness) {
  for (const char* f : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(vision::truthy(json::parse(f))) << f;
  // The text "0" and the list [0] are true because they are not empty; what they hold does not
  // count.
  for (const char* t : {"true", "1", "-0.5", "\"0\"", "[0]", "{\"a\":null}"})
    EXPECT_TRUE(vision::truthy(json::parse(t))) << t;
}

TEST(Forms, StrictIntegerParsing) {
  EXPECT_EQ(vision::parse_int(" 42\n"), 42);
  EXPECT_EQ(vision::parse_int("-7"), -7);
  // Leading zeros do not mean octal: 0012 is 12, not 10.
  EXPECT_EQ(vision::parse_int("+0012"), 12);
  // The magnitude 9223372036854775808 has no positive int64 counterpart, so reading the digits as
  // a positive int64 and negating afterwards would fail here. The same digits without the sign are
  // in the refused list below.
  EXPECT_EQ(vision::parse_int("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  for (const char* bad : {"", " ", "-", "1.0", "1e3", "0x10", "12a", "1 2", "9223372036854775808"})
    EXPECT_THROW(vision::parse_int(bad), vision::ValueError) << bad;
  EXPECT_DOUBLE_EQ(vision::parse_real(" 1.5e3 "), 1500.0);
  EXPECT_TRUE(std::isinf(vision::parse_real("-inf")));
  for (const char* bad : {"", "abc", "0x1p3", "1.5.2"})
    EXPECT_THROW(vision::parse_real(bad), vision::ValueError) << bad;
}

TEST(Forms, SplitKeepsEmptyPieces) {
  // The calibration tables' readers count the pieces, so empty ones must not vanish.
  using V = std::vector<std::string>;
  // The number of pieces is the number of separators plus one: ",a,,b," has four commas and gives
  // five pieces, and the empty text gives one empty piece.
  const std::pair<const char*, V> cases[] = {
      {"", {""}}, {"a", {"a"}}, {"10:20,30:40", {"10:20", "30:40"}}, {",a,,b,", {"", "a", "", "b", ""}}};
  for (const auto& [text, pieces] : cases) EXPECT_EQ(vision::split_at(text, ','), pieces) << text;
}

TEST(Forms, TruncationAndDivisionFailWhereTheyMust) {
  EXPECT_EQ(vision::trunc_int(2.9), 2);
  EXPECT_EQ(vision::trunc_int(-2.9), -2);
  EXPECT_EQ(vision::trunc_int32(-0.5), 0);
  EXPECT_THROW(vision::trunc_int(std::nan("")), vision::ValueError);
  EXPECT_THROW(vision::trunc_int(HUGE_VAL), vision::OverflowError);
  // 9.3e18 is finite but above the int64 limit of about 9.22e18, and converting it with a plain
  // cast would be undefined behaviour.
  EXPECT_THROW(vision::trunc_int(9.3e18), vision::OverflowError);
  EXPECT_THROW(vision::trunc_int32(3e9), vision::OverflowError);
  EXPECT_THROW(vision::checked_div(1.0, 0.0), vision::ZeroDivisionError);
  EXPECT_THROW(vision::checked_div(1.0, -0.0), vision::ZeroDivisionError);
  EXPECT_DOUBLE_EQ(vision::checked_div(1.0, 4.0), 0.25);
  // The quotient rounds down, -3.5 to -4, so the remainder is -7 - (-4 * 2) = 1 and takes the sign
  // of the divisor.
  EXPECT_EQ(vision::floor_div(-7, 2), -4);
  EXPECT_EQ(vision::floor_mod(-7, 2), 1);
  EXPECT_EQ(vision::floor_mod(7, -2), -1);
  EXPECT_DOUBLE_EQ(vision::floor_fmod(-1.0, 360.0), 359.0);
  EXPECT_THROW(vision::floor_div(1, 0), vision::ZeroDivisionError);
  EXPECT_THROW(vision::floor_mod(1, 0), vision::ZeroDivisionError);
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_THROW(vision::floor_div(kMin, -1), vision::OverflowError);
  // The remainder would be 0 mathematically, yet it must fail like the quotient, since the
  // built-in % is undefined for this pair.
  EXPECT_THROW(vision::floor_mod(kMin, -1), vision::OverflowError);
  EXPECT_EQ(vision::floor_div(kMin, 1), kMin);
  EXPECT_EQ(vision::floor_div(kMin, -2), std::int64_t{1} << 62);
  // The built-in % gives -2 here; adding the divisor 3 moves it to 1.
  EXPECT_EQ(vision::floor_mod(kMin, 3), 1);
  EXPECT_EQ(vision::floor_div(kMin + 1, -1), std::numeric_limits<std::int64_t>::max());
}

TEST(Forms, RoundingHalfToEven) {
  EXPECT_EQ(vision::round_half_even(2.5), 2.0);
  EXPECT_EQ(vision::round_half_even(3.5), 4.0);
  EXPECT_EQ(vision::round_half_even(-2.5), -2.0);
  EXPECT_EQ(vision::round_half_even(2.675, 2), 2.67);  // 2.675 is stored just below the tie
  // 0.125 is exact in binary, so this is a true tie and goes to the even digit 2.
  EXPECT_EQ(vision::round_half_even(0.125, 2), 0.12);
  // Negative digits round to the left of the point: 12.5 hundreds is a tie and goes to 12.
  EXPECT_EQ(vision::round_half_even(1250.0, -2), 1200.0);
}
