/*
 * Pins down the arithmetic of FigureMark: truncation toward zero, clamping, the derived fields and
 * the text form. It also fixes what a record holds after a failure, since _set keeps partial
 * writes while convert_to_resolution changes nothing. Most geometry cases start from first_example
 * and state the expected numbers directly. The id test relies on being the first user of the
 * process-wide counter.
 */
#include "vision/figure_mark.hpp"

#include "vision/forms.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using vision::FigureMark;

namespace {

// A 100 x 200 box in a 640 x 480 image: centre (60, 120), ratio 2.0 and a width of 15.625 percent,
// stored as 15.
FigureMark first_example() {
  return FigureMark(10, 20, 110, 220, 100, 200, 20000, 87, {640, 480}, {0, 0}, {1280, 720});
}

}  // namespace

TEST(FigureMark, BuildsGeometryAndInitialFieldsAndTextForm) {
  const FigureMark m = first_example();
  EXPECT_EQ(m.centerX, 60);
  EXPECT_EQ(m.centerY, 120);
  EXPECT_DOUBLE_EQ(m.r, 2.0);
  EXPECT_EQ(m.deltaCenterX, -260);
  EXPECT_EQ(m.deltaCenterY, -120);
  EXPECT_EQ(m.w_ratio, 15);
  // The constructor takes no annotations, so these fields must show their initial values, with -1
  // for track_id and target_between_distance.
  EXPECT_EQ(m.track_id, -1);
  EXPECT_EQ(m.area, 20000);
  EXPECT_DOUBLE_EQ(m.target_between_distance, -1.0);
  EXPECT_TRUE(m.descriptor.empty());
  EXPECT_TRUE(m.image.empty());
  EXPECT_FALSE(m.target_assigned_datetime.has_value());
  EXPECT_TRUE(m.target_cosine_similarity_list.empty());
  EXPECT_EQ(m.end_frame(), 0);
  EXPECT_EQ(m.to_string(), "#-1[87]:(10,20)-(110,220),2.00,0/0 [0,0]0 <- -1.00 - 0 - (0, 0)/(1280, 720)");
}

TEST(FigureMark, TextFormCarriesTheAnnotations) {
  // The two outer pairs are left out and print as (0, 0); the ratio 200 / 150 prints as 1.33.
  FigureMark m(10, 20, 160, 220, 150, 200, 30000, 87, {640, 480});
  m.track_id = 4;
  m.distance0 = 310;
  m.distance = 320;
  m.distance2 = 999;  // not part of the text form
  m.angle = -7;
  m.angle0 = 2;
  m.angle_distance = -38;
  m.target_between_distance = 1.5;
  m.miss_count = 3;
  EXPECT_EQ(m.to_string(), "#4[87]:(10,20)-(160,220),1.33,310/320 [-7,2]-38 <- 1.50 - 3 - (0, 0)/(0, 0)");
}

TEST(FigureMark, NumberRules) {
  // Odd image width: the half is a real and the offset truncates toward zero.
  FigureMark odd(400, 0, 433, 10, 33, 10, 330, 50, {641, 480});
  // (400 + 433) / 2 is 416.5, cut to 416; then 416 - 320.5 is 95.5, cut to 95. Halving 641 as an
  // integer would give 96.
  EXPECT_EQ(odd.centerX, 416);
  EXPECT_EQ(odd.deltaCenterX, 95);
  // 29 / 100 * 100 is just below 29.
  EXPECT_EQ(FigureMark(0, 0, 29, 10, 29, 10, 290, 50, {100, 100}).w_ratio, 28);
  // 730 / 640 is about 114 percent and is clamped to 100.
  EXPECT_EQ(FigureMark(0, 0, 730, 10, 730, 10, 7300, 50, {640, 480}).w_ratio, 100);
  // A negative width is accepted: the ratio 20 / -10 keeps its sign, while the percentage of about
  // -1.6 is clamped to 0.
  FigureMark negative(0, 0, 10, 10, -10, 20, 1, 50, {640, 480});
  EXPECT_DOUBLE_EQ(negative.r, -2.0);
  EXPECT_EQ(negative.w_ratio, 0);
  FigureMark reals(10.7, 20.2, 110.9, 220.5, 100, 200, 1, 50, {640, 480});
  EXPECT_EQ(reals.startX, 10);
  EXPECT_EQ(reals.startY, 20);
  EXPECT_EQ(reals.endX, 110);
  EXPECT_EQ(reals.endY, 220);
  // Centre truncates toward zero: (-3 + 0) / 2 = -1.5 -> -1; -0.5 corner -> 0.
  FigureMark neg_centre(-3, -0.5, 0, 3, 3, 3, 9, 50, {640, 480});
  EXPECT_EQ(neg_centre.centerX, -1);
  EXPECT_EQ(neg_centre.startY, 0);
}

