#pragma once
// Provisional: the state-record fields the inertial thread uses, until the core's record lands.
#include <atomic>
#include <cstdint>

namespace rollhub {
struct CommonInfo {
  std::atomic<int32_t> cartType{0};
  std::atomic<bool> IMU_log{false};
  std::atomic<uint16_t> driveFlags{0};
  std::atomic<uint8_t> stateFlags{0};
  std::atomic<uint16_t> ownFault{0};
  std::atomic<double> yawSum{0};
  std::atomic<double> azimuthAngle{0};
  std::atomic<int16_t> pitch{0}, roll{0}, yaw{0}, casePitch{0};
  std::atomic<float> accNorm{0}, gyroNorm{0};
};
}  // namespace rollhub
