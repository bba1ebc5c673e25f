/*
 * Runs the tracker on hand-placed people in a plain 640x480 image and checks what a pass decides
 * and publishes. A Rig owns the configuration, log sink and tracker; a pass takes people and,
 * optionally, the previous target, and its effects are read from the returned result, the
 * tracker's public fields, the track ids written into the person records and the captured log
 * lines. Tracks, histories and the occlusion count survive from one pass to the next within a Rig,
 * so the order of passes is part of a scene, while a new Rig starts from nothing. Previous targets
 * taken from earlier passes are copied first.
 */
#include "vision/tracker.hpp"

#include "tracker_fixture.hpp"
#include "vision/iou.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace vision;
using namespace tracker_test;
using namespace std::chrono_literals;

namespace {

const std::string kReset = "--------------- Tracker:reset ---------------";
const std::string kResetData = "--------------- Tracker:reset_data ---------------";

// Adds one for a line whose level is exactly err; warnings are not counted.
int errors(const testkit::CaptureSink& sink) {
  int n = 0;
  for (const auto& l : sink.lines()) n += l.level == spdlog::level::err;
  return n;
}

}  // namespace

// ---- queue, construction and resets ------------------------------------------------------------

TEST(BoundedQueue, KeepsTheNewestEntriesUpToItsCapacity) {
  BoundedQueue<std::int64_t> q(3);
  // Five pushes into three places drop 1 and 2, so the front is the oldest survivor and the back
  // the newest.
  for (std::int64_t v = 1; v <= 5; ++v) q.push_back(v);
  EXPECT_EQ(q.to_vector(), (std::vector<std::int64_t>{3, 4, 5}));
  EXPECT_EQ(q.front(), 3);
  EXPECT_EQ(q.back(), 5);
  // Capacity 0 is legal: a push is swallowed and the queue stays empty.
  BoundedQueue<std::int64_t> none(0);
  none.push_back(1);
  EXPECT_TRUE(none.empty());
  // Clearing removes the entries but keeps the capacity, so the queue can be filled again.
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.capacity(), 3u);
}

TEST(TrackerSetUp, ReadsQueuesFeaturesAndSortAndResetsTwiceInTurn) {
  auto [logger, sink] = testkit::capture_logger("tracker");
  // Built without a Rig, because a Rig clears the sink after construction and the two reset lines
  // written by the constructor would be lost.
  Tracker t(Conf::from_json(tracking_document()), logger);
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{kReset, kResetData}));
  EXPECT_EQ(t.trackings_stack.capacity(), 5u);
  EXPECT_TRUE(t.featurer);
  EXPECT_EQ(t.feature_resolution, (std::pair{32, 64}));
  EXPECT_EQ(t.feature_descriptor_vector_size, 32);
  EXPECT_TRUE(t.sorter);
  sink->clear();
  // One reset() writes both lines, reset before reset_data, so two calls give four lines in
  // alternation.
  t.reset();
  t.reset();
  EXPECT_EQ(sink->texts(), (std::vector<std::string>{kReset, kResetData, kReset, kResetData}));
}

TEST(TrackerSetUp, AnUnusableFeatureEntryLeavesTheTrackerWithoutFeatures) {
  // The flag `resolution` is the expected presence of both the resolution and the descriptor size,
  // which are set or left empty together.
  struct Case {
    const char* what;
    json patch;
    bool featurer, resolution;
    int error_lines;
  };
  // The feature name is matched with its case: "orb" gives no featurer, yet the sizes are still
  // read and no error is logged. A missing size or an index that names no entry leaves all three
  // empty and logs one error, without making construction fail.
  const std::vector<Case> cases{
      {"lower-case orb", json::parse(R"([{"op":"replace","path":"/tracking/orb/feature","value":"orb"}])"), false, true, 0},
      {"SIFT", json::parse(R"([{"op":"replace","path":"/tracking/orb/feature","value":"SIFT"}])"), true, true, 0},
      {"no descriptor size", json::parse(R"([{"op":"remove","path":"/tracking/orb/descriptor_vector_size"}])"), false,
       false, 1},
      {"index names no entry", json::parse(R"([{"op":"replace","path":"/tracking/index","value":"none"}])"), false,
       false, 1},
  };
  for (const auto& c : cases) {
    auto [logger, sink] = testkit::capture_logger("tracker");
    // patch() returns a changed copy, so a case does not inherit the edit of the one before it.
    Tracker t(Conf::from_json(tracking_document().patch(c.patch)), logger);
    EXPECT_EQ(bool(t.featurer), c.featurer) << c.what;
    EXPECT_EQ(t.feature_resolution.has_value(), c.resolution) << c.what;
    EXPECT_EQ(t.feature_descriptor_vector_size.has_value(), c.resolution) << c.what;
    EXPECT_EQ(errors(*sink), c.error_lines) << c.what;
  }
}

