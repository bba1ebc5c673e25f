#pragma once
// The Carrum (motor box) link and its firmware update. This holds the interface the rest of
// rollhub calls; the serial link itself is built in carrum.cpp.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "rollhub/common.hpp"

namespace rollhub {

// The outcome of a firmware burn, read by the lamp.
struct BurnStatus {
  std::atomic<bool> burnSuccess{false};
  std::atomic<bool> burnFail{false};
};

class updateCarrum_Thread : public commonClass {
 public:
  updateCarrum_Thread(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key);

  std::shared_ptr<const BurnStatus> burnStatus() const { return status_; }

 protected:
  std::shared_ptr<BurnStatus> status_ = std::make_shared<BurnStatus>();
};

class baseInfo_Thread : public commonClass {
 public:
  baseInfo_Thread(ConfigPtr config, std::shared_ptr<spdlog::logger> logger,
                  std::string programDir, std::string startTimestamp, uint64_t runCount,
                  StateKey key);
  ~baseInfo_Thread();

  void setConfig(ConfigPtr config);
  // Queue a beep frame / a command frame without payload for the send loop.
  void sendBeepSoundCmd(uint8_t a, uint8_t b);
  void sendNoParmCmd(uint8_t cmd);
  // Entry of the firmware update.
  void readyToBurnCarrum();

  std::shared_ptr<const BurnStatus> burnStatus() const { return updater_->burnStatus(); }

 private:
  std::string programDir_;
  std::string startTimestamp_;
  uint64_t runCount_;
  std::unique_ptr<updateCarrum_Thread> updater_;
};

}  // namespace rollhub
