/*
 * Puts a working calibration setup on disk for one test: a default JSON document, adjusted by the
 * caller's edit, is written next to an empty overlay and loaded before the calibrator is built on
 * it. The configuration and the calibrator share the overlay path, so a test can save and then
 * inspect the file or reload it. Log lines from construction are dropped, so the error list holds
 * just what the test provoked.
 */
#pragma once
// A person calibrator on a configuration in a temporary folder (main file + overlay).

#include "vision/figure_gauger.hpp"

#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"

#include <filesystem>
#include <memory>

namespace persontest {

using vision::json;

struct Person {
  // Declared first because the two paths below are built from it; it is therefore also destroyed
  // last, after the calibrator and the configuration.
  testkit::TempDir dir{"person-cal"};
  std::filesystem::path main_file = dir / "vision.json";
  std::filesystem::path overlay_file = dir / "vision.d.json";
  std::shared_ptr<vision::Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<testkit::CaptureSink> sink;
  std::unique_ptr<vision::PersonCalibrationer> caler;

  template <class Edit>
  explicit Person(Edit edit, std::pair<int, int> resolution = {400, 300}) {
    // The horizontal table has value 0 at column 200, so a person centred on column 360 should
    // give a pixel shift of 160.
    json doc = json::parse(R"({
      "settings": {},
      "calibration": {"map_shortest_distance": 50},
      "distance_pixels_mapping": {"index": "d", "polyfit_deg": 3, "extra_distance": 0,
                                  "d": {"value": "300:50,200:100"}},
      "angle_pixels_map_horizontal": {"index": "d", "polyfit_deg": 3, "pixel_shift": 0,
                                      "d": {"value": "0:-30,200:0,400:30"}}
    })");
    doc["calibration"]["person_calibration_projected_saved_image"] = (dir / "person.png").string();
    // Runs after the defaults are set and before the file is written, so an edit can override
    // them.
    edit(doc);
    testkit::write_file(main_file, doc.dump(2));
    testkit::write_file(overlay_file, "{}");
    conf = std::make_shared<vision::Conf>(main_file.string(), overlay_file.string());
    std::tie(logger, sink) = testkit::capture_logger("person_caler");
    caler = std::make_unique<vision::PersonCalibrationer>(conf, logger, overlay_file.string(), resolution);
    sink->clear();
  }
  explicit Person(std::pair<int, int> resolution = {400, 300}) : Person([](json&) {}, resolution) {}

  json overlay() const { return json::parse(testkit::read_file(overlay_file)); }
  std::vector<std::string> errors() const {
    std::vector<std::string> out;
    for (const auto& l : sink->lines())
      if (l.level == spdlog::level::err) out.push_back(l.text);
    return out;
  }
};

}  // namespace persontest
