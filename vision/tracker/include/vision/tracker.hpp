#pragma once
// The person tracker. The real tracker will follow people across frames with its histories and
// feature extractor; this class has no tracking yet and only logs its resets.

#include "vision/conf.hpp"

#include <spdlog/logger.h>

#include <memory>

namespace vision {

class Tracker {
 public:
  // Resets itself. Starts no thread and no process.
  Tracker(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger);

  // Logs "--------------- Tracker:reset ---------------" at info level.
  void reset();

  std::shared_ptr<Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
};

}  // namespace vision