TEST(TrackerSetUp, SortExistsOnlyForTheBooleanTrueAndMissingKeysFailConstruction) {
  // The number 1 and the string "true" do not switch sorting on; a truthiness test in the
  // constructor would break this.
  for (const json& enable : {json(1), json("true"), json(false)}) {
    json doc = tracking_document();
    doc["tracking"]["sort"]["enable"] = enable;
    Rig rig(doc);
    EXPECT_FALSE(rig.tracker->sorter) << enable;
    // With no sorter the prediction is an empty optional, not an error.
    EXPECT_FALSE(rig.tracker->get_prev_figure_mark_prediction_box(person(0, 0, 10, 30)));
  }
  auto [logger, sink] = testkit::capture_logger("tracker");
  json doc = tracking_document();
  doc["tracking"].erase("occlusion_size");
  EXPECT_ANY_THROW(Tracker(Conf::from_json(doc), logger));
  // The document is rebuilt before the next key is erased, so that a single missing key must cause
  // the throw.
  doc = tracking_document();
  doc["tracking"]["sort"].erase("enable");
  EXPECT_ANY_THROW(Tracker(Conf::from_json(doc), logger));
  doc = tracking_document();
  doc.erase("tracking");
  EXPECT_ANY_THROW(Tracker(Conf::from_json(doc), logger));
}

// ---- entry and buffer zone ---------------------------------------------------------------------

TEST(TrackerPass, AnAbsentFrameChangesNothing) {
  Rig rig;
  // Gives the tracker a target and one history entry, so that there is state which the next call
  // could disturb.
  rig.pass({person(100, 100, 200, 400)}, nullptr, true);
  const auto target = rig.tracker->max_area_target;
  rig.sink->clear();
  // A person is passed and the largest one is asked for, so that a pass which went on despite the
  // missing frame would show in the target and the history.
  const auto r = rig.tracker->process(std::nullopt, {0, 0}, {person(0, 0, 50, 150)}, true);
  EXPECT_FALSE(r.ret_result);
  EXPECT_FALSE(r.ret_frame || r.ret_frame_original);
  EXPECT_EQ(r.ret_timeexecuted, 0.0);
  EXPECT_TRUE(rig.sink->lines().empty());
  EXPECT_EQ(rig.tracker->max_area_target, target);
  // Still the single entry of the first pass: a call without a frame adds nothing to the history.
  EXPECT_EQ(rig.tracker->trackings_stack.size(), 1u);
}

TEST(TrackerPass, BufferZoneRadiusGrowsWithTimeAndIsCapped) {
  struct Case {
    double elapsed_s;
    double distance_max;
    std::string radius;
  };
  // The radius is twice distance_extra plus distance_per_second times the elapsed seconds, capped
  // at distance_max. With 50 and 100: 0.5 s gives 100 + 50 = 150, 2 s gives 300 and is cut to 250,
  // and 0 s gives 100. A distance_max of 0 means no cap, so 2 s then stays at 300.
  const std::vector<Case> cases{{0.5, 250, "150.00"}, {2.0, 250, "250.00"}, {2.0, 0, "300.00"}, {0.0, 250, "100.00"}};
  for (const auto& c : cases) {
    json doc = tracking_document();
    doc["tracking"]["buffer_zone"] = {
        {"enable", true}, {"distance_extra", 50}, {"distance_per_second", 100}, {"distance_max", c.distance_max}};
    Rig rig(doc);
    auto prev = person(300, 100, 360, 400, 3000, 0);
    const auto now = std::chrono::system_clock::now();
    // The target is dated back from `now`, and the same `now` goes into process(), so the elapsed
    // time is exact and does not depend on how fast the test runs.
    prev->target_assigned_datetime = now - std::chrono::microseconds(static_cast<long>(c.elapsed_s * 1e6));
    rig.tracker->process(rig.frame, {0, 0}, {person(300, 100, 360, 400, 3000, 0)}, false, prev, now);
    // The person stands where the previous target stood, hence a distance of 0.00; the radius is
    // checked through its two decimals in the log.
    EXPECT_EQ(rig.sink->matching(" <= 0.00/" + c.radius).size(), 1u) << c.elapsed_s << " " << c.distance_max;
  }
}

TEST(TrackerPass, BufferZoneKeepsOnlyPeopleWithinTheRadius) {
  // Without growth per second the radius is fixed at 2 * 75 = 150, whatever the age of the
  // previous target.
  json doc = tracking_document();
  doc["tracking"]["buffer_zone"] = {
      {"enable", true}, {"distance_extra", 75}, {"distance_per_second", 0}, {"distance_max", 0}};
  // Overlap removal is off, so a person without a track can only have been dropped by the zone.
  doc["tracking"]["iou"]["enable"] = false;
  Rig rig(doc);
  auto prev = person(300, 100, 360, 400, 3000, 0);
  // Ground distances 100, 150 (on the radius) and 151.
  auto near = person(280, 100, 340, 400, 3000, 100);
  // 90 mm further ahead and 120 mm to the side: sqrt(8100 + 14400) = 150, exactly the radius,
  // which still counts as inside.
  auto edge = person(100, 100, 160, 400, 3090, -120);
  auto far = person(500, 100, 560, 400, 3151, 0);
  rig.pass({near, edge, far}, prev);
  EXPECT_DOUBLE_EQ(near->target_between_distance, 100);
  EXPECT_DOUBLE_EQ(edge->target_between_distance, 150);
  EXPECT_DOUBLE_EQ(far->target_between_distance, 151);
  // The newest entry is the number of candidates left after filtering, here near and edge.
  EXPECT_EQ(rig.tracker->trackings_stack.back(), 2);
  EXPECT_NE(near->track_id, -1);
  EXPECT_NE(edge->track_id, -1);
  EXPECT_EQ(far->track_id, -1);  // left out: no track
  // The logged 3 matches the people handed in, not the 2 that were kept.
  EXPECT_TRUE(rig.sink->contains(spdlog::level::info, "B:3 "));

  // Nobody within the radius: no candidate, yet everyone is measured.
  auto a = person(0, 100, 60, 400, 4000, 0), b = person(400, 100, 460, 400, 2000, 0);
  rig.pass({a, b}, prev);
  EXPECT_EQ(rig.tracker->trackings_stack.back(), 0);
  EXPECT_DOUBLE_EQ(a->target_between_distance, 1000);
  EXPECT_DOUBLE_EQ(b->target_between_distance, 1000);

  // Zone off, or no previous target: everyone is a candidate and nobody is measured.
  for (bool with_prev : {true, false}) {
    json off = doc;
    // The two conditions are crossed: with a previous target the zone is off, without one it is
    // on. Either reason alone must therefore be enough to skip the filter.
    off["tracking"]["buffer_zone"]["enable"] = with_prev ? json(false) : json(true);
    Rig r2(off);
    auto c = person(0, 100, 60, 400, 9000, 0);
    r2.pass({c, person(200, 100, 260, 400)}, with_prev ? prev : nullptr);
    EXPECT_EQ(r2.tracker->trackings_stack.back(), 2);
    // -1 is the mark of a person who has not been measured.
    EXPECT_EQ(c->target_between_distance, -1);
  }
}

