#include "platform/sort/sort.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace platform::sort;

namespace {

Box moved(const Box& b, double dx, double dy) { return {b[0] + dx, b[1] + dy, b[2] + dx, b[3] + dy}; }

double total(const std::vector<double>& cost, std::size_t cols, const std::vector<int>& a) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] >= 0) s += cost[i * cols + static_cast<std::size_t>(a[i])];
  return s;
}

// Least total cost over every way of giving min(rows, cols) rows distinct columns.
double brute_force(const std::vector<double>& cost, std::size_t rows, std::size_t cols) {
  const bool flip = rows > cols;
  const std::size_t n = flip ? cols : rows, m = flip ? rows : cols;
  std::vector<std::size_t> perm(m);
  std::iota(perm.begin(), perm.end(), 0);
  double best = 1e300;
  do {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += flip ? cost[perm[i] * cols + i] : cost[i * cols + perm[i]];
    best = std::min(best, s);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

}  // namespace

TEST(SortAssignment, FindsTheLeastTotalCostForSquareAndRectangularMatrices) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> d(-1.0, 1.0);
  const std::vector<std::pair<std::size_t, std::size_t>> shapes{{1, 1}, {2, 2}, {3, 3}, {5, 5}, {6, 6},
                                                                {2, 5}, {3, 7}, {5, 2}, {7, 3}, {4, 4}};
  for (const auto& [rows, cols] : shapes) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<double> cost(rows * cols);
      for (auto& c : cost) c = trial % 3 == 0 ? std::round(d(rng) * 2) : d(rng);  // ties too
      const auto a = solve_assignment(cost, rows, cols);
      ASSERT_EQ(a.size(), rows);
      std::vector<int> used;
      for (int c : a)
        if (c >= 0) used.push_back(c);
      std::sort(used.begin(), used.end());
      EXPECT_EQ(std::adjacent_find(used.begin(), used.end()), used.end()) << "a column used twice";
      EXPECT_EQ(used.size(), std::min(rows, cols));
      EXPECT_NEAR(total(cost, cols, a), brute_force(cost, rows, cols), 1e-9) << rows << "x" << cols;
    }
  }
  EXPECT_EQ(solve_assignment({}, 0, 3), std::vector<int>{});
  EXPECT_EQ(solve_assignment({}, 2, 0), (std::vector<int>{-1, -1}));
  EXPECT_THROW(solve_assignment({1, 2}, 2, 2), std::invalid_argument);
  EXPECT_THROW(solve_assignment({std::nan("")}, 1, 1), std::invalid_argument);
}

TEST(Sort, ABoxAtConstantSpeedKeepsOneIdentityAndItsOwnValues) {
  Sort sort;
  const Box start{100, 50, 160, 230};
  for (int f = 0; f < 50; ++f) {
    const Box det = moved(start, 6.0 * f, 1.0 * f);
    const auto rows = sort.update({det});
    ASSERT_EQ(rows.size(), 1u) << "frame " << f;  // reported from its first frame on
    EXPECT_EQ(rows[0].track_id, 1);
    EXPECT_EQ(rows[0].box, det);  // exact values, not the filter's estimate
    EXPECT_EQ(rows[0].detection, 0u);
  }
  // The filter learned the motion: its box lies near the last detection.
  const auto box = sort.get_specified_id_tracker_box(1);
  ASSERT_TRUE(box);
  EXPECT_NEAR((*box)[0], 100 + 6.0 * 49, 2.0);
  EXPECT_NEAR((*box)[3], 230 + 49.0, 2.0);
  EXPECT_FALSE(sort.get_specified_id_tracker_box(2));
  EXPECT_FALSE(sort.get_specified_id_tracker_box(-1));
}

TEST(Sort, TwoCrossingBoxesKeepTheirIdentities) {
  Sort sort;
  const Box a0{40, 100, 100, 280}, b0{400, 110, 460, 290};
  int id_a = 0, id_b = 0;
  for (int f = 0; f < 40; ++f) {
    const Box a = moved(a0, 9.0 * f, 0), b = moved(b0, -9.0 * f, 0);
    const auto rows = sort.update({a, b});
    ASSERT_EQ(rows.size(), 2u) << "frame " << f;
    if (f == 0) {
      id_a = rows[0].track_id;
      id_b = rows[1].track_id;
      EXPECT_EQ(id_a, 1);
      EXPECT_EQ(id_b, 2);
    }
    EXPECT_EQ(rows[0].track_id, id_a) << "frame " << f;
    EXPECT_EQ(rows[1].track_id, id_b) << "frame " << f;
  }
}

