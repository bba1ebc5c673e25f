/*
 * Checks box overlap, suppression, the two decoders and the NV12 conversion in two ways: against
 * values worked out by hand, and by running a fast form beside a slow, literal one on random data.
 * The slow suppression is written out here, while the slow YOLOv3 chain comes from the tested
 * header. The helpers build tensors whose logits lie far below the thresholds, and a test then
 * raises a few chosen cells. Random generators have fixed seeds, so a failing trial can be
 * repeated.
 */
#include "vision/figurer_decode.hpp"

#include "platform/bpu/hog.hpp"
#include "vision/forms.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace vision;
using platform::bpu::Tensor;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class T>
std::vector<T> iou(std::vector<BoxT<T>> a, std::vector<BoxT<T>> b) {
  return _yolo_bboxes_iou<T>(a, b);
}

// NaN never equals itself, so a plain equality check would fail where NaN is the wanted result.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// FCOS outputs with square maps of the given sides, logits far below any threshold.
std::vector<Tensor> fcos_outputs(const std::array<int, 5>& sides, int classes) {
  // The order is five class maps, five box maps, five centerness maps, as _fcos_decode indexes
  // them. A centerness logit of 30 gives a factor of 1.0f, so a score is just the square root of
  // the class probability. Distances of 1 make boxes of 2 x 2 input pixels.
  std::vector<Tensor> out;
  for (int s : sides) out.emplace_back(std::array<int, 4>{1, s, s, classes}, -30.0f);
  for (int s : sides) out.emplace_back(std::array<int, 4>{1, s, s, 4}, 1.0f);
  for (int s : sides) out.emplace_back(std::array<int, 4>{1, s, s, 1}, 30.0f);
  return out;
}

// Coarsest grid first, each with 3 * 85 = 255 channels. The fill is a logit: 0 means probability
// 0.5, and -20 about 2e-9.
std::vector<Tensor> yolo_outputs(float fill = 0.0f) {
  return {Tensor({1, 13, 13, 255}, fill), Tensor({1, 26, 26, 255}, fill), Tensor({1, 52, 52, 255}, fill)};
}

PredRows one_row(std::vector<double> r) { return PredRows{static_cast<int>(r.size()), r}; }

// Suppression exactly as the round-by-round algorithm reads: each round rebuilds the class's
// rows, takes the first largest score (a NaN first), asks the overlap function for the
// chosen box against all rows left, weighs and drops. The fast form must match it bit for bit.
template <class T, class IouFn>
std::vector<RowT<T>> reference_nms(const std::vector<RowT<T>>& bboxes, double iou_threshold, double sigma,
                                   NmsMethod method, IouFn iou_fn) {
  // Classes are handled in order of first appearance, which fixes the order of the output. A NaN
  // class fails the self-comparison and its rows vanish; 0 and -0.0 compare equal and form one
  // class.
  std::vector<T> classes;
  for (const auto& r : bboxes)
    if (r[5] == r[5] && std::find(classes.begin(), classes.end(), r[5]) == classes.end()) classes.push_back(r[5]);

  std::vector<RowT<T>> best_bboxes;
  std::vector<RowT<T>> cls_bboxes, kept;
  std::vector<BoxT<T>> rest;
  for (T cls : classes) {
    cls_bboxes.clear();
    for (const auto& r : bboxes)
      if (r[5] == cls) cls_bboxes.push_back(r);
    while (!cls_bboxes.empty()) {
      std::size_t max_ind = 0;
      // The strict > below keeps the earliest of equal scores, and the first NaN ends the search
      // at once.
      for (std::size_t i = 0; i < cls_bboxes.size(); ++i) {
        const T s = cls_bboxes[i][4];
        if (s != s) {
          max_ind = i;
          break;
        }
        if (s > cls_bboxes[max_ind][4]) max_ind = i;
      }
      // Copied out before the erase invalidates its place. It is emitted whatever its score, so
      // even a class with only zero scores yields one row.
      const RowT<T> best = cls_bboxes[max_ind];
      best_bboxes.push_back(best);
      cls_bboxes.erase(cls_bboxes.begin() + static_cast<std::ptrdiff_t>(max_ind));
      rest.clear();
      for (const auto& r : cls_bboxes) rest.push_back({r[0], r[1], r[2], r[3]});
      const BoxT<T> best_box{best[0], best[1], best[2], best[3]};
      const std::vector<T> iou = iou_fn(std::span<const BoxT<T>>(&best_box, 1), std::span<const BoxT<T>>(rest));
      kept.clear();
      for (std::size_t i = 0; i < cls_bboxes.size(); ++i) {
        RowT<T> r = cls_bboxes[i];
        if (method == NmsMethod::nms) {
          // A NaN overlap fails the comparison and gets weight 1, so two boxes of zero area do not
          // suppress each other in this mode.
          const float weight = iou[i] > iou_threshold ? 0.0f : 1.0f;
          r[4] = r[4] * static_cast<T>(weight);
        } else {
          // The arithmetic stays in T throughout. A double sigma left uncast would widen the float
          // case and change its bits.
          const T weight = std::exp(-((T(1.0) * iou[i] * iou[i]) / static_cast<T>(sigma)));
          r[4] = r[4] * weight;
        }
        // Applies to all remaining rows, overlapping or not: zero, negative and NaN scores leave
        // after the first round of their class.
        if (r[4] > T(0)) kept.push_back(r);
      }
      cls_bboxes.swap(kept);
    }
  }
  return best_bboxes;
}

