/*
 * Stores its inputs and logs a line at each reset, while process ignores its arguments and returns
 * a default result.
 */
#include "vision/figure_gauger.hpp"

namespace vision {

PersonCalibrationer::PersonCalibrationer(std::shared_ptr<Conf> conf_, std::shared_ptr<spdlog::logger> logger_,
                                         std::string conf_d_file_, std::pair<int, int> resolution_)
    : conf(std::move(conf_)),
      logger(std::move(logger_)),
      conf_d_file(std::move(conf_d_file_)),
      resolution(resolution_) {
  // Runs after the member initialisers, since reset logs through the member logger.
  reset();
}

void PersonCalibrationer::reset() {
  logger->info("--------------- {}:reset ---------------", "PersonCalibrationer");
}

PersonCalibrationResult PersonCalibrationer::process(const cv::Mat&, std::pair<int, int>, std::pair<int, int>,
                                                     std::optional<cv::Rect>, std::optional<std::string>) {
  return {};
}

}  // namespace vision
