#pragma once
// Shared scene builders of the tracker suites: a tracking configuration for a 640x480
// camera with millimetre distances, and person records placed by hand.

#include "vision/tracker.hpp"

#include "testkit/capture_sink.hpp"

#include <memory>
#include <utility>

namespace tracker_test {

using vision::json;

inline json tracking_document() {
  return json::parse(R"({
    "debug": false,
    "settings": {
      "conf_rollhub": {
        "config": {"cart": {"width": 600}, "oa": {"width": 200}},
        "key_path": {"cart_width": ["cart", "width"], "oa_width": ["oa", "width"]}
      }
    },
    "tracking": {
      "enable": true,
      "trackings_size": 5, "behinders_size": 5, "intruders_size": 5, "occlusion_size": 5,
      "info_history_size": 5,
      "index": "orb",
      "orb": {"feature": "ORB", "resolution": [32, 64], "descriptor_vector_size": 32},
      "sort": {"enable": true, "max_age": 3, "min_hits": 2, "iou_threshold": 0.3},
      "buffer_zone": {"enable": true, "distance_extra": 500, "distance_per_second": 1000, "distance_max": 3000},
      "iou": {"enable": true, "overlay_type": "union", "overlay_ratio": 0.5},
      "intruders_pass_throughing": {
        "distance": 500,
        "ignore": {"overlay_type": "min", "overlay_ratio": 0.9},
        "iou": {"overlay_type": "min", "overlay_ratio": 0.3},
        "occlusion_occured_count_lessthanequalto_4_sort": 3
      },
      "target_height_lower_bound_ratio": 0.5
    }
  })");
}

// A person seen in a 640x480 view that lies at `delta` in the full frame, standing
// `distance0` mm ahead and `angle_distance` mm to the side.
inline std::shared_ptr<vision::FigureMark> person(int x1, int y1, int x2, int y2, int distance0 = 3000,
                                                  int angle_distance = 0, std::pair<int, int> delta = {0, 0}) {
  auto p = std::make_shared<vision::FigureMark>(x1, y1, x2, y2, x2 - x1, y2 - y1, std::int64_t{x2 - x1} * (y2 - y1), 90,
                                                std::pair{640, 480}, delta, std::pair{640, 480});
  p->distance0 = distance0;
  p->distance = distance0;
  p->angle_distance = angle_distance;
  return p;
}

// A shallow copy, as the main loop keeps its previous target.
inline std::shared_ptr<vision::FigureMark> copy_of(const std::shared_ptr<vision::FigureMark>& p) {
  return std::make_shared<vision::FigureMark>(*p);
}

struct Rig {
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<testkit::CaptureSink> sink;
  std::shared_ptr<vision::Conf> conf;
  std::unique_ptr<vision::Tracker> tracker;
  cv::Mat frame{480, 640, CV_8UC3, cv::Scalar(40, 80, 120)};

  explicit Rig(json doc = tracking_document()) {
    std::tie(logger, sink) = testkit::capture_logger("tracker");
    logger->set_level(spdlog::level::trace);
    conf = vision::Conf::from_json(std::move(doc));
    tracker = std::make_unique<vision::Tracker>(conf, logger);
    sink->clear();
  }
  vision::TrackerResult pass(const vision::Tracker::People& people, std::shared_ptr<vision::FigureMark> prev = nullptr,
                             bool max_area = false, std::pair<int, int> delta = {0, 0}) {
    return tracker->process(frame, delta, people, max_area, std::move(prev));
  }
};

}  // namespace tracker_test
