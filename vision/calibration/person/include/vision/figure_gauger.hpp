#pragma once
// The person calibration. A person stands in front of the camera at distances an outside
// client announces; the row of the person's feet at each distance makes the distance table,
// and the person's offset from the bearing-0 column makes the bearing table's pixel shift.
// Both go into the calibration overlay (vision/calibration/overlay); the running configuration takes
// them when it is read again.

#include "vision/conf.hpp"
#include "vision/figure_mark.hpp"
#include "vision/forms.hpp"
#include "vision/overlay.hpp"

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vision {

using NumpyEncoder = overlay::NumpyEncoder;

// The outcome of one step: `result` true when the request was carried out; `settled` true
// when the request has its answer (carried out, or refused for good: a text that is no
// integer, an integer below -1, a save that failed) and is not to be offered again. A
// request that met no person is neither: it waits for a frame with one.
struct PersonCalibrationResult {
  bool result = false;
  std::int64_t personpixels = -1;
  std::int64_t persondistance = -1;
  cv::Mat image;  // the annotated copy of the frame (empty when no frame was given)
  bool settled = false;
};

class PersonCalibrationer {
 public:
  // conf_d_file: the calibration overlay save() and save2() rewrite; resolution: (width,
  // height) of the full camera frame. Resets itself; throws when the configuration lacks
  // the bearing table.
  PersonCalibrationer(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger, std::string conf_d_file,
                      std::pair<int, int> resolution = {400, 300});

  // Empties the distance table and reads the pixel shift and the bearing-0 column of the
  // bearing table anew. Throws on a missing entry or a malformed table.
  void reset();

  // Store the distance table (save) or the pixel shift (save2) in the overlay. True when the
  // overlay was rewritten (save with an empty table stores nothing and is true).
  bool save();
  bool save2();

  // "h:shortest,row:distance,...": the bottom row at the configured shortest distance, then
  // the recorded pairs by distance, each kept only when its row lies above the last kept one.
  std::string _get_map_pixel_distance_string() const;

  // One step on the camera window `frame` whose top-left corner lies at frame_lefttop_delta
  // in the full frame. person_position is the pending request: a distance (> 0) records the
  // feet row of person_bbox, 0 saves both tables, -1 measures the pixel shift.
  PersonCalibrationResult process(const cv::Mat& frame, std::pair<int, int> frame_lefttop_delta,
                                  std::pair<int, int> full_frame_resolution,
                                  std::shared_ptr<const FigureMark> person_bbox = nullptr,
                                  std::optional<std::string> person_position = std::nullopt);

  int w = 400;
  int h = 300;
  std::shared_ptr<Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
  std::string conf_d_file;
  std::map<std::int64_t, std::int64_t> pixels_distances;  // distance -> feet row (full frame)
  std::int64_t angle_pixels_map_horizontal_pixel_shift = 0;
  std::int64_t angle_pixels_map_horizontal_centerx_pixel = 0;

 private:
  // Each pass reads the overlay twice for the tables it shows, and each save can fail the
  // same way again: each failure is told once until it or the overlay changes.
  TellOnce table_saved_told_, shift_saved_told_, table_told_, shift_told_;
};

}  // namespace vision
