/*
 * Checks the overlap ratios of plain boxes and the containment tests on FigureMark records against
 * values worked out by hand. The containment tests compare pointers, which shows that the very
 * record passed in comes back and not an equal copy. Most cases use a 10 by 10 box of area 100, so
 * a shared area reads directly as a percentage of it.
 */
#include "vision/iou.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace vision;
using Box = std::array<int, 4>;

namespace {

std::shared_ptr<FigureMark> rec(Box b) {
  // w = 1 keeps a zero-width box constructible; the tests read only the corners.
  return std::make_shared<FigureMark>(b[0], b[1], b[2], b[3], 1, 1, 1, 50, FigureMark::Pair{640, 480});
}

}  // namespace

TEST(Iou, OverlapMeasures) {
  struct Case {
    Box a, b;
    double iou, iom;
  };
  // Nested: 16 / (100 + 16 - 16) = 0.16, and 16 / 16 = 1 over the smaller box. Half overlap: 50 /
  // (100 + 100 - 50) = 1/3, and 50 / 100 = 0.5. With swapped corners the shared width is min(0,
  // 10) - max(10, 0) = -10, which is clamped to 0.
  const Case cases[] = {
      {{0, 0, 10, 10}, {20, 20, 30, 30}, 0.0, 0.0},   // disjoint
      {{0, 0, 10, 10}, {10, 0, 20, 10}, 0.0, 0.0},    // shared edge only
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0, 1.0},     // identical
      {{0, 0, 10, 10}, {2, 2, 6, 6}, 0.16, 1.0},      // nested
      {{0, 0, 10, 10}, {5, 0, 15, 10}, 1.0 / 3, 0.5}, // half overlap
      {{0, 0, 2, 2}, {1, 1, 3, 3}, 1.0 / 7, 0.25},
      {{5, 5, 5, 9}, {0, 0, 10, 10}, 0.0, 0.0},       // zero-area box
      {{10, 10, 0, 0}, {0, 0, 10, 10}, 0.0, 0.0},     // swapped corners
      {{-5, -5, 5, 5}, {0, -10, 10, 0}, 25.0 / 175, 0.25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a[0] << "," << c.a[1] << "," << c.a[2] << "," << c.a[3]);
    EXPECT_DOUBLE_EQ(bb_intersection_over_union(c.a, c.b), c.iou);
    EXPECT_DOUBLE_EQ(bb_intersection_over_union(c.b, c.a), c.iou);
    EXPECT_DOUBLE_EQ(bb_intersection_over_min(c.a, c.b), c.iom);
  }
  // Reals and mixed containers.
  EXPECT_DOUBLE_EQ(bb_intersection_over_union(std::vector<double>{0, 0, 1.5, 1}, std::array<double, 4>{0.5, 0, 2, 1}),
                   1.0 / 2);
  // A vector's length is known only at run time, so a missing fourth coordinate is reported by an
  // exception.
  EXPECT_THROW(bb_intersection_over_union(std::vector<int>{0, 0, 1}, Box{0, 0, 1, 1}), std::out_of_range);
}

TEST(Iou, ContainmentTestsNameTheRecordItself) {
  const auto outer = rec({0, 0, 10, 10});
  const auto inner = rec({2, 2, 6, 6});
  // With outer first, 16 / 100 fails and the second ratio, 16 / 16, decides; with inner first, the
  // first ratio already holds. The record named must not depend on the order.
  for (auto [a, b] : {std::pair{outer, inner}, std::pair{inner, outer}}) {
    auto mn = FigureMark_intersection_within_check_N_return_min(a, b);
    auto mx = FigureMark_intersection_within_check_N_return_max(a, b);
    EXPECT_TRUE(mn.first);
    EXPECT_EQ(mn.second.get(), inner.get());
    EXPECT_TRUE(mx.first);
    EXPECT_EQ(mx.second.get(), outer.get());
  }
  // Equal areas: min names personB, max names personA.
  const auto a = rec({0, 0, 10, 10});
  const auto same = rec({0, 0, 10, 10});
  EXPECT_EQ(FigureMark_intersection_within_check_N_return_min(a, same).second, same);
  EXPECT_EQ(FigureMark_intersection_within_check_N_return_max(a, same).second, a);
  const auto half = rec({5, 0, 15, 10});
  // Each box is covered by 50 / 100, so a ratio of 1 fails and yields a null record, while 0.5
  // passes because the bound itself counts.
  EXPECT_EQ(FigureMark_intersection_within_check_N_return_min(a, half, 1), std::make_pair(false, std::shared_ptr<FigureMark>()));
  EXPECT_EQ(FigureMark_intersection_within_check_N_return_min(a, half, 0.5).second, half);
  EXPECT_EQ(FigureMark_intersection_within_check_N_return_max(a, half, 0.5).second, a);
}

TEST(Iou, ContainmentRatioBoundsAndZeroAreas) {
  const auto a = rec({0, 0, 10, 10});
  const auto far = rec({20, 20, 30, 30});
  const auto edge = rec({10, 0, 20, 10});
  EXPECT_FALSE(FigureMark_intersection_within_check_N_return_max(a, far, 0.01).first);
  EXPECT_FALSE(FigureMark_intersection_within_check_N_return_max(a, edge).first);
  EXPECT_TRUE(FigureMark_intersection_within_check_N_return_max(a, far, 0).first);   // 0 >= 0
  EXPECT_TRUE(FigureMark_intersection_within_check_N_return_max(a, far, -1).first);
  // Full coverage gives exactly 1, so a larger ratio cannot be met even by a box against itself.
  EXPECT_FALSE(FigureMark_intersection_within_check_N_return_max(a, a, 1.01).first);
  // The swapped box still has area 100, so nothing divides by zero, but its shared area is clamped
  // to 0 and 0 < 0.5.
  const auto swapped = rec({10, 10, 0, 0});
  EXPECT_FALSE(FigureMark_intersection_within_check_N_return_min(a, swapped, 0.5).first);

  // This box has height 0 and so area 0. As personA it makes the first division throw; as personB
  // the first ratio is 0 / 100, which fails, and the second division throws.
  const auto flat = rec({0, 0, 10, 0});
  EXPECT_THROW(FigureMark_intersection_within_check_N_return_min(flat, a), ZeroDivisionError);
  EXPECT_THROW(FigureMark_intersection_within_check_N_return_min(a, flat), ZeroDivisionError);
  // The second ratio is never formed when the first already holds.
  EXPECT_TRUE(FigureMark_intersection_within_check_N_return_min(a, flat, 0).first);
}
