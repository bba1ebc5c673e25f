/*
 * Checks how calibration tables become fitted maps and how the maps' results become whole numbers.
 * The one-dimensional tests build a map from "pixel:value" text, then evaluate it directly or
 * through get_distance and get_angle. The surface tests fit a pair of outputs over a grid of
 * points. Expected values come from formulas simple enough to work by hand, and many are chosen so
 * that rounding instead of truncating would fail. Failures come in two kinds, kept apart
 * throughout: unusable tables print one line and give a null map, while bad arguments to later
 * steps throw.
 */
#include "vision/util/pixel_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

using vision::json;
using namespace vision::util;

namespace {

// Runs a builder with standard output captured; returns what it printed.
template <class F>
std::string printed(F&& f) {
  // The capture must be closed before another begins, since GoogleTest allows one at a time; f
  // therefore has to return normally.
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Counts newline characters, so a last line without one would not be counted.
std::size_t line_count(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

}  // namespace

// The table lies on value = pixel - 50. At 400 the line gives 350, which is cut to 250; the pixel
// itself is not limited.
TEST(PixelMap, LineThroughTableClampsValueNotCoordinate) {
  const auto line = get_polynomials("100:50,200:150,300:250", 1);
  ASSERT_TRUE(line);
  EXPECT_NEAR((*line)(150), 100.0, 1e-9);
  EXPECT_NEAR((*line)(123.25), 73.25, 1e-9);
  EXPECT_EQ((*line)(400), 250.0);  // clamped exactly to the largest value
  EXPECT_EQ((*line)(50), 50.0);    // and to the smallest
  EXPECT_EQ((*line)(-1e6), 50.0);

  // The third argument raises the upper bound (250 + 20), the fourth lowers the lower one (50 -
  // 7), and the fifth is subtracted from the pixel first: 150 - 10 - 50 = 90.
  EXPECT_EQ((*get_polynomials("100:50,200:150,300:250", 1, 20))(400), 270.0);
  EXPECT_EQ((*get_polynomials("100:50,200:150,300:250", 1, 0, 7))(0), 43.0);
  EXPECT_NEAR((*get_polynomials("100:50,200:150,300:250", 1, 0, 0, 10))(150), 90.0, 1e-9);
}

TEST(PixelMap, QuadraticTableIsReproducedAndShiftMovesTheAxis) {
  // value = p^2/100 - 2p + 500
  const std::string table = "100:400,200:500,300:800,400:1300";
  const auto f = get_polynomials(table);
  const auto shifted = get_polynomials(table, 2, 0, 0, 20);
  ASSERT_TRUE(f && shifted);
  // 235 * 235 / 100 - 470 + 500 = 582.25. Neither this pixel nor 333.5 is in the table, so the
  // curve itself is tested and not just its points.
  EXPECT_NEAR((*f)(235), 582.25, 1e-7);
  EXPECT_NEAR((*f)(333.5), 945.2225, 1e-7);
  EXPECT_NEAR((*shifted)(120), (*f)(100), 1e-7);
  EXPECT_NEAR((*shifted)(255), (*f)(235), 1e-7);
  // The overshoot beyond the table is cut at the bounds.
  EXPECT_EQ((*f)(1000), 1300.0);
  // The parabola opens upward, so far to the left it also passes the largest table value and is
  // cut to 1300, not to 400.
  EXPECT_EQ((*f)(-1000), 1300.0);
  EXPECT_EQ(f->min_y(), 400.0);
  EXPECT_EQ(f->coefficients().size(), 3u);
}

TEST(PixelMap, TextFormsThatStillFit) {
  // Blanks around numbers, a third field ignored, a repeated pixel counting twice.
  const auto blanks = get_polynomials(" 100 : 50 : 9 , 200:150 ", 1);
  ASSERT_TRUE(blanks);
  EXPECT_NEAR((*blanks)(162.5), 112.5, 1e-9);

  // Degree 0 fits a constant, the mean of the values: (0 + 30 + 300) / 3 = 110. Merging the two
  // entries for pixel 100 would give 157.5 instead.
  const auto mean = get_polynomials("100:0,100:30,200:300", 0);
  ASSERT_TRUE(mean);
  EXPECT_NEAR((*mean)(150), 110.0, 1e-9);

  // Fewer distinct pixels than coefficients: still a map (smallest-norm solution).
  const auto single = get_polynomials("250:321");
  ASSERT_TRUE(single);
  // With a single entry both bounds are 321, so clamping gives exactly that value at every pixel.
  for (double x : {-500.0, 0.0, 250.0, 1e5}) EXPECT_EQ((*single)(x), 321.0);
  const auto two = get_polynomials("100:50,300:250", 2);
  ASSERT_TRUE(two);
  EXPECT_NEAR((*two)(100), 50.0, 1e-7);
  EXPECT_NEAR((*two)(300), 250.0, 1e-7);
}

TEST(PixelMap, EvaluationEqualToBoundPassesUnchanged) {
  // The constructor takes coefficients from the highest power down, then the upper bound before
  // the lower one.
  const PixelMap m({1.0, 0.0}, 250.0, 50.0);  // identity
  EXPECT_EQ(m(250.0), 250.0);
  EXPECT_EQ(m(50.0), 50.0);
  EXPECT_EQ(m(250.5), 250.0);
}

TEST(PixelMap, UnusableTablesPrintOneLineAndGiveNothing) {
  const std::vector<std::pair<json, json>> cases = {
      {"100:50,", 2},     {"", 2},        {"100:50,200", 2},  {"100:5.5,200:150", 2},
      {"a:1,200:150", 2}, {"100:,200:1", 2}, {42, 2},        {nullptr, 2},
      {"100:50,200:150", -1}, {"100:50,200:150", "two"},
  };
  // Both builders get the same bad inputs and must react alike: a null map and exactly one printed
  // line, with no exception.
  for (const auto& [table, deg] : cases) {
    PixelMapPtr got;
    const std::string out = printed([&] { got = get_polynomials(table, deg); });
    EXPECT_FALSE(got) << table.dump();
    EXPECT_EQ(line_count(out), 1u) << table.dump() << " printed " << out;
    const std::string out_r = printed([&] { got = get_polynomialsR(table, deg); });
    EXPECT_FALSE(got) << table.dump();
    EXPECT_EQ(line_count(out_r), 1u) << table.dump();
  }
  // The table is good here but the bound offset is text, and this too is printed rather than
  // thrown.
  EXPECT_EQ(printed([] { (void)get_polynomials("1:2", 1, "x"); }), "unsupported operand type(s) for +: 'int' and 'str'\n");
}

TEST(PixelMap, InverseMapTurnsValuesIntoShiftedPixels) {
  // The table is value = pixel - 50, so its inverse is pixel = value + 50, and the shift of 10 is
  // added to the result: 137.5 gives 197.5. The bounds move as well, to 300 + 5 + 10 = 315 and 100
  // - 3 + 10 = 107.
  const auto inv = get_polynomialsR("100:50,300:250", 1, 5, 3, 10);
  ASSERT_TRUE(inv);
  EXPECT_NEAR((*inv)(50), 110.0, 1e-9);
  EXPECT_NEAR((*inv)(250), 310.0, 1e-9);
  EXPECT_NEAR((*inv)(137.5), 197.5, 1e-9);
  EXPECT_EQ((*inv)(1e6), 315.0);
  EXPECT_EQ((*inv)(-1e6), 107.0);
}

TEST(Distance, TruncatesAfterAddingAndNeverGoesNegative) {
  // A degree 0 map with very wide bounds returns v for any pixel, so these cases test only the
  // adding and truncating.
  const auto constant = [](double v) { return PixelMap({v}, 1e9, -1e9); };
  const struct {
    double out, extra;
    std::int64_t want;
  } cases[] = {{123.9, 0, 123}, {123.9, 10, 133}, {-4.2, 0, 0}, {-0.5, 0, 0}, {-3.5, 5.25, 1}};
  // The order matters: -3.5 + 5.25 = 1.75 gives 1, while cutting -3.5 to zero first would give 5.
  for (const auto& c : cases) EXPECT_EQ(get_distance(constant(c.out), 0, c.extra), c.want) << c.out;

  const auto f = get_polynomials("100:400,200:500,300:800,400:1300");
  EXPECT_EQ(get_distance(f, 235), 582);
  EXPECT_EQ(get_distance(f, 235, 12.5), 594);
}

TEST(Angle, BandInsideTenDegreesIsReduced) {
  // Below 10 in size the value is divided by 1.5 and then truncated toward zero: 9.9 gives 6.6 and
  // so 6. Exactly 10 and -10 are outside the band and stay whole.
  const struct {
    double out;
    std::int64_t want;
  } cases[] = {{9.9, 6},  {-9.9, -6}, {10.0, 10}, {-10.0, -10}, {14.7, 14},
               {1.4, 0},  {-0.9, 0},  {9.0, 6},   {-25.3, -25}, {4.65, 3}};
  for (const auto& c : cases)
    EXPECT_EQ(get_angle(PixelMap({c.out}, 90, -90), 320), c.want) << c.out;
  // Through a real fit: bearing = (x - 320) / 10, shifted by 4 pixels.
  const auto bearing = get_polynomials("0:-32,320:0,640:32", 1, 0, 0, 4);
  EXPECT_EQ(get_angle(bearing, 543), 21);  // 21.9
  EXPECT_EQ(get_angle(bearing, 413), 5);   // 8.9 / 1.5 = 5.93
}

TEST(Pinhole, DistanceByCameraImage) {
  // 4 * 1700 * 480 / (200 * 3) = 5440. With 300 the quotient is 3626.67 and is truncated.
  EXPECT_EQ(get_distance_by_camera_image(4, 1700, 480, 200, 3), 5440);
  EXPECT_EQ(get_distance_by_camera_image(4, 1700, 480, 300, 3), 3626);
  // Unlike get_distance, a negative result is kept: 2851200 / -729 is about -3911.1.
  EXPECT_EQ(get_distance_by_camera_image(3.6, 1650, 480, -270, 2.7), -3911);
}

TEST(DistanceFunctions, FailuresReachTheCaller) {
  PixelMapPtr none;
  EXPECT_THROW(get_distance(none, 10), TypeError);
  EXPECT_THROW(get_angle(none, 10), TypeError);
  EXPECT_THROW(get_distance_by_camera_image(4, 1700, 480, 0, 3), vision::ZeroDivisionError);
  EXPECT_THROW(get_distance_by_camera_image(4, 1700, 480, 200, 0), vision::ZeroDivisionError);
  // Infinity and NaN cannot become integers and are told apart by type: OverflowError for the
  // first, ValueError for the second.
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_THROW(get_distance_by_camera_image(inf, 1700, 480, 200, 3), vision::OverflowError);
  EXPECT_THROW(get_distance(PixelMap({1.0, 0.0}, inf, -inf), std::nan("")), vision::ValueError);
}

TEST(SurfaceMap, PlaneIsFittedAndPointsAreTruncatedFirst) {
  // H = x/2 + y/4, V = -x/4 - y/2 + 3 on a 2 x 3 grid.
  const json xs = {0, 100, 200}, ys = {40, 80};
  json grid = json::array();
  // Rows follow ys and columns follow xs. The integer divisions are exact for these coordinates,
  // so the points lie on the planes, and the third component, 99, must be ignored.
  for (int y : {40, 80}) {
    json row = json::array();
    for (int x : {0, 100, 200}) row.push_back({x / 2 + y / 4, -x / 4 - y / 2 + 3, 99});
    grid.push_back(row);
  }
  const auto m = get_surface_polynomials(grid, xs, ys);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->degree(), 1);
  // H = 50.5 + 50.25 = 100.75 and V = -25.25 - 100.5 + 3 = -122.75, both truncated toward zero.
  // Without first truncating the point, (101.9, 201.9) would give H = 101.425 and fail the next
  // check.
  EXPECT_EQ((*m)(101, 201), (std::pair<std::int64_t, std::int64_t>{100, -122}));
  const double point[] = {101.9, 201.9, 55.0};  // evaluated at (101, 201)
  EXPECT_EQ((*m)(point), (std::pair<std::int64_t, std::int64_t>{100, -122}));
  // Extrapolated, not clamped.
  EXPECT_EQ((*m)(30001, -30000), (std::pair<std::int64_t, std::int64_t>{7500, 7502}));  // 7500.5, 7502.75
  // Degrees 0 and 4 are not refused but fall back to the plane, the same as 1.
  for (int deg : {0, 4, 1}) EXPECT_EQ(get_surface_polynomials(grid, xs, ys, deg)->degree(), 1);
  // 30001 is accepted above, but 40000 is outside the coordinate range and throws instead of
  // wrapping.
  EXPECT_THROW((*m)(40000, 0), vision::OverflowError);
}

TEST(SurfaceMap, QuadraticAndCubicModels) {
  const json xs = {0, 100, 200, 300, 400}, ys = {0, 100, 200, 300};
  json g2 = json::array(), g3 = json::array();
  for (int y : {0, 100, 200, 300}) {
    json r2 = json::array(), r3 = json::array();
    for (int x : {0, 100, 200, 300, 400}) {
      // Steps of 100 keep these divisions exact, so both grids lie on their polynomials and the
      // fit can be checked between grid points.
      r2.push_back({x * x / 100 + y, -(y * y / 100) + x});
      r3.push_back({x * x * x / 10000, -(y * y * y / 10000) + 2 * x});
    }
    g2.push_back(r2);
    g3.push_back(r3);
  }
  const auto m2 = get_surface_polynomials(g2, xs, ys, 2);
  const auto m3 = get_surface_polynomials(g3, xs, ys, 3);
  ASSERT_TRUE(m2 && m3);
  EXPECT_EQ((*m2)(155, 3), (std::pair<std::int64_t, std::int64_t>{243, 154}));  // 243.25, 154.91
  EXPECT_EQ((*m3)(155, 155), (std::pair<std::int64_t, std::int64_t>{372, -62}));  // 372.39, -62.39
  // A cubic surface is not representable by the quadratic model; it still fits something.
  EXPECT_TRUE(get_surface_polynomials(g3, xs, ys, 2));
}

TEST(SurfaceMap, BadGridsPrintButBadInputsThrow) {
  // The axes describe one row of two points. A grid of the wrong shape is printed and gives null,
  // whereas the cases after the loop have a fitting outline but bad contents, and throw.
  const json xs = {0, 100}, ys = {0};
  const std::vector<json> printed_cases = {
      json::parse("[[[1],[2]]]"),            // one component per point
      json::parse("[[[1,2],[2,3],[4,5]]]"),  // more columns than the axis
      json::parse("[[[1,2],[2,3]],[[1,2],[2,3]]]"),  // more rows
      json::parse("[[1,2]]"),                // not a grid of points
  };
  for (const auto& g : printed_cases) {
    SurfaceMapPtr got;
    const std::string out = printed([&] { got = get_surface_polynomials(g, xs, ys); });
    EXPECT_FALSE(got) << g.dump();
    EXPECT_EQ(line_count(out), 1u) << g.dump();
  }
  const json grid = json::parse("[[[1,2],[3,4]]]");
  EXPECT_THROW(get_surface_polynomials(grid, json::parse(R"([0, "x"])"), ys), vision::ValueError);
  EXPECT_THROW(get_surface_polynomials(json::parse("[[[1,2],[3]]]"), xs, ys), vision::ValueError);
  EXPECT_THROW(get_surface_polynomials(grid, json::parse("[0, 70000]"), ys), vision::OverflowError);
}