template <class T>
bool same_bits(const std::vector<RowT<T>>& a, const std::vector<RowT<T>>& b) {
  // Comparing bytes tells 0 from -0.0 and lets identical NaNs match, neither of which == does. The
  // empty check keeps possibly null data pointers away from memcmp.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(RowT<T>)) == 0);
}

// Random rows on a coarse grid, so overlaps hit the threshold exactly and scores tie,
// sprinkled with every value the algorithm treats specially.
template <class T>
std::vector<RowT<T>> random_rows(std::mt19937& rng, int n) {
  const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
  std::uniform_int_distribution<int> pos(0, 12), size(0, 8), pick(0, 99);
  // The repeated 0.8 makes equal scores frequent, which exercises the first-wins rule.
  const T scores[] = {T(0.9), T(0.8), T(0.8), T(0.5), T(0.25), T(0.125)};
  // -0.0 has to join class 0 while keeping its own bits in the output row.
  const T classes[] = {T(0), T(1), T(2), T(-0.0), T(7)};
  std::vector<RowT<T>> rows;
  for (int i = 0; i < n; ++i) {
    const T x = T(pos(rng)), y = T(pos(rng));
    // Brace initialisers are evaluated from left to right, so the order of the random draws is
    // fixed.
    RowT<T> r{x, y, x + T(size(rng)), y + T(size(rng)), scores[pick(rng) % 6], classes[pick(rng) % 5]};
    // One draw from 0 to 99 decides the special case: values below 23 alter the row, the other 77
    // leave it ordinary.
    const int odd = pick(rng);
    if (odd < 4) r[4] = nan;
    else if (odd < 7) r[4] = T(0);
    else if (odd < 9) r[4] = T(-0.5);
    else if (odd < 10) r[4] = inf;
    else if (odd < 12) r[static_cast<std::size_t>(pick(rng) % 4)] = nan;
    else if (odd < 14) r[static_cast<std::size_t>(pick(rng) % 4)] = (pick(rng) % 2 ? inf : -inf);
    else if (odd < 16) r[2] = r[0];  // zero width
    else if (odd < 18) r[5] = nan;
    else if (odd < 20) r[4] = T(pick(rng)) / T(100);  // a fresh score, possibly tying
    else if (odd < 22) r[0] = r[2] = (pick(rng) % 2 ? inf : -inf);  // both corners at one infinity
    else if (odd < 23) r[1] = r[3] = inf;
    rows.push_back(r);
  }
  return rows;
}

template <class T>
void expect_matches_reference(std::uint32_t seed) {
  // The engine's sequence is fixed by the standard but the distributions are not, so another
  // standard library may see different rows from the same seed.
  std::mt19937 rng(seed);
  for (int trial = 0; trial < 300; ++trial) {
    // Each tenth trial tests empty input; the others use 1 to 40 rows.
    const int n = trial % 10 == 0 ? 0 : static_cast<int>(rng() % 40) + 1;
    const auto rows = random_rows<T>(rng, n);
    const auto before = rows;
    // At threshold 0 even disjoint boxes suppress each other, because their overlap is floored at
    // 2^-23 and not 0. A NaN threshold makes every comparison false, so nothing is suppressed by
    // overlap.
    for (double thr : {0.0, 0.3, 0.5, 0.9, std::numeric_limits<double>::quiet_NaN()}) {
      const auto want = reference_nms<T>(rows, thr, 0.3, NmsMethod::nms, &_yolo_bboxes_iou<T>);
      EXPECT_TRUE(same_bits(_yolo_nms<T>(rows, thr), want)) << "greedy, trial " << trial << " threshold " << thr;
      EXPECT_TRUE(same_bits(_fcos_nms<T>(rows, thr), reference_nms<T>(rows, thr, 0.3, NmsMethod::nms, &bboxes_iou<T>)))
          << "greedy, trial " << trial;
    }
    // A negative sigma turns decay into growth: an overlap of 1 with sigma -0.5 multiplies the
    // score by exp(2), about 7.4. The fast form must cope with scores that rise between rounds.
    for (double sigma : {0.3, 0.05, 2.0, -0.5}) {
      const auto want = reference_nms<T>(rows, 0.5, sigma, NmsMethod::soft_nms, &_yolo_bboxes_iou<T>);
      EXPECT_TRUE(same_bits(_yolo_nms<T>(rows, 0.5, sigma, NmsMethod::soft_nms), want))
          << "soft, trial " << trial << " sigma " << sigma;
      // Compared with the result built on _yolo_bboxes_iou, so the two overlap functions have to
      // agree bit for bit here.
      EXPECT_TRUE(same_bits(_fcos_nms<T>(rows, 0.5, sigma, NmsMethod::soft_nms), want)) << "soft, trial " << trial;
    }
    // Proves that no call changed its input. It is fatal because later trials would mean little
    // after that.
    ASSERT_TRUE(same_bits(rows, before));
  }
}

}  // namespace

