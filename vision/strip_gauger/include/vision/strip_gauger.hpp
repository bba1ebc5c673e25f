#pragma once
// The tape calibration. The real one will measure the floor tape to set the camera projection
// and the distance tables in the calibration overlay; this class calibrates nothing yet: it
// keeps its inputs, logs its resets and reports every step as not done.

#include "vision/conf.hpp"
#include "vision/forms.hpp"

#include <opencv2/core/mat.hpp>
#include <spdlog/logger.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace vision {

struct TapeCalibrationResult {
  bool ok = false;
};

class TapeCalibrationer {
 public:
  // conf_d_file: the calibration overlay it will write; resolution: (width, height) of the
  // images it works on. Resets itself.
  TapeCalibrationer(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger, std::string conf_d_file,
                    std::pair<int, int> resolution = {400, 300});

  // Logs "--------------- TapeCalibrationer:reset ---------------" at info level.
  void reset();

  // No calibration yet: always ok = false.
  TapeCalibrationResult process(const cv::Mat& frame_resized, std::optional<int> tape_cal_mode = {},
                                std::optional<std::int64_t> t_pixel = {}, std::optional<json> t_position = {});

  std::shared_ptr<Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
  std::string conf_d_file;
  std::pair<int, int> resolution;
};

}  // namespace vision
