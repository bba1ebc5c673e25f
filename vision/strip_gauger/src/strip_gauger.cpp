/*
 * Keeps the calibrator's settings as handed in, logs a line at each reset, and answers every pass
 * with a default-constructed result, whatever the frame or request.
 */
#include "vision/strip_gauger.hpp"

namespace vision {

TapeCalibrationer::TapeCalibrationer(std::shared_ptr<Conf> conf_, std::shared_ptr<spdlog::logger> logger_,
                                     std::string conf_d_file_, std::pair<int, int> resolution_)
    : conf(std::move(conf_)),
      logger(std::move(logger_)),
      conf_d_file(std::move(conf_d_file_)),
      resolution(resolution_) {
  // Logs through the member, so the logger must be non-null by now.
  reset();
}

void TapeCalibrationer::reset() { logger->info("--------------- {}:reset ---------------", "TapeCalibrationer"); }

TapeCalibrationResult TapeCalibrationer::process(const cv::Mat&, std::optional<int>, std::optional<std::int64_t>,
                                                 std::optional<json>) {
  return {};
}

}  // namespace vision