// ---- box overlap -----------------------------------------------------------------------

TEST(FigurerIou, GoldenTable) {
  // This floor is a power of two, so it is exact in both float and double and can be compared with
  // ==.
  const double eps = 1.1920928955078125e-07;
  EXPECT_EQ(eps, std::ldexp(1.0, -23));
  struct Case {
    Box a, b;
    double want;
  };
  const Case cases[] = {
      {{0, 0, 10, 10}, {0, 0, 10, 10}, 1.0},             // identical
      {{0, 0, 10, 10}, {20, 20, 30, 30}, eps},           // disjoint: the floor, never 0
      {{0, 0, 10, 10}, {10, 0, 20, 10}, eps},            // touching along an edge
      {{5, 5, 5, 9}, {0, 0, 10, 10}, eps},               // zero area against positive area
      {{0, 0, 0, 0}, {0, 0, 1, 1}, eps},                 // (0,0,0,0) has area 0, not 1
      {{0, 0, 10, 10}, {2, 2, 4, 4}, 4.0 / 100.0},       // nested
      {{0, 0, 10, 10}, {5, 5, 15, 15}, 25.0 / 175.0},    // 1/7
      {{0, 0, 0, 0}, {3, 3, 3, 3}, kNaN},                // 0 / 0 stays NaN through the floor
      {{0, 0, 10, 10}, {0, 0, 10, 5}, 0.5},              // union 100, intersection 50
      {{10, 10, 0, 0}, {0, 0, 10, 10}, eps},             // inverted box: signed area, no clamp
  };
  // Both overlap functions go through the same table and must return the same values.
  for (const auto& c : cases) {
    const auto got = iou<double>({c.a}, {c.b});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(same(got[0], c.want)) << got[0] << " want " << c.want;
    EXPECT_TRUE(same(bboxes_iou<double>(std::vector<Box>{c.a}, std::vector<Box>{c.b})[0], c.want));
  }
  // Inverted box (10,10,0,0): area 100, intersection 0 -> 0 / 200, floored.
}

TEST(FigurerIou, OneAgainstManyAndFloatWidth) {
  const auto got = iou<double>({{0, 0, 10, 10}}, {{0, 0, 10, 10}, {5, 5, 15, 15}, {50, 50, 60, 60}});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], 25.0 / 175.0);
  // One box against none gives an empty result, not an error.
  EXPECT_TRUE(iou<double>({{0, 0, 10, 10}}, {}).empty());
  // Two boxes against three can be neither paired nor spread one over many, so the call throws.
  EXPECT_THROW(iou<double>({{0, 0, 1, 1}, {0, 0, 1, 1}}, {{0, 0, 1, 1}, {0, 0, 1, 1}, {0, 0, 1, 1}}),
               std::invalid_argument);
  // Single precision all the way, floor included.
  const std::vector<float> f = iou<float>({{0, 0, 10, 10}}, {{5, 5, 15, 15}, {20, 20, 30, 30}});
  EXPECT_EQ(f[0], 25.0f / 175.0f);
  EXPECT_EQ(f[1], static_cast<float>(std::ldexp(1.0, -23)));
}

// ---- non-maximum suppression ---------------------------------------------------------------

