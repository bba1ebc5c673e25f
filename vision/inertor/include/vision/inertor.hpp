#pragma once
// The inertial front end. No inertial worker yet: the real one will read the cart's inertial
// sensor in a worker process; this class only logs its life cycle.

#include "vision/conf.hpp"

#include <spdlog/logger.h>

#include <atomic>
#include <memory>

namespace vision {

class Inertor : public std::enable_shared_from_this<Inertor> {
 public:
  // Logs "{}[{}] __init__" (class name, process id). Starts nothing.
  Inertor(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger);

  // Logs "{}[{}] start" and returns the front end itself (it must be owned by a shared_ptr).
  std::shared_ptr<Inertor> start();
  // Logs "{}[{}] stop" and "{}[{}] stop-e"; a second stop logs them again and does no harm.
  void stop();

  bool started() const { return started_.load(); }
  bool stopped() const { return stopped_.load(); }

  std::shared_ptr<Conf> conf;
  std::shared_ptr<spdlog::logger> logger;

 private:
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace vision
