/*
 * Pins down the value rules of the gesture front ends with small tables of cases. Each table mixes
 * accepted values, compared with the expected result, and refused ones, which must throw the named
 * error type.
 */
#include "vision/enums.hpp"
#include "vision/gesture_front_end.hpp"

#include <gtest/gtest.h>
#include <opencv2/core/hal/interface.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

using namespace vision;

namespace {

TEST(GestureValues, CartModeFitsTheShared32BitInteger) {
  // Both limits are held in 64 bits so that kMax + 1 and kMin - 1 below are real out-of-range
  // inputs and not an overflow in the test itself.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::int64_t value;
    bool fits;
  };
  const Case cases[] = {{2, true}, {0, true}, {-1, true}, {kMax, true}, {kMin, true},
                        {kMax + 1, false}, {kMin - 1, false}, {std::numeric_limits<std::int64_t>::max(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.fits)
      EXPECT_EQ(shared_cart_mode(c.value), c.value);
    else
      EXPECT_THROW(shared_cart_mode(c.value), OverflowError);
  }
}

TEST(GestureValues, PauseStatusIsOneCharacterWithDefaultForNothing) {
  struct Case {
    std::optional<std::string> value;
    std::optional<char> stored;  // nothing: refused with ValueError
  };
  // The last case is a single accented letter in UTF-8 but two bytes long, so the one-byte rule
  // refuses it just like "10".
  const Case cases[] = {{"1", '1'}, {std::nullopt, '0'}, {"x", 'x'}, {"0", '0'},
                        {"", std::nullopt}, {"10", std::nullopt}, {"\xc3\xa9", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<nothing>"));
    if (c.stored)
      EXPECT_EQ(shared_pause_status(c.value), *c.stored);
    else
      EXPECT_THROW(shared_pause_status(c.value), ValueError);
  }
}

TEST(GestureValues, ElementTypeNamesRoundTrip) {
  const std::pair<int, const char*> names[] = {{CV_8U, "uint8"},   {CV_8S, "int8"},     {CV_16U, "uint16"},
                                               {CV_16S, "int16"},  {CV_32S, "int32"},   {CV_32F, "float32"},
                                               {CV_64F, "float64"}};
  for (const auto& [depth, name] : names) {
    EXPECT_EQ(element_type_name(depth), name);
    EXPECT_EQ(element_type_depth(name), depth);
  }
  // CV_16F is a genuine OpenCV depth that has no name in the table.
  EXPECT_THROW(element_type_name(CV_16F), ValueError);
  // The number 0 equals CV_8U, yet it is refused: only a text can name a type, and case matters.
  for (const json& bad : {json("UINT8"), json(""), json(0), json(nullptr)})
    EXPECT_THROW(element_type_depth(bad), ValueError) << bad.dump();
}

}  // namespace