TEST(FigurerNms, GreedyGoldenTable) {
  struct Case {
    const char* name;
    Rows in;
    double threshold;
    Rows want;
  };
  // Rows are x1, y1, x2, y2, score, class. In the equality case the overlap is 50 / 100 = 0.5,
  // which is not above 0.5, so both rows stay and come out by falling score. In the tie case the
  // overlap is 81 / 100, so the second row goes although its score is no lower.
  const Case cases[] = {
      {"empty", {}, 0.5, {}},
      {"single", {{1, 2, 3, 4, 0.7, 0}}, 0.5, {{1, 2, 3, 4, 0.7, 0}}},
      {"overlap equal to threshold keeps both",
       {{0, 0, 10, 5, 0.8, 0}, {0, 0, 10, 10, 0.9, 0}},
       0.5,
       {{0, 0, 10, 10, 0.9, 0}, {0, 0, 10, 5, 0.8, 0}}},
      {"overlap above threshold", {{0, 0, 10, 10, 0.9, 0}, {0, 0, 10, 5, 0.8, 0}}, 0.45, {{0, 0, 10, 10, 0.9, 0}}},
      {"classes apart", {{0, 0, 10, 10, 0.9, 0}, {0, 0, 10, 10, 0.8, 1}}, 0.1,
       {{0, 0, 10, 10, 0.9, 0}, {0, 0, 10, 10, 0.8, 1}}},
      {"equal scores: first wins", {{0, 0, 10, 10, 0.5, 2}, {1, 1, 10, 10, 0.5, 2}}, 0.5, {{0, 0, 10, 10, 0.5, 2}}},
      {"all scores zero: the first row only",
       {{0, 0, 1, 1, 0.0, 3}, {5, 5, 6, 6, 0.0, 3}, {9, 9, 10, 10, 0.0, 3}},
       0.5,
       {{0, 0, 1, 1, 0.0, 3}}},
      {"NaN overlap keeps weight 1",
       {{0, 0, 0, 0, 0.9, 0}, {0, 0, 0, 0, 0.8, 0}},
       0.5,
       {{0, 0, 0, 0, 0.9, 0}, {0, 0, 0, 0, 0.8, 0}}},
      {"falling scores within a class, disjoint boxes",
       {{0, 0, 1, 1, 0.2, 0}, {5, 5, 6, 6, 0.6, 0}, {9, 9, 10, 10, 0.4, 0}},
       0.5,
       {{5, 5, 6, 6, 0.6, 0}, {9, 9, 10, 10, 0.4, 0}, {0, 0, 1, 1, 0.2, 0}}},
  };
  for (const auto& c : cases) {
    const Rows input = c.in;
    EXPECT_EQ(_fcos_nms<double>(c.in, c.threshold), c.want) << c.name;
    EXPECT_EQ(_yolo_nms<double>(c.in, c.threshold), c.want) << c.name;
    EXPECT_EQ(c.in, input) << c.name;  // never modified
  }
}

TEST(FigurerNms, MatchesTheRoundByRoundAlgorithmBitForBit) {
  expect_matches_reference<double>(5);
  expect_matches_reference<float>(6);
  // Person-sized clusters at scale: many rounds, many kept boxes, no special values.
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> u(0, 1);
  Rows rows;
  // Rows gather around 16 x 16 points with up to 8 pixels of jitter, about six per point. Boxes
  // are at least 70 tall and the points 30 apart, so vertical neighbours overlap as well. Rounding
  // scores to 1/64 leaves 65 possible values for 1500 rows, which forces many ties.
  for (int i = 0; i < 1500; ++i) {
    const double cx = 40 * std::floor(u(rng) * 16), cy = 30 * std::floor(u(rng) * 16);
    const double x = cx + 8 * u(rng), y = cy + 8 * u(rng);
    rows.push_back({x, y, x + 30 + 10 * u(rng), y + 70 + 20 * u(rng), std::round(u(rng) * 64) / 64, 0});
  }
  for (double thr : {0.3, 0.45, 0.6})
    EXPECT_TRUE(same_bits(_yolo_nms<double>(rows, thr),
                          reference_nms<double>(rows, thr, 0.3, NmsMethod::nms, &_yolo_bboxes_iou<double>)));
  // Soft weights do not reach zero here, so a round removes little more than the chosen row and
  // the reference cost grows with the square of the row count.
  rows.resize(300);
  EXPECT_TRUE(same_bits(_fcos_nms<double>(rows, 0.5, 0.3, NmsMethod::soft_nms),
                        reference_nms<double>(rows, 0.5, 0.3, NmsMethod::soft_nms, &bboxes_iou<double>)));
}

