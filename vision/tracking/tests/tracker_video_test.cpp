// Frames of a real pedestrian clip through the built-in CPU person model and the tracker,
// the way the main loop drives them: the largest person becomes the target, then each
// frame the tracker is handed the previous target and re-finds it.

#include "vision/figurer.hpp"
#include "vision/tracker.hpp"
#include "vision/util.hpp"

#include "testkit/capture_sink.hpp"
#include "testkit/wait.hpp"
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <map>

using namespace vision;
using namespace std::chrono_literals;

namespace {

const char* kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

json detector_document() {
  json doc = tracker_test::tracking_document();
  doc.update(json::parse(R"({
    "person": {
      "name": "person", "index": "hog",
      "hog": {"model": "builtin:hog-person-yolov3", "image_resolution": [640, 480], "model_resolution": [416, 416],
              "postprocess_module": "yolov3_postprocess", "score_threshold": 0.55, "nms_iou_threshold": 0.6,
              "matchID": 0},
      "chamfering_distance": false,
      "iou": {"enable": true, "intersection_within_return": "max", "overlay_ratio": 0.9}
    },
    "distance_between_target_and_camera_parameters": {
      "index": "c", "c": {"focal_length": 3.6, "target_height": 1700, "camera_height": 2.7},
      "min_person_height_width_ratio": 1.0,
      "min_person_height_top_to_border_ratio": 0.05, "min_person_height_bottom_to_border_ratio": 0.05
    },
    "distance_pixels_mapping": {"extra_distance": 0},
    "min_person_width_ratio": 0.05, "max_person_width_ratio": 0.9,
    "min_person_height_ratio": 0.1, "max_person_height_ratio": 0.99,
    "min_person_height_width_ratio": 1.2
  })"));
  doc["tracking"]["sort"] = {{"enable", true}, {"max_age", 5}, {"min_hits", 3}, {"iou_threshold", 0.3}};
  doc["tracking"]["buffer_zone"] = {
      {"enable", true}, {"distance_extra", 500}, {"distance_per_second", 1500}, {"distance_max", 3000}};
  doc["tracking"]["orb"]["resolution"] = {64, 128};
  return doc;
}

}  // namespace

TEST(TrackerVideo, TheFollowedPersonKeepsOneIdentityWhileInView) {
  if (!std::filesystem::exists(kVideo)) GTEST_SKIP() << "opencv-doc sample video not installed";
  auto conf = Conf::from_json(detector_document());
  auto [logger, sink] = testkit::capture_logger("tracker");
  logger->set_level(spdlog::level::info);
  const auto distance = util::get_polynomials("480:800,400:1500,320:3000,240:6000", 2);
  const auto horz = util::get_polynomials("0:-30,160:-15,320:0,480:15,640:30", 1);
  const auto vert = util::get_polynomials("0:20,240:0,480:-20", 1);
  Figurer figurer(conf, conf->get("person"), logger, distance, horz, vert);
  ASSERT_TRUE(testkit::wait_until([&] { return figurer.load_finished(); }));
  ASSERT_TRUE(figurer.model());
  Tracker tracker(conf, logger);

  cv::VideoCapture cap(kVideo);
  // From frame 46 on, one walker on the right (moving away from the camera) is in view
  // throughout, with others passing behind on the left.
  cv::Mat frame, image;
  for (int i = 0; i < 46; ++i) ASSERT_TRUE(cap.read(frame));
  const auto start = std::chrono::system_clock::now();
  std::shared_ptr<FigureMark> prev;
  std::vector<int> ids;  // the followed identity, per frame where the target was found
  int frames = 0;
  for (int i = 0; i < 40 && cap.read(frame); ++i, ++frames) {
    cv::resize(frame, image, cv::Size(640, 480));
    const auto detected = figurer.process(image, {0, 0}, {640, 480});
    ASSERT_TRUE(detected.ret_result);
    const auto stamp = start + i * 100ms;
    auto people = detected.ret_bboxs;
    // The first pick, as the main loop's first-trigger corridor makes it, from confident
    // people only: the model's rare windows spanning two walkers score below 0.9.
    if (!prev) std::erase_if(people, [](const auto& p) { return p->confidence < 90; });
    const auto r = tracker.process(detected.ret_frame_original, {0, 0}, people, !prev, prev, stamp);
    ASSERT_TRUE(r.ret_frame);
    const auto target = prev ? tracker.max_similarity_target : tracker.max_area_target;
    if (!r.ret_result || !target) continue;
    ids.push_back(target->track_id);
    prev = std::make_shared<FigureMark>(*target);
    prev->target_assigned_datetime = stamp;
  }
  ASSERT_EQ(frames, 40);
  for (const auto& line : sink->lines()) EXPECT_NE(line.level, spdlog::level::err) << line.text;
  ASSERT_FALSE(ids.empty());
  std::map<int, int> count;
  for (int id : ids) ++count[id];
  // In view (detected) for the first 35 frames; it leaves the detector's reach after that.
  EXPECT_GE(ids.size(), 30u) << testing::PrintToString(ids);
  EXPECT_EQ(count.size(), 1u) << testing::PrintToString(ids);
  EXPECT_NE(ids.front(), -1);
}