TEST(Sort, AMissedFramePredictsForwardAndTheTrackContinues) {
  Sort sort;
  const Box start{100, 100, 150, 250};
  for (int f = 0; f < 10; ++f) sort.update({moved(start, 5.0 * f, 0)});
  // Frame 10 brings no detection (an empty update still ages and predicts every track).
  EXPECT_TRUE(sort.update({}).empty());
  const auto predicted = sort.get_specified_id_tracker_box(1);
  ASSERT_TRUE(predicted);
  EXPECT_NEAR((*predicted)[0], 150, 1.5);
  EXPECT_NEAR((*predicted)[2], 200, 1.5);
  EXPECT_EQ(sort.tracks().at(0).time_since_update, 1);
  const auto rows = sort.update({moved(start, 55, 0)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].track_id, 1);
}

TEST(Sort, TracksDieAfterTheirAllowedMisses) {
  Sort sort(Settings{2, 3, 0.3});
  const Box box{10, 10, 60, 160};
  sort.update({box});
  EXPECT_FALSE(sort.tracks().at(0).confirmed);
  sort.update({box});
  sort.update({box});
  EXPECT_TRUE(sort.tracks().at(0).confirmed);  // three hits in a row
  sort.update({});
  sort.update({});
  EXPECT_TRUE(sort.get_specified_id_tracker_box(1));  // two misses: still alive
  sort.update({});
  EXPECT_FALSE(sort.get_specified_id_tracker_box(1));
  EXPECT_TRUE(sort.tracks().empty());
  // A track seen once lives through the same misses (a detector that skips a frame does
  // not cost the identity); identities are never reused.
  EXPECT_EQ(sort.update({box}).at(0).track_id, 2);
  sort.update({});
  sort.update({});
  EXPECT_EQ(sort.update({box}).at(0).track_id, 2);
  for (int i = 0; i < 3; ++i) sort.update({});
  EXPECT_EQ(sort.update({box}).at(0).track_id, 3);
}

// min_hits decides when a track is reported confirmed: after exactly that many hits in a
// row, and a miss starts the count again. Identities are given (and rows returned) from the
// first hit whatever min_hits is.
TEST(Sort, MinHitsDecidesWhenATrackIsReportedConfirmed) {
  const Box box{10, 10, 60, 160};
  for (const int min_hits : {1, 2, 4}) {
    Sort sort(Settings{5, min_hits, 0.3});
    for (int hit = 1; hit <= 5; ++hit) {
      ASSERT_EQ(sort.update({box}).size(), 1u) << min_hits;
      EXPECT_EQ(sort.tracks().at(0).confirmed, hit >= min_hits) << min_hits << " hit " << hit;
    }
    Sort streak(Settings{5, min_hits, 0.3});
    for (int hit = 1; hit < min_hits; ++hit) streak.update({box});
    streak.update({});
    streak.update({box});
    EXPECT_EQ(streak.tracks().at(0).confirmed, min_hits == 1) << min_hits << ": the miss broke the streak";
  }
}

TEST(Sort, FarJumpsStartNewTracksAndUnusableBoxesGetNoRow) {
  Sort sort;
  const Box box{10, 10, 60, 160};
  sort.update({box});
  const auto rows = sort.update({moved(box, 300, 0), {5, 5, 5, 50}, {0, 0, std::nan(""), 10}, box});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].detection, 0u);
  EXPECT_EQ(rows[0].track_id, 2);  // no overlap with track 1: born
  EXPECT_EQ(rows[1].detection, 3u);
  EXPECT_EQ(rows[1].track_id, 1);
}

TEST(Sort, RejectsUnsoundSettings) {
  EXPECT_THROW(Sort(Settings{-1, 3, 0.3}), std::invalid_argument);
  EXPECT_THROW(Sort(Settings{1, 0, 0.3}), std::invalid_argument);
  EXPECT_THROW(Sort(Settings{1, 3, 1.5}), std::invalid_argument);
  EXPECT_THROW(Sort(Settings{1, 3, std::nan("")}), std::invalid_argument);
  EXPECT_NO_THROW(Sort(Settings{0, 1, 0.0}));
}