TEST(FigureMark, ZeroWidthOrResolutionFailsAndKeepsWhatWasWritten) {
  // A default-constructed record goes through the same divisions, so it throws as well.
  EXPECT_THROW(FigureMark(), vision::ZeroDivisionError);
  EXPECT_THROW(FigureMark(0, 0, 10, 10, 0, 10, 100, 50, {640, 480}), vision::ZeroDivisionError);
  // The width is 10 here, so r succeeds and the throw comes from the width percentage.
  EXPECT_THROW(FigureMark(0, 0, 10, 10, 10, 10, 100, 50, {0, 0}), vision::ZeroDivisionError);

  FigureMark m = first_example();
  // w is 0, so the throw comes at r, after the corners, centre, w and h are written and before
  // area.
  EXPECT_THROW(m._set(1, 2, 3, 4, 0, 7, 99, 11, {320, 240}), vision::ZeroDivisionError);
  EXPECT_EQ(m.startX, 1);  // steps before the division keep their new values
  EXPECT_EQ(m.h, 7);
  EXPECT_EQ(m.area, 20000);  // steps after it do not run

  FigureMark n = first_example();
  // This time r succeeds and the resolution width of 0 fails at the last step, so only w_ratio
  // keeps its old value of 15.
  EXPECT_THROW(n._set(1, 2, 3, 4, 5, 7, 99, 11, {0, 240}), vision::ZeroDivisionError);
  EXPECT_EQ(n.area, 99);
  EXPECT_EQ(n.deltaCenterY, 3 - 120);
  EXPECT_EQ(n.w_ratio, 15);  // not written
}

TEST(FigureMark, IsValidLooksOnlyAtArea) {
  EXPECT_FALSE(FigureMark(0, 0, 10, 10, 10, 10, 0, 1, {64, 64}).is_valid());
  EXPECT_FALSE(FigureMark(0, 0, 10, 10, 10, 10, -5, 1, {64, 64}).is_valid());
  // All corners are 0, yet the record is valid because the area passed in is 1.
  EXPECT_TRUE(FigureMark(0, 0, 0, 0, 10, 10, 1, 1, {64, 64}).is_valid());
}

TEST(FigureMark, UpdateTakesGeometryAndKeepsAnnotations) {
  FigureMark a = first_example();
  a.track_id = 7;
  a.distance = 250;
  const FigureMark b(0, 0, 64, 64, 64, 64, 4096, 42, {320, 240}, {5, 6}, {1280, 720});
  a.update(b);
  EXPECT_EQ(a.startX, 0);
  EXPECT_EQ(a.endY, 64);
  EXPECT_EQ(a.area, 4096);
  EXPECT_EQ(a.confidence, 42);
  EXPECT_EQ(a.centerX, 32);
  EXPECT_EQ(a.centerY, 32);
  EXPECT_DOUBLE_EQ(a.r, 1.0);
  EXPECT_EQ(a.deltaCenterX, -128);
  EXPECT_EQ(a.deltaCenterY, -88);
  // 64 of 320 is 20 percent: the derived fields follow the new resolution.
  EXPECT_EQ(a.w_ratio, 20);
  EXPECT_EQ(a.outer_lefttop_delta, FigureMark::Pair(5, 6));
  EXPECT_EQ(a.outer_resolution, FigureMark::Pair(1280, 720));
  EXPECT_EQ(a.track_id, 7);
  EXPECT_EQ(a.distance, 250);
  a.update(a);  // from itself: unchanged
  EXPECT_EQ(a.centerX, 32);
}