TEST(TrackerPass, AMissingBufferZoneFailsThePassAndPublishesNothingStale) {
  Rig rig;
  auto target = person(300, 100, 360, 400, 3000, 0);
  ASSERT_TRUE(rig.pass({target}, nullptr, true).ret_result);
  auto prev = copy_of(rig.tracker->max_area_target);
  // The second person is 100 mm to the side and high enough in the image to count for the
  // forbidden zone, so this pass fills both the matched target and the zone list that the failing
  // pass must clear.
  rig.pass({person(300, 100, 360, 400, 3000, 0), person(100, 150, 150, 330, 2600, 100)}, prev);
  ASSERT_TRUE(rig.tracker->max_similarity_target);
  ASSERT_FALSE(rig.tracker->forbiddenzone_people.empty());

  json broken = tracking_document();
  broken["tracking"].erase("buffer_zone");
  // The tracker reads the buffer zone from the shared configuration during a pass, so removing it
  // after construction breaks the next pass and not the tracker's set-up.
  rig.conf->set("tracking", broken["tracking"]);
  rig.sink->clear();
  const auto r = rig.pass({person(300, 100, 360, 400, 3000, 0)}, prev);
  EXPECT_FALSE(r.ret_result);
  EXPECT_FALSE(r.ret_frame || r.ret_frame_original);
  // The pass was entered before it failed, so it reports its time, unlike a call without a frame,
  // which reports 0.
  EXPECT_GT(r.ret_timeexecuted, 0.0);
  EXPECT_EQ(errors(*rig.sink), 1);
  EXPECT_FALSE(rig.tracker->max_similarity_target);
  // Cleared although this pass did not ask for the largest person: after a failure no earlier
  // target may be left for a reader to take as current.
  EXPECT_FALSE(rig.tracker->max_area_target);
  EXPECT_TRUE(rig.tracker->forbiddenzone_people.empty());
}

// ---- features and candidate picks --------------------------------------------------------------

TEST(TrackerPicks, LargestAndMostLikelyPreviousTarget) {
  // `largest` is the expected pick by box area; `possible` is the expected guess at who the
  // previous target is now, which needs a previous target and a person who is nearest to it,
  // largest and overlapping it.
  struct Scene {
    const char* what;
    std::vector<std::array<int, 6>> people;  // box, distance0, angle_distance
    bool with_prev;
    double distance_max;
    int largest;   // index or -1
    int possible;  // index or -1
  };
  // The previous target stands at (0 mm, 3000 mm) with the box (300, 100)-(360, 400).
  const std::vector<Scene> scenes{
      {"equal greatest areas: the earlier", {{{10, 10, 70, 210, 5000, 0}}, {{400, 10, 460, 210, 5000, 0}}}, true, 3000,
       0, -1},
      {"nearest is largest and overlaps", {{{290, 90, 370, 410, 3100, 0}}, {{20, 100, 60, 300, 2900, 0}}}, true, 3000,
       0, 0},
      {"nearest is largest, no overlap", {{{450, 90, 530, 410, 3100, 0}}, {{20, 100, 60, 300, 3800, 0}}}, true, 3000,
       0, -1},
      {"nearest is not the largest", {{{300, 100, 350, 300, 3050, 0}}, {{10, 10, 200, 470, 3500, 0}}}, true, 3000, 1,
       -1},
      {"only measured person exactly at distance_max", {{{300, 100, 360, 400, 3300, 0}}}, true, 300, 0, -1},
      {"distance_max 0: any distance", {{{300, 100, 360, 400, 9000, 0}}}, true, 0, 0, 0},
      {"no previous target", {{{300, 100, 360, 400, 3000, 0}}, {{10, 10, 20, 30, 3000, 0}}}, false, 3000, 0, -1},
      {"nobody", {}, true, 3000, -1, -1},
  };
  for (const auto& sc : scenes) {
    json doc = tracking_document();
    doc["tracking"]["sort"]["enable"] = false;  // picks published as made
    doc["tracking"]["buffer_zone"]["distance_max"] = sc.distance_max;
    // Gives a radius of 10000 mm before the cap, so the zone drops nobody in these scenes, not
    // even the person 6000 mm away when the cap is off.
    doc["tracking"]["buffer_zone"]["distance_extra"] = 5000;
    Rig rig(doc);
    Tracker::People people;
    for (const auto& p : sc.people) people.push_back(person(p[0], p[1], p[2], p[3], p[4], p[5]));
    const auto prev = sc.with_prev ? person(300, 100, 360, 400, 3000, 0) : nullptr;
    const auto r = rig.pass(people, prev, true);
    EXPECT_EQ(rig.tracker->max_area_target, sc.largest < 0 ? nullptr : people[sc.largest]) << sc.what;
    EXPECT_EQ(rig.tracker->max_similarity_target, sc.possible < 0 ? nullptr : people[sc.possible]) << sc.what;
    // The largest person was asked for, so finding one is enough for a positive result even when
    // nobody resembles the previous target.
    EXPECT_EQ(r.ret_result, sc.largest >= 0) << sc.what;
    for (const auto& p : people) {  // every crop made and described
      EXPECT_EQ(p->image.size(), cv::Size(32, 64)) << sc.what;
    }
  }
}

