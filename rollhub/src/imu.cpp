/*
 * Publishes yaw and case pitch to the shared state record as whole numbers, and keeps the
 * configuration and beeper callback.
 */
#include "rollhub/imu.hpp"

namespace rollhub {

IMU_Thread::IMU_Thread(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key)
    : commonClass(std::move(config), std::move(logger), std::move(key)) {}

IMU_Thread::~IMU_Thread() = default;

void IMU_Thread::setConfig(ConfigPtr config) {
  logger->debug("set IMU_Thread config");
  storeConfig(std::move(config));
}

// The cast drops the fraction towards zero (-12.9 becomes -12), and angle must fit int16_t.
// Without a state record it is ignored.
void IMU_Thread::setYaw(float angle) {
  if (state) state->yaw.store(static_cast<int16_t>(angle));
}

void IMU_Thread::setPitch(float angle) {
  if (state) state->casePitch.store(static_cast<int16_t>(angle));
}

void IMU_Thread::imuRequestCaliBias() {}

void IMU_Thread::setBeeper(std::function<void(uint8_t, uint8_t)> beeper) {
  beeper_ = std::move(beeper);
}

}  // namespace rollhub
