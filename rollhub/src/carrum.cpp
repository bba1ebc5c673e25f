/*
 * Sets up the two carrum classes on the shared base class, which holds config, logger and state
 * key. A baseInfo_Thread also creates and owns an updateCarrum_Thread.
 */
#include "rollhub/carrum.hpp"

namespace rollhub {

updateCarrum_Thread::updateCarrum_Thread(ConfigPtr config, std::shared_ptr<spdlog::logger> logger,
                                         StateKey key)
    : commonClass(std::move(config), std::move(logger), std::move(key)) {}

// config, logger and key are copied into the base, not moved, because the updater built last still
// needs them.
baseInfo_Thread::baseInfo_Thread(ConfigPtr config, std::shared_ptr<spdlog::logger> logger,
                                 std::string programDir, std::string startTimestamp,
                                 uint64_t runCount, StateKey key)
    : commonClass(config, logger, key),
      programDir_(std::move(programDir)),
      startTimestamp_(std::move(startTimestamp)),
      runCount_(runCount),
      updater_(std::make_unique<updateCarrum_Thread>(config, logger, key)) {}

baseInfo_Thread::~baseInfo_Thread() = default;

void baseInfo_Thread::setConfig(ConfigPtr config) {
  logger->debug("set baseInfo_Thread config");
  storeConfig(std::move(config));
}

void baseInfo_Thread::sendBeepSoundCmd(uint8_t, uint8_t) {}
void baseInfo_Thread::sendNoParmCmd(uint8_t) {}
void baseInfo_Thread::readyToBurnCarrum() {}

}  // namespace rollhub