TEST(TrackerPicks, CropsStopAtTheImageEdgeAndAFailingPersonEndsOnlyThePicks) {
  json doc = tracking_document();
  doc["tracking"]["orb"]["resolution"] = {128, 256};
  Rig rig(doc);
  // ORB needs corners, and the plain fill of the Rig has none; noise makes sure that the
  // descriptor is not empty.
  cv::randu(rig.frame, 0, 255);
  auto outside = person(-20, -10, 700, 500);  // crop clipped to the image
  rig.pass({outside});
  EXPECT_EQ(outside->image.size(), cv::Size(128, 256));
  EXPECT_FALSE(outside->descriptor.empty());

  // A box with no pixels inside the image cannot be resized: the picks keep what the
  // people before it gave, and the pass goes on.
  auto first = person(10, 10, 60, 200), second = person(100, 10, 140, 100);
  // The broken box starts at x = 700, beyond the 640 px width. The last box has area 92000 and
  // would win, but it comes after the failure and is not looked at, so the pick stays with first
  // at 9500 against 3600.
  auto broken = person(700, 10, 760, 200), last = person(200, 10, 400, 470);
  rig.sink->clear();
  const auto r = rig.pass({first, second, broken, last}, nullptr, true);
  EXPECT_EQ(errors(*rig.sink), 1);
  EXPECT_TRUE(r.ret_result);
  EXPECT_EQ(rig.tracker->max_area_target, first);
  EXPECT_TRUE(r.ret_frame);
}

// ---- overlaps, behinders, intruders and occlusion ----------------------------------------------

TEST(TrackerOverlaps, ConflictsAreSettledByAreaOrByDistance) {
  json doc = tracking_document();
  // With no cap the radius is at least 2 * 200 = 400 mm, so the person at 3400 below, 400 mm from
  // the previous target, remains a candidate.
  doc["tracking"]["buffer_zone"]["distance_extra"] = 200;
  doc["tracking"]["buffer_zone"]["distance_max"] = 0;
  {  // A-B and B-C conflict, A and C apart, areas A > B > C: only A stays (C loses to B).
    Rig rig(doc);
    // Areas are 30000, 28500 and 25500. A-B overlap by 24000 / 34500 = 0.70, B-C by 22500 / 31500
    // = 0.71, A-C by 18000 / 37500 = 0.48. C is lost to B even though B itself is dropped, so
    // removing people one by one and then comparing the rest would give another answer.
    auto a = person(100, 100, 200, 400), b = person(120, 100, 215, 400), c = person(140, 100, 225, 400);
    ASSERT_LT(bb_intersection_over_union(std::array{100, 100, 200, 400}, std::array{140, 100, 225, 400}), 0.5);
    rig.pass({a, b, c});
    EXPECT_EQ(rig.tracker->trackings_stack.back(), 1);
    EXPECT_NE(a->track_id, -1);
    EXPECT_EQ(b->track_id, -1);
    EXPECT_EQ(c->track_id, -1);
  }
  {  // Equal boxes and areas: both stay, and one row names both.
    Rig rig(doc);
    // Neither box is larger, so neither loses. Sort then returns one row for the shared box, and
    // both people take their id from it.
    auto a = person(100, 100, 200, 400), b = person(100, 100, 200, 400);
    rig.pass({a, b});
    EXPECT_EQ(rig.tracker->trackings_stack.back(), 2);
    EXPECT_EQ(a->track_id, b->track_id);
    EXPECT_NE(a->track_id, -1);
  }
  {  // With a previous target: a distance difference of at least distance_extra decides by
     // distance, a smaller one by area.
    struct Case {
      int near_distance0;
      bool smaller_near_wins;
    };
    for (const Case c : {Case{3200, true}, Case{3199, true}, Case{3201, false}}) {
      Rig rig(doc);
      auto prev = person(300, 100, 360, 400, 3000, 0);
      // The small box lies inside the big one, 23250 / 29700 = 0.78, so they conflict in the three
      // cases and just the deciding rule changes.
      auto big = person(290, 90, 380, 420, 3400, 0), small = person(300, 100, 375, 410, c.near_distance0, 0);
      rig.pass({big, small}, prev);
      // Difference 200 / 201 decides by distance (small, nearer the target, wins); 199 by area.
      const bool by_distance = 3400 - c.near_distance0 >= 200;
      EXPECT_EQ(small->track_id != -1, by_distance) << c.near_distance0;
      EXPECT_EQ(big->track_id != -1, !by_distance) << c.near_distance0;
    }
  }
  {  // An overlap exactly at the ratio (0.5) is a conflict: the larger box wins.
    Rig rig(doc);
    // b covers the lower-numbered half of a's rows: 15000 / 30000 = 0.5, and the comparison
    // includes the ratio itself.
    auto a = person(100, 100, 200, 400), b = person(100, 100, 200, 250);
    rig.pass({a, b});
    EXPECT_EQ(rig.tracker->trackings_stack.back(), 1);
    EXPECT_EQ(b->track_id, -1);
  }
  {  // Removal off: everyone stays.
    json off = doc;
    off["tracking"]["iou"]["enable"] = false;
    Rig rig(off);
    // These two overlap by 27000 / 33000 = 0.82 and would lose one person if removal were on.
    rig.pass({person(100, 100, 200, 400), person(110, 100, 210, 400)});
    EXPECT_EQ(rig.tracker->trackings_stack.back(), 2);
  }
}

