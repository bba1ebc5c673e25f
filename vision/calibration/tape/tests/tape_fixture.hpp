/*
 * Builds a tape calibrator whose whole configuration lives in a temporary folder. A default JSON
 * document gets image paths inside that folder, passes through the caller's edit and is written as
 * the main file, by default beside an overlay holding an empty object. The configuration is loaded
 * from both paths and given to the calibrator with a capturing logger. A test then reads results
 * back from the folder or the captured lines.
 */
#pragma once
// A tape calibrator on a configuration in a temporary folder (main file + overlay), with its
// image files there too.

#include "vision/strip_gauger.hpp"

#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"

#include <opencv2/imgcodecs.hpp>

#include <filesystem>
#include <memory>

namespace tapetest {

using vision::json;

inline json document(const testkit::TempDir& dir) {
  // The numbers suit a 640x480 image: the rectangle's corners run from 0 to 639 and from 0 to 479.
  // The distance pairs lie exactly on a line, falling 546 per 120 pixels, so a degree 1 fit can
  // meet all three.
  json doc = json::parse(R"({
    "settings": {},
    "calibration": {
      "color1": "blue",
      "roi_bottom_up_ratio": 0.6, "roi_upper_center_side_ratio": 0.6, "roi_buttom_center_side_ratio": 1.0,
      "min_area": 5000, "max_area": 250000, "min_arcLength": 300, "max_arcLength": 2400,
      "preprocess_approxpolydp_epsilon_ratio": 0.02
    },
    "color": {"blue": {"H_min": 90, "H_max": 130, "S_min": 100, "S_max": 255, "V_min": 50, "V_max": 255},
              "red": {"H_min": 0, "H_max": 10, "S_min": 100, "S_max": 255, "V_min": 50, "V_max": 255}},
    "camera_projection_rect_points": {"index": "d", "d": {"value": [[0, 0], [639, 0], [639, 479], [0, 479]]}},
    "camera_projection_distance_pixels_mapping": {"index": "d", "polyfit_deg": 1,
      "d": {"value": "0:3480,120:2934,240:2388"}},
    "camera_projection_horizontal_length_pixels_mapping": {"index": "d", "polyfit_deg": 1,
      "d": {"value": "0:-654,320:0,639:654"}},
    "camera_projection_surface_location_pixels_mapping": {"enable": false}
  })");
  json& cal = doc["calibration"];
  cal["original_saved_image"] = (dir / "original.png").string();
  cal["original_resized_saved_image"] = (dir / "resized.png").string();
  cal["projected_saved_image"] = (dir / "projected.png").string();
  return doc;
}

// The folder is declared first because both paths are built from it; it is therefore destroyed
// last, after the calibrator.
struct Tape {
  testkit::TempDir dir{"tape-cal"};
  std::filesystem::path main_file = dir / "vision.json";
  std::filesystem::path overlay_file = dir / "vision.d.json";
  std::shared_ptr<vision::Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<testkit::CaptureSink> sink;
  std::unique_ptr<vision::TapeCalibrationer> caler;

  // `edit` changes the document before it is written.
  template <class Edit>
  explicit Tape(Edit edit, std::pair<int, int> resolution = {640, 480}, bool with_overlay = true) {
    json doc = document(dir);
    // Runs after the image paths are set, so an edit can replace those too.
    edit(doc);
    testkit::write_file(main_file, doc.dump(2));
    if (with_overlay) testkit::write_file(overlay_file, "{}");
    conf = std::make_shared<vision::Conf>(main_file.string(), overlay_file.string());
    std::tie(logger, sink) = testkit::capture_logger("tape_caler");
    caler = std::make_unique<vision::TapeCalibrationer>(conf, logger, overlay_file.string(), resolution);
    // Drops whatever construction logged, so errors() reports only what later calls log.
    sink->clear();
  }
  explicit Tape(std::pair<int, int> resolution = {640, 480}) : Tape([](json&) {}, resolution) {}

  json overlay() const { return json::parse(testkit::read_file(overlay_file)); }
  // A missing or unreadable file gives an empty Mat, not an exception.
  cv::Mat image(const std::string& name) const { return cv::imread((dir / name).string(), cv::IMREAD_COLOR); }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& l : sink->lines())
      if (l.level == spdlog::level::err) out.push_back(l.text);
    return out;
  }
};

}  // namespace tapetest