TEST(FigurerNms, SoftModeDecaysInsteadOfRemoving) {
  const Rows in{{0, 0, 10, 10, 0.9, 0}, {0, 0, 10, 10, 0.8, 0}};
  const Rows got = _yolo_nms<double>(in, 0.5, 0.3, NmsMethod::soft_nms);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], in[0]);
  // The overlap is 1, so the score falls to about 0.8 * 0.036 = 0.029. The row stays although 1 is
  // above the threshold of 0.5, which soft mode does not use.
  EXPECT_EQ(got[1][4], 0.8 * std::exp(-((1.0 * 1.0 * 1.0) / 0.3)));
  // Zero-area boxes: the NaN overlap makes the score NaN, which leaves the working copy.
  const Rows nan_in{{0, 0, 0, 0, 0.9, 0}, {0, 0, 0, 0, 0.8, 0}};
  EXPECT_EQ(_fcos_nms<double>(nan_in, 0.5, 0.3, NmsMethod::soft_nms).size(), 1u);
  // Rows in single precision stay single precision.
  const std::vector<RowT<float>> fin{{0, 0, 10, 10, 0.9f, 0}, {0, 0, 10, 10, 0.8f, 0}};
  const auto fgot = _fcos_nms<float>(fin, 0.5f, 0.3, NmsMethod::soft_nms);
  ASSERT_EQ(fgot.size(), 2u);
  // Float literals select the float overload of exp; a double result would not match exactly.
  EXPECT_EQ(fgot[1][4], 0.8f * std::exp(-((1.0f * 1.0f * 1.0f) / 0.3f)));
}

// ---- FCOS --------------------------------------------------------------------------------

TEST(FigurerFcos, WorkedExampleAndScaling) {
  auto out = fcos_outputs({2, 2, 2, 2, 2}, 2);
  // The indices are batch, row, column, channel: this raises class 1 in the top left cell of the
  // finest level.
  out[0].at(0, 0, 0, 1) = 5.0f;
  out[5].at(0, 0, 0, 0) = 2, out[5].at(0, 0, 0, 1) = 3, out[5].at(0, 0, 0, 2) = 10, out[5].at(0, 0, 0, 3) = 20;
  // Computed in float with the decoder's own formula, so the rows can be compared for exact
  // equality.
  const float want_score = std::sqrt((1.0f / (1.0f + std::exp(-30.0f))) * (1.0f / (1.0f + std::exp(-5.0f))));
  Rows rows = _fcos_decode(out, 0.5, FrameShape{384, 640});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{2.5, 0.75, 17.5, 18, static_cast<double>(want_score), 1}));
  // With the frame as large as the model input the factors are 1, and the box is the centre (4, 4)
  // moved by the distances: 2, 1, 14, 24.
  rows = _fcos_decode(out, 0.5, FrameShape{512, 512});
  EXPECT_EQ(rows[0], (Row{2, 1, 14, 24, static_cast<double>(want_score), 1}));
  // A score equal to the threshold is dropped.
  EXPECT_TRUE(_fcos_decode(out, static_cast<double>(want_score), FrameShape{512, 512}).empty());
}

TEST(FigurerFcos, LevelOrderTiesAndNegativeEdges) {
  auto out = fcos_outputs({2, 2, 2, 2, 2}, 3);
  // Level 1, location (1, 0): two classes tie -> the lower index.
  out[1].at(0, 1, 0, 1) = 4.0f, out[1].at(0, 1, 0, 2) = 4.0f;
  out[6].at(0, 1, 0, 0) = 30;  // left distance past the image edge
  // Level 0, locations (1, 1) then (0, 1) in row-major order: (0, 1) comes first.
  out[0].at(0, 1, 1, 0) = 3.0f;
  out[0].at(0, 0, 1, 0) = 2.0f;
  const Rows rows = _fcos_decode(out, 0.5, FrameShape{512, 512});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], 12 - 1.0);  // (c + 0.5) * 8 - 1 for column 1
  EXPECT_EQ(rows[0][1], 4 - 1.0);
  EXPECT_EQ(rows[1][1], 12 - 1.0);
  EXPECT_EQ(rows[2][5], 1.0);
  // The left edge is 30 pixels from a centre at 8, so x1 is -22 and must not be clipped to 0.
  EXPECT_EQ(rows[2][0], 8 - 30.0);  // negative x1 carried unchanged
  EXPECT_EQ(rows[2][1], 24 - 1.0);
}

