/*
 * Runs a table of inputs through protocol::printable and checks two things for each row: the exact
 * escaped text, and that the output holds only printable ASCII.
 */
#include "protocol/printable.hpp"

#include <gtest/gtest.h>

using namespace std::string_literals;

TEST(Printable, ControlAndHighBytesAreEscapedAndPlainTextKept) {
  struct Case {
    std::string in, out;
  };
  // The s suffix keeps the embedded zero byte, where a plain literal would end at x.
  const Case cases[] = {
      {"ModeChange:VTK", "ModeChange:VTK"},
      {"", ""},
      {"a\nb\r\n\t", "a\\nb\\r\\n\\t"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"\x7f\x80\xff", "\\x7f\\x80\\xff"},
      {"a\\nb", "a\\\\nb"},  // a backslash in the text cannot pose as an escape
      {"x\0y"s, "x\\x00y"},
      {"\xc3\xa9", "\\xc3\\xa9"},
  };
  for (const auto& c : cases) {
    const std::string got = protocol::printable(c.in);
    EXPECT_EQ(got, c.out) << c.out;
    for (unsigned char b : got) EXPECT_TRUE(b >= 0x20 && b < 0x7f) << c.out;
  }
}