TEST(FigureMark, ConvertToResolution) {
  FigureMark m = first_example();
  m.track_id = 3;
  // Both sides double, so positions and sizes double and the area grows fourfold, while the ratio
  // and width percentage stay the same.
  ASSERT_TRUE(m.convert_to_resolution({1280, 960}));
  EXPECT_EQ(std::vector<int>({m.startX, m.startY, m.endX, m.endY}), std::vector<int>({20, 40, 220, 440}));
  EXPECT_EQ(m.centerX, 120);
  EXPECT_EQ(m.centerY, 240);
  EXPECT_EQ(m.w, 200);
  EXPECT_EQ(m.h, 400);
  EXPECT_DOUBLE_EQ(m.r, 2.0);
  EXPECT_EQ(m.area, 80000);
  EXPECT_EQ(m.deltaCenterX, -520);
  EXPECT_EQ(m.deltaCenterY, -240);
  EXPECT_EQ(m.w_ratio, 15);
  EXPECT_EQ(m.resolution, FigureMark::Pair(1280, 960));
  EXPECT_EQ(m.confidence, 87);
  EXPECT_EQ(m.outer_resolution, FigureMark::Pair(1280, 720));
  EXPECT_EQ(m.track_id, 3);

  // The centre scales from the stored centre.
  FigureMark c(1, 0, 4, 10, 3, 10, 30, 50, {640, 480});
  // (1 + 4) / 2 is 2.5, stored as 2. Scaled by 2 it becomes 4, whereas the middle of the new
  // corners 2 and 8 would be 5.
  EXPECT_EQ(c.centerX, 2);
  ASSERT_TRUE(c.convert_to_resolution({1280, 480}));
  EXPECT_EQ(c.startX, 2);
  EXPECT_EQ(c.endX, 8);
  EXPECT_EQ(c.centerX, 4);
  EXPECT_EQ(c.deltaCenterX, -636);

  // Stored sizes play no part.
  FigureMark s(100, 50, 300, 450, 999, 999, 5, 50, {640, 480});
  // The scale is 1, so the corners stay, but the size is taken from them: 300 - 100 gives 200 in
  // place of 999.
  ASSERT_TRUE(s.convert_to_resolution({640, 480}));
  EXPECT_EQ(s.w, 200);
  EXPECT_EQ(s.h, 400);
  EXPECT_EQ(s.area, 80000);
  EXPECT_DOUBLE_EQ(s.r, 2.0);
  EXPECT_EQ(s.w_ratio, 31);
}

TEST(FigureMark, ConvertToResolutionFailuresLeaveTheRecord) {
  FigureMark m = first_example();
  const std::string before = m.to_string();
  // A target height of 0 flattens the box to area 0, which returns false.
  EXPECT_FALSE(m.convert_to_resolution({320, 0}));
  EXPECT_EQ(m.resolution, FigureMark::Pair(640, 480));
  // A target width of 0 makes the new width 0, and the ratio's division throws before the area
  // test.
  EXPECT_THROW(m.convert_to_resolution({0, 480}), vision::ZeroDivisionError);
  EXPECT_EQ(m.to_string(), before);
  EXPECT_EQ(m.area, 20000);
  EXPECT_EQ(m.resolution, FigureMark::Pair(640, 480));
}

TEST(FigureMark, NextIdCountsOncePerCallAcrossThreads) {
  // Records do not advance the counter; the first call of the process returns 1.
  FigureMark unused = first_example();
  (void)unused;
  const auto first = FigureMark::next_id();
  // Holds only while nothing else in the test process calls next_id before this test.
  EXPECT_EQ(first, 1);
  std::vector<std::int64_t> got[4];
  {
    // A jthread joins when destroyed, so the end of this block waits for all four threads before
    // their results are read. Each thread fills its own vector, so no lock is needed.
    std::vector<std::jthread> threads;
    for (auto& out : got)
      threads.emplace_back([&out] {
        for (int i = 0; i < 1000; ++i) out.push_back(FigureMark::next_id());
      });
  }
  std::set<std::int64_t> all;
  for (auto& out : got) all.insert(out.begin(), out.end());
  // 4000 distinct values show that no id was given twice; the bounds 2 and 4001 show that none was
  // skipped after the first call took 1.
  EXPECT_EQ(all.size(), 4000u);
  EXPECT_EQ(*all.begin(), 2);
  EXPECT_EQ(*all.rbegin(), 4001);
}

// The largest person: strictly the greatest area wins; among equal areas the one listed first.
TEST(FigureMark, LargestPersonTakesTheFirstOfEqualAreas) {
  // Overwrites area directly, so the marks differ in nothing else that could decide the choice.
  auto mark = [](std::int64_t area) {
    auto p = std::make_shared<FigureMark>(first_example());
    p->area = area;
    return p;
  };
  EXPECT_EQ(vision::largest_person({}), nullptr);
  const auto small = mark(10), big1 = mark(50), big2 = mark(50), mid = mark(30);
  EXPECT_EQ(vision::largest_person({small, big1, mid, big2}), big1);
  // The same two marks in the opposite order: the position in the list decides, not the object.
  EXPECT_EQ(vision::largest_person({big2, big1}), big2);
  EXPECT_EQ(vision::largest_person({small, mid}), mid);
}
