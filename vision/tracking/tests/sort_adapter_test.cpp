/*
 * Checks how the sort adapter reads its settings from JSON and in which pixel frame it reports
 * boxes. Settings are parsed directly, then through the constructor. The second test feeds four
 * frames into one adapter, whose track state carries over between updates, and afterwards asks
 * that adapter for the predicted box of the id it issued.
 */
#include "vision/sort.hpp"

#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

using namespace vision;
using namespace tracker_test;

TEST(SortAdapter, ReadsItsSettingsWithDefaults) {
  const auto d = Sort::settings_from(json::object({{"enable", true}}));
  EXPECT_EQ(d.max_age, platform::sort::Settings{}.max_age);
  EXPECT_EQ(d.min_hits, platform::sort::Settings{}.min_hits);
  EXPECT_DOUBLE_EQ(d.iou_threshold, platform::sort::Settings{}.iou_threshold);
  const auto s = Sort::settings_from(json::parse(R"({"max_age": 7, "min_hits": 1, "iou_threshold": 0.5})"));
  EXPECT_EQ(s.max_age, 7);
  EXPECT_EQ(s.min_hits, 1);
  EXPECT_DOUBLE_EQ(s.iou_threshold, 0.5);
  // A value of the wrong JSON type throws instead of being converted.
  for (const char* bad : {R"({"max_age": 2.5})", R"({"min_hits": "3"})", R"({"iou_threshold": true})"})
    EXPECT_ANY_THROW(Sort::settings_from(json::parse(bad))) << bad;
  auto [logger, sink] = testkit::capture_logger("sort");
  json doc = tracking_document();
  // An integer, so the type is right, but construction still refuses 0.
  doc["tracking"]["sort"]["min_hits"] = 0;
  EXPECT_THROW(Sort(Conf::from_json(doc), logger), std::invalid_argument);
}

TEST(SortAdapter, RowsAndPredictionsAreFullFramePixels) {
  auto [logger, sink] = testkit::capture_logger("sort");
  json doc = tracking_document();
  doc["debug"] = true;
  Sort sort(Conf::from_json(doc), logger);
  cv::Mat canvas(480, 640, CV_8UC3, cv::Scalar::all(0));
  // The window lies at (120, 30) in the full frame and moves 10 px right each frame while
  // the person stands still in the full frame.
  for (int f = 0; f < 4; ++f) {
    const std::pair delta{120 + 10 * f, 30};
    // For f = 2 the window box starts at 180 and the offset is 140, which again gives 320.
    auto p = person(200 - 10 * f, 100, 260 - 10 * f, 400, 3000, 0, delta);
    const auto out = sort.update({p}, canvas, delta);
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(out.rows[0], (Sort::Row{320, 130, 380, 430, 1}));
    EXPECT_EQ(Sort::full_frame_box(*p, delta), (Sort::Box{320, 130, 380, 430}));
    EXPECT_EQ(out.frame.data, canvas.data);  // drawn into the caller's image
  }
  const auto box = sort.get_specified_id_tracker_box(1);
  ASSERT_TRUE(box);
  EXPECT_NEAR((*box)[0], 320, 1.0);
  EXPECT_NEAR((*box)[1], 130, 1.0);
  EXPECT_GT(cv::norm(canvas, cv::NORM_INF), 0.0);  // tracks drawn with debug on
  // One person was tracked, so id 2 was not issued and the lookup comes back empty.
  EXPECT_FALSE(sort.get_specified_id_tracker_box(2));
}
