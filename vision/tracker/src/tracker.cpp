#include "vision/tracker.hpp"

#include <utility>

namespace vision {

Tracker::Tracker(std::shared_ptr<Conf> conf_, std::shared_ptr<spdlog::logger> logger_)
    : conf(std::move(conf_)), logger(std::move(logger_)) {
  reset();
}

void Tracker::reset() { logger->info("--------------- {}:reset ---------------", "Tracker"); }

}  // namespace vision
