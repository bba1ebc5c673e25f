#pragma once
// The person calibration. The real one will collect a person's image positions at known
// distances and save the table into the calibration overlay; this class calibrates nothing yet:
// it keeps its inputs, logs its resets and reports every step as not done.

#include "vision/conf.hpp"

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vision {

struct PersonCalibrationResult {
  bool ok = false;
  std::int64_t distance = 0;
  std::int64_t pixel = 0;
};

class PersonCalibrationer {
 public:
  // conf_d_file: the calibration overlay it will write; resolution: (width, height) of the
  // images it works on. Resets itself.
  PersonCalibrationer(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger, std::string conf_d_file,
                      std::pair<int, int> resolution = {400, 300});

  // Logs "--------------- PersonCalibrationer:reset ---------------" at info level.
  void reset();

  // No calibration yet: always ok = false with distance and pixel 0.
  PersonCalibrationResult process(const cv::Mat& frame, std::pair<int, int> frame_lefttop_delta,
                                  std::pair<int, int> full_frame_resolution,
                                  std::optional<cv::Rect> person_bbox = {},
                                  std::optional<std::string> person_position = {});

  std::shared_ptr<Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
  std::string conf_d_file;
  std::pair<int, int> resolution;
};

}  // namespace vision