TEST(FigurerFcos, KeepsTheThousandBestAfterSuppression) {
  // With two classes, data[2 * k] is the class 0 logit at location k. Logits rise by 0.002 per
  // location, so the scores are distinct and the smallest, about 0.79, still passes 0.5.
  auto build = [](int n) {
    auto out = fcos_outputs({64, 32, 16, 8, 4}, 2);
    for (int k = 0; k < n; ++k) out[0].data[static_cast<std::size_t>(k) * 2] = 0.5f + 0.002f * k;
    return out;
  };
  // Boxes of 2 x 2 pixels on an 8-pixel grid never overlap, so suppression keeps them all.
  Rows rows = fcos_postprocess(build(1200), FrameShape{512, 512}, 0.5, 0.6);
  ASSERT_EQ(rows.size(), 1000u);
  // Of 1200 rows the best 1000 are k = 200 to 1199, so the lowest kept logit is 0.9, with a
  // probability of about 0.711.
  const double cut = 1.0 / (1 + std::exp(-(0.5f + 0.002f * 200)));
  // Squaring undoes the square root in the score. The factor allows for float rounding, and is far
  // smaller than the step of about 0.0004 down to k = 199.
  for (const auto& r : rows) EXPECT_GE(r[4] * r[4] * 1.0000001, cut);
  EXPECT_EQ(fcos_postprocess(build(999), FrameShape{512, 512}, 0.5, 0.6).size(), 999u);
  EXPECT_TRUE(fcos_postprocess(build(0), FrameShape{512, 512}, 0.5, 0.6).empty());
}

TEST(FigurerFcos, RejectsMissingShapeAndOutputs) {
  auto out = fcos_outputs({2, 2, 2, 2, 2}, 2);
  EXPECT_THROW(fcos_postprocess(out), std::invalid_argument);  // no frame shape
  std::vector<Tensor> short_out(out.begin(), out.begin() + 14);
  EXPECT_THROW(fcos_postprocess(short_out, FrameShape{480, 640}), std::invalid_argument);
  // The class map of level 3 is now 2 x 3 against a 2 x 2 box map. Levels 0 to 2 still fit, so the
  // error has to come from a check made at each level.
  out[3] = Tensor({1, 2, 3, 2});
  EXPECT_THROW(fcos_postprocess(out, FrameShape{480, 640}), std::invalid_argument);
}

// ---- YOLOv3 ------------------------------------------------------------------------------

TEST(FigurerYolo, DecoderGoldenRows) {
  const std::array<std::array<double, 2>, 3> row0{{{1.25, 1.625}, {2.0, 3.75}, {4.125, 2.875}}};
  const std::array<std::array<double, 2>, 3> row1{{{1.875, 3.8125}, {3.875, 2.8125}, {3.6875, 7.4375}}};
  Tensor zeros({1, 52, 52, 255}, 0.0f);
  // With zero logits each box is its cell centre and its plain anchor: (0 + 0.5) * 8 = 4, 1.25 * 8
  // = 10, 1.625 * 8 = 13.
  const PredRows s = _yolo_decoder(zeros, 3, 80, row0, 8);
  ASSERT_EQ(s.rows(), 8112u);
  EXPECT_EQ(std::vector<double>(s.row(0), s.row(0) + 7), (std::vector<double>{4, 4, 10, 13, 0.5, 0.5, 0.5}));
  // Row ((0 * 52 + 1) * 52 + 2) * 3 + 2: grid row 1, column 2, anchor 2.
  EXPECT_EQ(std::vector<double>(s.row(164), s.row(164) + 4), (std::vector<double>{20, 12, 33, 23}));

  Tensor m({1, 26, 26, 255}, 0.0f);
  // exp(1000) overflows to infinity, and 1 / (1 + infinity) is exactly 0. Channel 85 + 4 is the
  // confidence of the second anchor.
  m.at(0, 2, 3, 85 + 4) = -1000.0f;  // grid row 2, column 3, anchor 1: confidence 0, no error
  m.at(0, 5, 7, 0) = 0.0f;
  const PredRows mid = _yolo_decoder(m, 3, 80, row1, 16);
  ASSERT_EQ(mid.rows(), 2028u);
  EXPECT_EQ(8112 + 166, 8278);  // its place in the merged table
  // Row 166 is (2 * 26 + 3) * 3 + 1.
  EXPECT_EQ(mid.row(166)[4], 0.0);
  EXPECT_EQ(mid.row(166)[0], 3.5 * 16);
  // Row and column differ on purpose: column 7 gives x = 7.5 * 16 and row 5 gives y = 5.5 * 16, so
  // swapped axes would show.
  const double* cell = mid.row((5 * 26 + 7) * 3);
  EXPECT_EQ(cell[0], 120.0);  // x follows the column
  EXPECT_EQ(cell[1], 88.0);   // y the row

  EXPECT_THROW(_yolo_decoder(Tensor({1, 13, 26, 255}), 3, 80, row1, 16), std::invalid_argument);
  EXPECT_THROW(_yolo_decoder(Tensor({1, 13, 13, 254}), 3, 80, row1, 16), std::invalid_argument);
}

