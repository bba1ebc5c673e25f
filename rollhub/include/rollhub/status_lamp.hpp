#pragma once
// The status lamp: three GPIO lines set once a second from the cart's state (white until
// the vision side is ready, red for faults, red blinking for a low battery, a colour per
// mode, the progress of an update), and the steps that finish a successful update.

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/gpio/pins.hpp"
#include "rollhub/command_runner.hpp"

namespace rollhub {

// Flags of the main class that the lamp reads and writes; they live with their owner.
struct LampFlags {
  std::atomic<bool>* visionReady;
  std::atomic<bool>* settled;
  std::atomic<bool>* blink;
  std::atomic<bool>* carrumUpdate;
  std::atomic<bool>* newUpdate;
  std::atomic<bool>* restoreUpdate;
  std::atomic<bool>* updateSuccess;
  std::atomic<bool>* updateFail;
};

// What one pass reads of the state record and of the firmware-update object.
struct LampInputs {
  int32_t cartState = 0;
  uint16_t ownFault = 0;
  uint16_t visionFault = 0;
  uint32_t carrumStatus = 0;
  bool burnSuccess = false;
  bool burnFail = false;
};

// Physical header pins of the red, green and blue lines.
struct LampPins {
  int r = 31;
  int g = 37;
  int b = 36;
};

// Line states, 1 = on.
struct LampLines {
  int r = 0, g = 0, b = 0;
  bool operator==(const LampLines&) const = default;
};

namespace lamp {
inline constexpr LampLines kWhite{1, 1, 1}, kRed{1, 0, 0}, kGreen{0, 1, 0}, kBlue{0, 0, 1},
    kYellow{1, 1, 0}, kMagenta{1, 0, 1}, kCyan{0, 1, 1}, kDark{0, 0, 0};
}

// Files and script of the finishing steps of an update.
struct LampPaths {
  std::string resultMarker = "/tmp/firmware_result";
  std::string updateVersions = "/tmp/update/version.json";
  std::string releaseVersions = "/home/wendle/versions.json";
  std::string restoreScript = "/home/wendle/rollhub/restore.sh";
};

class StatusLamp {
 public:
  // `use_sudo`: run the restore script through sudo (not needed when already root).
  StatusLamp(LampFlags flags, std::shared_ptr<platform::gpio::Pins> pins,
             std::shared_ptr<CommandRunner> runner, std::shared_ptr<spdlog::logger> logger,
             LampPaths paths, bool use_sudo);
  ~StatusLamp();
  StatusLamp(const StatusLamp&) = delete;
  StatusLamp& operator=(const StatusLamp&) = delete;

  // Physical numbering, then the three pins as outputs (R, G, B); the result is not looked at.
  void gpio_Init(const LampPins& pins);

  // One pass: decides the lines, runs the finishing steps when due, writes R, G, B.
  LampLines pass(const LampInputs& in, const LampPins& pins);

  // Starts the lamp thread "cartLedRGBCtl": a pass, then a 1 s sleep, until stopped.
  void start(std::function<LampInputs()> inputs, std::function<LampPins()> pins);
  void stop();

  uint16_t settleCounter() const { return settle_; }

 private:
  LampLines blinking(LampLines colour);
  LampLines updatePattern(const LampInputs& in, const LampPins& pins);
  void write(const LampPins& pins, LampLines lines);
  void finishUpdate();

  LampFlags flags_;
  std::shared_ptr<platform::gpio::Pins> pins_;
  std::shared_ptr<CommandRunner> runner_;
  std::shared_ptr<spdlog::logger> logger_;
  LampPaths paths_;
  bool use_sudo_;
  uint16_t settle_ = 0;
  std::jthread thread_;
};

}  // namespace rollhub