TEST(TrackerOverlaps, BehindersIntrudersAndTheOcclusionCount) {
  json doc = tracking_document();
  // Both filters are off because a person in front of the target overlaps it and stands far from
  // it, and would otherwise be removed before being counted.
  doc["tracking"]["iou"]["enable"] = false;
  doc["tracking"]["buffer_zone"]["enable"] = false;
  const auto prev = person(300, 100, 400, 400, 3000, 0);  // area 30000

  struct Case {
    const char* what;
    std::vector<std::array<int, 5>> people;  // box, distance0
    std::int64_t count_before;
    std::int64_t behinders, intruders, count_after;
  };
  // Ratios by min divide the shared area by the smaller box. The first intruder shares 50 x 250 =
  // 12500 with the target, 0.42 of 30000; the second one in the third row shares 7500 of its own
  // 24000, 0.31. Both exceed 0.3, so the count rises by two. With no covering intruder it falls
  // straight to 0, even from 4.
  const std::vector<Case> cases{
      // Nearer by exactly the distance: a behinder; covering 1/3 of the target (> 0.3).
      {"one covering intruder", {{{350, 150, 450, 450, 2500}}}, 0, 1, 1, 1},
      {"nearer by less: no behinder", {{{350, 150, 450, 450, 2501}}}, 1, 0, 0, 0},
      {"two covering intruders", {{{350, 150, 450, 450, 2000}}, {{250, 150, 330, 450, 2000}}}, 0, 2, 2, 2},
      // An overlap (by min) of exactly the ignore ratio 0.9 is still an intruder.
      {"exactly the ignore ratio", {{{300, 130, 400, 430, 2000}}}, 0, 1, 1, 1},
      // Overlap (by min) of exactly 0.3 does not cover; the count returns to 0.
      {"exactly the cover ratio", {{{370, 100, 470, 400, 2000}}}, 4, 1, 1, 0},
      // Wholly inside the target (min ratio 1 > 0.9): ignored while nothing is occluded...
      {"inside the target", {{{320, 150, 380, 350, 2000}}}, 0, 1, 0, 0},
      // ... but every behinder is an intruder while the count is above 0.
      {"inside the target during occlusion", {{{320, 150, 380, 350, 2000}}}, 1, 1, 1, 2},
      {"no previous target", {}, 2, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh Rig has empty histories, so the rule that cancels a one-frame occlusion cannot
    // interfere with the counts.
    Rig rig(doc);
    Tracker::People people;
    for (const auto& p : c.people) people.push_back(person(p[0], p[1], p[2], p[3], p[4], 0));
    // Set by hand to stand for occluded frames before this pass.
    rig.tracker->occlusion_occured_count = c.count_before;
    // The case without a previous target is recognised by its label, so the label and this
    // comparison must change together.
    rig.pass(people, std::string(c.what) == "no previous target" ? nullptr : prev);
    EXPECT_EQ(rig.tracker->behinders_stack.back(), c.behinders) << c.what;
    EXPECT_EQ(rig.tracker->intruders_stack.back(), c.intruders) << c.what;
    EXPECT_EQ(rig.tracker->occlusion_occured_count, c.count_after) << c.what;
  }
}

TEST(TrackerOverlaps, AnOcclusionAboveTheLimitHoldsTracksAndTargets) {
  json doc = tracking_document();
  doc["tracking"]["iou"]["enable"] = false;
  doc["tracking"]["buffer_zone"]["enable"] = false;
  // The limit is lowered to 1 so that two covered frames in a row are enough to pass it.
  doc["tracking"]["intruders_pass_throughing"]["occlusion_occured_count_lessthanequalto_4_sort"] = 1;
  doc["debug"] = true;
  Rig rig(doc);
  auto first = person(300, 100, 400, 400, 3000, 0);
  rig.pass({first}, nullptr, true);
  const int id = first->track_id;
  // The copy keeps the track id of the first pass and serves as previous target for both later
  // passes, so the overlaps are measured against the same box.
  auto prev = copy_of(first);
  auto target = person(302, 100, 402, 400, 3000, 0);
  auto intruder = person(350, 150, 450, 450, 2000, 0);
  // Count 1 (equal to the limit): tracking goes on.
  auto r = rig.pass({target, intruder}, prev);
  EXPECT_EQ(rig.tracker->occlusion_occured_count, 1);
  EXPECT_TRUE(r.ret_result);
  EXPECT_EQ(rig.tracker->max_similarity_target, target);
  EXPECT_EQ(target->track_id, id);
  // Count 2: the warning branch; no identities, no new targets.
  auto target2 = person(304, 100, 404, 400, 3000, 0);
  rig.sink->clear();
  // The intruder shares 52 x 250 = 13000 of 30000 with the previous target, so it covers it again
  // and the count goes from 1 to 2.
  r = rig.pass({target2, person(348, 150, 448, 450, 2000, 0)}, prev);
  EXPECT_EQ(rig.tracker->occlusion_occured_count, 2);
  EXPECT_FALSE(r.ret_result);
  EXPECT_TRUE(r.ret_frame);
  EXPECT_EQ(target2->track_id, -1);
  // The target of the pass before is held, while the result is false: the field alone does not say
  // that this pass found somebody.
  EXPECT_EQ(rig.tracker->max_similarity_target, target);
  EXPECT_TRUE(rig.sink->contains(spdlog::level::warn, "WARNING"));
  EXPECT_TRUE(rig.sink->contains(spdlog::level::info, "SD: WARNING"));
  EXPECT_FALSE(rig.sink->contains(spdlog::level::info, "S:2 "));
  EXPECT_EQ(rig.tracker->info_history_stack.back(), "WARNING");
}

TEST(TrackerOverlaps, AOneFrameOcclusionInACalmSceneIsCancelled) {
  json doc = tracking_document();
  doc["tracking"]["iou"]["enable"] = false;
  doc["tracking"]["buffer_zone"]["enable"] = false;
  // Histories of three entries are full after three passes, which is what the cancelling rule
  // waits for.
  for (const char* key : {"trackings_size", "behinders_size", "intruders_size", "occlusion_size"})
    doc["tracking"][key] = 3;
  const auto prev = person(300, 100, 400, 400, 3000, 0);
  // The person has the box and distance of the previous target, so nobody is nearer than it and
  // the pass records no behinder, intruder or occlusion.
  auto calm = [&](Rig& rig, int passes) {
    for (int i = 0; i < passes; ++i) rig.pass({person(300, 100, 400, 400, 3000, 0)}, prev);
  };
  // The target itself is absent: covering is judged against the previous target's box, not against
  // a person of the current frame.
  const Tracker::People covering{person(350, 150, 450, 450, 2000, 0)};
  {  // Full calm histories: the single covering behinder is a false alarm.
    Rig rig(doc);
    calm(rig, 3);
    rig.pass(covering, prev);
    EXPECT_EQ(rig.tracker->occlusion_occured_count, 0);
    EXPECT_EQ(rig.tracker->occlusion_stack.back(), 0);
  }
  {  // Histories not yet full: no cancel.
    Rig rig(doc);
    calm(rig, 2);
    rig.pass(covering, prev);
    EXPECT_EQ(rig.tracker->occlusion_occured_count, 1);
  }
  {  // An occlusion among the recent frames: no cancel.
    Rig rig(doc);
    // This entry is still among the last three when the second covering pass comes, so the
    // histories are full but not calm.
    rig.pass(covering, prev);
    calm(rig, 2);
    rig.pass(covering, prev);
    EXPECT_EQ(rig.tracker->occlusion_occured_count, 1);
  }
  {  // A count of 2 is never cancelled.
    Rig rig(doc);
    calm(rig, 3);
    // Stands for one occluded frame already counted; the covering pass raises it to 2 while the
    // histories stay calm.
    rig.tracker->occlusion_occured_count = 1;
    rig.pass(covering, prev);
    EXPECT_EQ(rig.tracker->occlusion_occured_count, 2);
  }
}

// ---- identities and re-identification ----------------------------------------------------------

TEST(TrackerIdentities, KeptThroughAShortOcclusionAndRenewedAfterALongOne) {
  json doc = tracking_document();
  doc["tracking"]["buffer_zone"]["enable"] = false;  // prediction alone carries the target
  Rig rig(doc);                                      // max_age 3
  int x = 100;
  // x is captured by reference, so a call places the person at the current position.
  auto walker = [&] { return person(x, 100, x + 60, 400, 3000, 0); };
  auto first = walker();
  rig.pass({first}, nullptr, true);
  const int id = first->track_id;
  // Ids start at 1, and the first pass hands one out although min_hits is 2.
  EXPECT_EQ(id, 1);
  auto prev = copy_of(first);
  for (int f = 0; f < 5; ++f, x += 8) {
    auto p = walker();
    ASSERT_TRUE(rig.pass({p}, prev).ret_result);
    EXPECT_EQ(p->track_id, id);
    // The previous target is renewed from the match, so it carries both the id and the latest box
    // into the next pass.
    prev = copy_of(rig.tracker->max_similarity_target);
  }
  // Two frames hidden: the prediction moves on (in full-frame pixels) and the track waits.
  for (int f = 0; f < 2; ++f, x += 8) {
    // An empty pass still has to run, because it is what moves the prediction on. The loop above
    // leaves x at 140, so the expected left edges are 140 and 148, and the person returns at 156.
    EXPECT_FALSE(rig.pass({}, prev).ret_result);
    const auto box = rig.tracker->get_prev_figure_mark_prediction_box(prev);
    ASSERT_TRUE(box);
    EXPECT_NEAR((*box)[0], x, 3.0);
  }
  auto back = walker();
  ASSERT_TRUE(rig.pass({back}, prev).ret_result);
  EXPECT_EQ(back->track_id, id);
  EXPECT_EQ(rig.tracker->max_similarity_target, back);
  prev = copy_of(back);
  // Hidden longer than max_age: the track is gone; the person comes back as someone new
  // and is not taken for the previous target.
  for (int f = 0; f < 5; ++f, x += 8) rig.pass({}, prev);
  EXPECT_FALSE(rig.tracker->get_prev_figure_mark_prediction_box(prev));
  auto again = person(x + 200, 100, x + 260, 400, 3000, 0);
  EXPECT_FALSE(rig.pass({again}, prev).ret_result);
  // A dropped id is not handed out again; a reused one would make this newcomer look like the
  // previous target.
  EXPECT_GT(again->track_id, id);
  EXPECT_EQ(rig.tracker->max_similarity_target, back);  // kept from the pass that decided it
}

TEST(TrackerIdentities, ReidentificationFollowsTheTrackAndNeverMatchesNoTrack) {
  json doc = tracking_document();
  doc["tracking"]["buffer_zone"]["enable"] = false;
  Rig rig(doc);
  // b has area 22400 against 18000 for a, so it is the largest, and following a below can only
  // succeed through its track and not through size.
  auto a = person(100, 100, 160, 400, 3000, 0), b = person(400, 100, 470, 420, 3000, 0);
  rig.pass({a, b}, nullptr, true);
  ASSERT_EQ(rig.tracker->max_area_target, b);
  auto prev = copy_of(a);  // follow the smaller one
  auto a2 = person(104, 100, 164, 400, 3000, 0), b2 = person(404, 100, 474, 420, 3000, 0);
  const auto r = rig.pass({a2, b2}, prev);
  EXPECT_TRUE(r.ret_result);
  EXPECT_EQ(rig.tracker->max_similarity_target, a2);
  EXPECT_TRUE(rig.sink->contains(spdlog::level::debug, fmt::format("<<[{}]={}", a->track_id, a->track_id)));

  // A previous target without a track, and a candidate left without one by overlap
  // removal: -1 is no identity, so nobody is taken.
  Rig rig2(doc);
  // This person is not given to a pass, so its track id is still -1.
  auto no_track = person(500, 100, 560, 400, 3000, 0);
  // The second box lies inside the first with 28500 / 30000 = 0.95, so it is removed as a
  // candidate and keeps -1 too. A bare comparison of the two ids would call them equal.
  auto big = person(100, 100, 200, 400, 3000, 0), dropped = person(105, 100, 200, 400, 3000, 0);
  const auto r2 = rig2.pass({big, dropped}, no_track);
  EXPECT_EQ(dropped->track_id, -1);
  EXPECT_FALSE(r2.ret_result);
  EXPECT_FALSE(rig2.tracker->max_similarity_target);
}

// ---- forbidden zone ----------------------------------------------------------------------------

TEST(TrackerZone, PeopleInTheCorridorNearestFirstWithoutTheFollowedPerson) {
  json doc = tracking_document();
  doc["tracking"]["iou"]["enable"] = false;
  doc["tracking"]["buffer_zone"]["enable"] = false;
  // Corridor half-width (600 + 200) / 2 = 400 mm; lower bound row 400 - 0.5 * 300 = 250.
  for (bool target_inside : {true, false}) {
    Rig rig(doc);
    // At 1500 mm the followed person is outside the corridor. The expected list is the same in
    // both rounds, so that person is neither listed nor needed inside for the zone to be worked
    // out.
    const int side = target_inside ? 0 : 1500;
    auto first = person(300, 100, 360, 400, 3000, side);
    rig.pass({first}, nullptr, true);
    auto prev = copy_of(first);
    auto target = person(302, 100, 362, 400, 3000, side);
    // Handed in before near_in although it is further away, so the expected order, 2500 before
    // 4000, has to come from sorting.
    auto far_in = person(100, 120, 150, 300, 4000, 390);
    // -400 lies exactly on the half-width: the side distance is compared by magnitude and both
    // limits are inclusive.
    auto near_in = person(500, 250, 540, 330, 2500, -400);  // top exactly on the bound row
    // Just 1 mm too far to the side here and one row too low in the next person. Both are nearer
    // than near_in and would lead the list if admitted.
    auto wide = person(10, 100, 60, 300, 2000, 401);
    auto low = person(560, 251, 600, 330, 2000, 0);
    const auto r = rig.pass({target, far_in, near_in, wide, low}, prev);
    ASSERT_TRUE(r.ret_result);
    ASSERT_EQ(rig.tracker->max_similarity_target, target);
    EXPECT_EQ(rig.tracker->forbiddenzone_people, (Tracker::People{near_in, far_in})) << target_inside;
  }
}

TEST(TrackerZone, WidthsThatAreNotIntegersOrNoConfigLeaveTheZoneAsItWas) {
  json doc = tracking_document();
  doc["tracking"]["buffer_zone"]["enable"] = false;
  // Runs with valid widths to put one person in the zone list, and returns the previous target
  // that the following pass needs.
  auto base = [&](Rig& rig) {
    auto first = person(300, 100, 360, 400, 3000, 0);
    rig.pass({first}, nullptr, true);
    auto prev = copy_of(first);
    rig.pass({person(300, 100, 360, 400, 3000, 0), person(100, 120, 150, 300, 2000, 0)}, prev);
    EXPECT_EQ(rig.tracker->forbiddenzone_people.size(), 1u);
    return prev;
  };
  // The three faults are a width written as 60.0, which is not an integer in JSON, a missing
  // second width, and no configuration at all.
  for (const json& config : {json::parse(R"({"cart": {"width": 60.0}, "oa": {"width": 20}})"),
                             json::parse(R"({"cart": {"width": 60}})"), json(nullptr)}) {
    Rig rig(doc);
    auto prev = base(rig);
    const auto old = rig.tracker->forbiddenzone_people;
    // Changes the configuration values but keeps the key paths, so the lookup itself stays valid
    // and fails on what it finds.
    json settings = doc["settings"];
    settings["conf_rollhub"]["config"] = config;
    rig.conf->set("settings", settings);
    // Just the followed person is passed, so a recomputed zone would be empty. The unchanged list
    // therefore shows that the computation was skipped, and the pass still succeeds.
    EXPECT_TRUE(rig.pass({person(302, 100, 362, 400, 3000, 0)}, prev).ret_result) << config;
    EXPECT_EQ(rig.tracker->forbiddenzone_people, old) << config;
  }
}

// ---- drawing and notes -------------------------------------------------------------------------

TEST(TrackerNotes, DebugPassesDrawAndKeepTheirNotes) {
  json doc = tracking_document();
  doc["debug"] = true;
  doc["tracking"]["info_history_size"] = 3;
  Rig rig(doc);
  auto first = person(300, 100, 360, 400, 3000, 0);
  const auto r0 = rig.pass({first}, nullptr, true);
  ASSERT_TRUE(r0.ret_frame && r0.ret_frame_original);
  // The original is returned as it came in and the drawing goes to a separate image; the caller's
  // frame is compared with a fresh image of the same fill to show that it was not drawn on.
  EXPECT_EQ(cv::norm(*r0.ret_frame_original, rig.frame, cv::NORM_INF), 0.0);
  EXPECT_GT(cv::norm(*r0.ret_frame, rig.frame, cv::NORM_INF), 0.0);
  EXPECT_EQ(cv::norm(rig.frame, cv::Mat(480, 640, CV_8UC3, cv::Scalar(40, 80, 120)), cv::NORM_INF), 0.0);
  auto prev = copy_of(first);
  // With the first pass this makes four passes against a history of 3, so the size stays at 3 and
  // the oldest notes are the ones given up.
  for (int i = 0; i < 3; ++i) rig.pass({person(300 + 2 * i, 100, 360 + 2 * i, 400, 3000, 0)}, prev);
  EXPECT_EQ(rig.tracker->info_history_stack.size(), 3u);
  // In a normal pass the note is the track id as text; during an occlusion above the limit it is a
  // warning instead.
  EXPECT_EQ(rig.tracker->info_history_stack.back(), std::to_string(first->track_id));
  EXPECT_TRUE(rig.sink->contains(spdlog::level::info, "SD: " + std::to_string(first->track_id)));
  EXPECT_TRUE(rig.sink->contains(spdlog::level::info, "PD: " + std::to_string(first->track_id)));
}

// ---- pixel frames ------------------------------------------------------------------------------

TEST(TrackerFrames, AMovedWindowStillFindsTheSamePersonAndPredictsInFullFramePixels) {
  json doc = tracking_document();
  doc["tracking"]["buffer_zone"]["enable"] = false;
  Rig rig(doc);
  // Seen through a window at (0, 0), then through one moved 200 px right: the person has
  // not moved in the full frame, so its window box moved 200 px left.
  auto first = person(300, 100, 360, 400, 3000, 0, {0, 0});
  rig.pass({first}, nullptr, true, {0, 0});
  ASSERT_EQ(first->track_id, 1);
  auto prev = copy_of(first);
  // 100 in the window plus the offset of 200 is 300 again, so the track sees no movement. Matching
  // in window pixels would see a jump of 200 px and lose the id.
  auto now = person(100, 100, 160, 400, 3000, 0, {200, 0});
  const auto r = rig.pass({now}, prev, false, {200, 0});
  EXPECT_TRUE(r.ret_result);
  EXPECT_EQ(now->track_id, 1);
  EXPECT_EQ(rig.tracker->max_similarity_target, now);
  const auto box = rig.tracker->get_prev_figure_mark_prediction_box(copy_of(now));
  ASSERT_TRUE(box);
  // The prediction is 300 to 360 and not 100 to 160, so a caller has to subtract the window offset
  // before using it inside the window.
  EXPECT_NEAR((*box)[0], 300, 1.0);
  EXPECT_NEAR((*box)[2], 360, 1.0);

  // Without tracks the overlap with the previous target decides, also across the move.
  json no_sort = doc;
  no_sort["tracking"]["sort"]["enable"] = false;
  // The zone is switched back on because people are measured against the previous target just when
  // it is enabled, and without tracks the guess rests on that distance.
  no_sort["tracking"]["buffer_zone"]["enable"] = true;
  Rig rig2(no_sort);
  auto again = person(100, 100, 160, 400, 3000, 0, {200, 0});
  // In window pixels 300-360 and 100-160 do not touch; the boxes coincide once both are shifted by
  // their own offsets. The largest person is not asked for, so the positive result comes from this
  // match.
  EXPECT_TRUE(rig2.pass({again}, prev, false, {200, 0}).ret_result);
  EXPECT_EQ(rig2.tracker->max_similarity_target, again);
}