TEST(FigurerYolo, PostprocessBoxesGoldenTable) {
  // Height comes first. The ratios are 416 / 640 = 0.65 across and 416 / 480 down, so a mix-up of
  // the axes would change the boxes.
  const FrameShape org{480, 640}, in{416, 416};
  // The second class defaults to 0.1, which leaves class 0 the best unless a case says otherwise.
  auto row = [](double cx, double cy, double w, double h, double conf, double p0, double p1 = 0.1) {
    return std::vector<double>{cx, cy, w, h, conf, p0, p1};
  };
  struct Case {
    const char* name;
    std::vector<double> row;
    double threshold;
    int class_index;
    Rows want;
  };
  // In the right-edge case x runs from 348 to 452 in the input, about 535 to 695 in the frame, and
  // is cut at 639. The box wholly to the right starts near 843, so its corners cross after
  // clipping and it is dropped. In the tie cases the lower class index wins: asking for class 1
  // finds nothing.
  const Case cases[] = {
      {"worked example", row(208, 208, 104, 104, 0.9, 0.8), 0.5, 0, {{240, 180, 400, 300, 0.9 * 0.8, 0}}},
      {"past the right edge ends at 639", row(400, 208, 104, 104, 0.9, 0.8), 0.5, 0,
       {{(348 - 416 * 0.0) / 0.65, 180, 639, 300, 0.9 * 0.8, 0}}},
      {"wholly right of the frame", row(600, 208, 104, 104, 0.9, 0.8), 0.5, 0, {}},
      {"zero clipped width", row(208, 208, 0, 104, 0.9, 0.8), 0.5, 0, {}},
      {"NaN coordinate", row(kNaN, 208, 104, 104, 0.9, 0.8), 0.5, 0, {}},
      {"score equal to the threshold", row(208, 208, 104, 104, 0.5, 1.0), 0.5, 0, {}},
      {"another class is higher", row(208, 208, 104, 104, 0.9, 0.8, 0.85), 0.5, 0, {}},
      {"tie with a lower class index", row(208, 208, 104, 104, 0.9, 0.8, 0.8), 0.5, 1, {}},
      {"tie, class 0 asked", row(208, 208, 104, 104, 0.9, 0.8, 0.8), 0.5, 0, {{240, 180, 400, 300, 0.9 * 0.8, 0}}},
  };
  for (const auto& c : cases) {
    const Rows got = _yolo_postprocess_boxes(one_row(c.row), org, in, c.threshold, c.class_index);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    // The ratios are not exact in binary, so a small tolerance is allowed instead of equality.
    for (std::size_t i = 0; i < got.size(); ++i)
      for (int k = 0; k < 6; ++k) EXPECT_NEAR(got[i][k], c.want[i][k], 1e-9) << c.name << " column " << k;
  }
  EXPECT_TRUE(_yolo_postprocess_boxes(PredRows{85, {}}, org, in).empty());
  // The zero width is rejected while the mapping is being set up, whatever the row holds.
  EXPECT_THROW(_yolo_postprocess_boxes(one_row(row(1, 1, 1, 1, 1, 1)), FrameShape{480, 0}, in), ZeroDivisionError);
  // Five columns leave no room for a class probability after the confidence.
  EXPECT_THROW(_yolo_postprocess_boxes(PredRows{5, {1, 1, 1, 1, 1}}, org, in), std::invalid_argument);
}

TEST(FigurerYolo, FullChainFindsAPersonAndFailsOnBadInput) {
  auto out = yolo_outputs(-20.0f);
  // Output 1 (stride 16), grid row 6, column 6, anchor 2: centre (104, 104), 59 x 119 cells.
  for (int f = 0; f < 4; ++f) out[1].at(0, 6, 6, 2 * 85 + f) = 0.0f;
  out[1].at(0, 6, 6, 2 * 85 + 4) = 5.0f;
  out[1].at(0, 6, 6, 2 * 85 + 5) = 5.0f;
  // A 416 x 416 frame has a ratio of 1 and no offset, so the box comes back in input pixels and
  // can be compared exactly.
  const Rows rows = yolov3_postprocess(out, FrameShape{416, 416}, 0.3, 0.45);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (Row{104 - 59 * 0.5, 104 - 119 * 0.5, 104 + 59 * 0.5, 104 + 119 * 0.5,
                          sigmoid(5.0f) * sigmoid(5.0f), 0}));
  EXPECT_THROW(yolov3_postprocess(out), std::invalid_argument);
  EXPECT_THROW(yolov3_postprocess({out[0], out[1]}, FrameShape{416, 416}), std::invalid_argument);
  // The frame shape is valid here, so what fails is the grid that is not square.
  out[2] = Tensor({1, 52, 26, 255});
  EXPECT_THROW(yolov3_postprocess(out, FrameShape{416, 416}), std::invalid_argument);
  EXPECT_TRUE(yolov3_postprocess(yolo_outputs(-20.0f), FrameShape{480, 640}, 0.3, 0.45).empty());
}

