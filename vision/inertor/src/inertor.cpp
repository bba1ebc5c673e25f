/*
 * Every life-cycle call logs through the shared logger with the current process id; start and stop
 * each also raise a flag that nothing here lowers.
 */
#include "vision/inertor.hpp"

#include <unistd.h>

#include <utility>

namespace vision {

namespace {
constexpr const char* kName = "Inertor";
}

Inertor::Inertor(std::shared_ptr<Conf> conf_, std::shared_ptr<spdlog::logger> logger_)
    : conf(std::move(conf_)), logger(std::move(logger_)) {
  logger->info("{}[{}] __init__", kName, ::getpid());
}

std::shared_ptr<Inertor> Inertor::start() {
  logger->info("{}[{}] start", kName, ::getpid());
  started_ = true;
  // Without an owning shared_ptr this throws std::bad_weak_ptr, after the flag is already set.
  return shared_from_this();
}

void Inertor::stop() {
  logger->info("{}[{}] stop", kName, ::getpid());
  stopped_ = true;
  logger->info("{}[{}] stop-e", kName, ::getpid());
}

}  // namespace vision
