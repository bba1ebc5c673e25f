/*
 * Feeds one text to a single counter 3000 times and compares the whole map of non-empty answers,
 * so a surplus line fails the test just as a missing one does.
 */
#include "vision/repeats.hpp"

#include <gtest/gtest.h>

#include <map>

// Which passes of a long run write a line, and that a cleared run starts over.
TEST(Repeats, LogsTheFirstPassThenTheTenthHundredthAndEveryThousandth) {
  vision::Repeats r;
  std::map<int, std::string> logged;
  for (int i = 1; i <= 3000; ++i) {
    if (auto line = r.hit("x"); !line.empty()) logged[i] = line;
  }
  const std::map<int, std::string> expected = {{1, "x"},
                                               {10, "x (10 passes in a row)"},
                                               {100, "x (100 passes in a row)"},
                                               {1000, "x (1000 passes in a row)"},
                                               {2000, "x (2000 passes in a row)"},
                                               {3000, "x (3000 passes in a row)"}};
  EXPECT_EQ(logged, expected);
  r.clear();
  // The count is back at 1, so the line comes without a pass number, and the second pass is silent
  // again.
  EXPECT_EQ(r.hit("x"), "x");
  EXPECT_EQ(r.hit("x"), "");
}
