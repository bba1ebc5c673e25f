#pragma once
// rollhub's own inertial-sensor thread. This holds the interface the rest of rollhub calls.

#include <cstdint>
#include <functional>
#include <memory>

#include "rollhub/common.hpp"

namespace rollhub {

class IMU_Thread : public commonClass {
 public:
  IMU_Thread(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key);
  ~IMU_Thread();

  void setConfig(ConfigPtr config);
  // Heading and case pitch references (degrees).
  void setYaw(float angle);
  void setPitch(float angle);
  // Starts a bias calibration unless one runs.
  void imuRequestCaliBias();
  // Where the calibration's beeps go (the Carrum link's beep command); set once the link
  // exists, which is built after this class.
  void setBeeper(std::function<void(uint8_t, uint8_t)> beeper);

 private:
  std::function<void(uint8_t, uint8_t)> beeper_;
};

}  // namespace rollhub