TEST(FigurerYolo, FastChainEqualsTheLiteralChain) {
  std::mt19937 rng(12);
  // The mean of -2 keeps most scores low while the spread of 3 lets some pass, so both the kept
  // and the dropped paths run.
  std::normal_distribution<float> noise(-2.0f, 3.0f);
  for (int trial = 0; trial < 4; ++trial) {
    auto out = yolo_outputs();
    for (auto& t : out)
      for (auto& v : t.data) v = noise(rng);
    // Saturated logits make exact ties among the class probabilities.
    out[2].data[5] = 60.0f, out[2].data[6] = 70.0f, out[2].data[4] = 40.0f;
    // This is a class probability of the second anchor in the first cell. The fused loop skips
    // such a row early, while the table form rejects it through its NaN score.
    out[1].data[85 + 9] = std::numeric_limits<float>::quiet_NaN();
    // Equality is exact, and it covers the order of the rows as well as their values.
    for (double thr : {0.05, 0.3, 0.6})
      EXPECT_EQ(yolov3_postprocess(out, FrameShape{480, 640}, thr, 0.45),
                yolov3_postprocess_reference(out, FrameShape{480, 640}, thr, 0.45))
          << trial << " " << thr;
  }
}

// ---- the built-in model's tensors decode back to its people --------------------------------

TEST(FigurerDecode, BuiltInModelTensorsRoundTrip) {
  const std::vector<platform::bpu::PersonBox> people{{40, 60, 100, 230, 0.9}, {250, 100, 330, 380, 0.7}};
  for (auto layout : {platform::bpu::Layout::yolov3, platform::bpu::Layout::fcos}) {
    const auto tensors = platform::bpu::encode_persons(layout, people);
    // Taking the model's input side as the frame size makes the mapping back neutral, so boxes
    // should return where they were encoded.
    const int side = platform::bpu::layout_input_shape(layout).width;
    const Rows rows = layout == platform::bpu::Layout::yolov3
                          ? yolov3_postprocess(tensors, FrameShape{double(side), double(side)}, 0.5, 0.45)
                          : fcos_postprocess(tensors, FrameShape{double(side), double(side)}, 0.5, 0.6);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& p : people) {
      // Matched by position, not by index, because the order of the returned rows is not part of
      // what is tested.
      const auto hit = std::find_if(rows.begin(), rows.end(), [&](const Row& r) {
        return std::abs(r[0] - p.x1) < 1e-3 && std::abs(r[1] - p.y1) < 1e-3 && std::abs(r[2] - p.x2) < 1e-3 &&
               std::abs(r[3] - p.y2) < 1e-3;
      });
      ASSERT_NE(hit, rows.end());
      // The score passes through float logits and a sigmoid on its way back, so it is compared
      // with a tolerance.
      EXPECT_NEAR((*hit)[4], p.score, 1e-5);
      EXPECT_EQ((*hit)[5], 0.0);
    }
  }
}

// ---- NV12 ----------------------------------------------------------------------------------

TEST(FigurerNv12, GoldenBytesOfASmallFrame) {
  cv::Mat img(2, 4, CV_8UC3);
  // Channels are in blue, green, red order, so the first pixel is pure red.
  const cv::Vec3b px[8] = {{0, 0, 255}, {0, 255, 0},     {200, 40, 10},  {180, 90, 30},
                           {0, 0, 0},   {128, 128, 128}, {10, 200, 60},  {90, 30, 220}};
  for (int i = 0; i < 8; ++i) img.at<cv::Vec3b>(i / 4, i % 4) = px[i];
  const cv::Mat before = img.clone();
  // Luma row 0 then row 1, then U0, V0 (block of columns 0-1), U1, V1 (columns 2-3).
  EXPECT_EQ(bgr2nv12_opencv(img),
            (std::vector<std::uint8_t>{82, 145, 58, 87, 16, 126, 133, 96, 90, 240, 203, 103}));
  EXPECT_EQ(cv::norm(img, before, cv::NORM_INF), 0);
  EXPECT_EQ(bgr2nv12_opencv(cv::Mat(512, 512, CV_8UC3, cv::Scalar(1, 2, 3))).size(), 393216u);
  // Chroma covers blocks of two by two pixels, so an odd width of 5 is refused.
  EXPECT_THROW(bgr2nv12_opencv(cv::Mat(2, 5, CV_8UC3)), cv::Exception);
}
