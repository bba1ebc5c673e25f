/*
 * Runs the same tests on each type in FrontEnds, here Finger alone: the logged life cycle, the
 * range of the cart mode and the one-character pause status. The two value tests run a table
 * against one front end, so a case starts from what the last accepted case stored, and refused
 * values are tried through the constructor as well.
 */
#include "vision/enums.hpp"
#include "vision/finger.hpp"

#include "testkit/capture_sink.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <limits>

using namespace vision;

namespace {

// The name expected in the log lines. T plays no part, so another type in FrontEnds would need its
// own answer here.
template <class T>
std::string class_name() {
  return "Finger";
}

template <class T>
class GestureFrontEndTest : public ::testing::Test {};

using FrontEnds = ::testing::Types<Finger>;
// GoogleTest calls GetName to label each instance of the suite, which would otherwise show only an
// index.
struct Names {
  template <class T>
  static std::string GetName(int) {
    return class_name<T>();
  }
};
TYPED_TEST_SUITE(GestureFrontEndTest, FrontEnds, Names);

std::shared_ptr<Conf> empty_conf() { return Conf::from_json(json::object()); }

TYPED_TEST(GestureFrontEndTest, LogsItsLifeCycleAndKeepsTheCallback) {
  auto [logger, sink] = testkit::capture_logger();
  std::vector<json> events;
  // Made with make_shared because start() calls shared_from_this(), which needs a shared_ptr that
  // already owns the object.
  auto front = std::make_shared<TypeParam>(logger, empty_conf(), 0, std::nullopt,
                                           [&](const json& e) { events.push_back(e); });
  EXPECT_FALSE(front->started());
  EXPECT_EQ(front->start(), front);
  EXPECT_TRUE(front->started());
  EXPECT_FALSE(front->stopped());
  front->stop();
  EXPECT_TRUE(front->stopped());

  const std::string tag = class_name<TypeParam>() + "[" + std::to_string(::getpid()) + "] ";
  // The whole list is compared, so an extra, missing or reordered line fails.
  std::vector<std::string> expected{tag + "__init__", tag + "start", tag + "stop", tag + "stop-e"};
  EXPECT_EQ(sink->texts(), expected);
  for (const auto& line : sink->lines()) EXPECT_EQ(line.level, spdlog::level::info) << line.text;

  const json event = json::array({static_cast<int>(PROCESS_CMD::CALLBACK), "ModeChange:SB"});
  front->callback()(event);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], event);
}

TYPED_TEST(GestureFrontEndTest, CartModeFitsTheShared32BitInteger) {
  // Held as 64-bit values so that kMax + 1 and kMin - 1 below do not overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    std::int64_t value;
    bool fits;
  };
  const Case cases[] = {{2, true}, {0, true}, {-1, true}, {kMax, true}, {kMin, true},
                        {kMax + 1, false}, {kMin - 1, false}, {std::numeric_limits<std::int64_t>::max(), false}};
  auto [logger, sink] = testkit::capture_logger();
  // Starts at 7, a value absent from the table, so the first case has to store something.
  auto front = std::make_shared<TypeParam>(logger, empty_conf(), 7, std::nullopt, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const std::int64_t before = front->cart_mode();
    if (c.fits) {
      front->update_cart_mode(c.value);
      EXPECT_EQ(front->cart_mode(), c.value);
    } else {
      EXPECT_THROW(front->update_cart_mode(c.value), OverflowError);
      EXPECT_EQ(front->cart_mode(), before);  // a refused value changes nothing
      EXPECT_THROW(TypeParam(logger, empty_conf(), c.value, std::nullopt, nullptr), OverflowError);
    }
  }
}

TYPED_TEST(GestureFrontEndTest, PauseStatusIsOneCharacterWithDefaultForNothing) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> stored;  // nothing: refused with ValueError
  };
  // The first case repeats the starting "1" and takes the path that stores nothing; the last is a
  // single letter that UTF-8 writes in two bytes.
  const Case cases[] = {{"1", "1"}, {std::nullopt, "0"}, {"x", "x"}, {"0", "0"},
                        {"", std::nullopt}, {"10", std::nullopt}, {"\xc3\xa9", std::nullopt}};
  auto [logger, sink] = testkit::capture_logger();
  auto front = std::make_shared<TypeParam>(logger, empty_conf(), 0, "1", nullptr);
  EXPECT_EQ(front->pause_status(), "1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("<nothing>"));
    const std::string before = front->pause_status();
    if (c.stored) {
      front->update_pause_status(c.value);
      EXPECT_EQ(front->pause_status(), *c.stored);
      EXPECT_EQ(TypeParam(logger, empty_conf(), 0, c.value, nullptr).pause_status(), *c.stored);
    } else {
      EXPECT_THROW(front->update_pause_status(c.value), ValueError);
      EXPECT_EQ(front->pause_status(), before);
      EXPECT_THROW(TypeParam(logger, empty_conf(), 0, c.value, nullptr), ValueError);
    }
  }
}

}  // namespace
