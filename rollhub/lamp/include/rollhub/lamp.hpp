#pragma once
// The status lamp: three GPIO lines set once a second from the cart's state (white until
// the vision side is ready, red for faults, red blinking for a low battery, a colour per
// mode, the progress of an update), and the steps that finish a successful update.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/gpio/pins.hpp"
#include "rollhub/burn_status.hpp"
#include "rollhub/command_runner.hpp"
#include "rollhub/common.hpp"
#include "rollhub/context.hpp"

namespace rollhub {

// Line states, 1 = on.
struct LampLines {
  int r = 0, g = 0, b = 0;
  bool operator==(const LampLines&) const = default;
};

namespace lamp {
inline constexpr LampLines kWhite{1, 1, 1}, kRed{1, 0, 0}, kGreen{0, 1, 0}, kBlue{0, 0, 1},
    kYellow{1, 1, 0}, kMagenta{1, 0, 1}, kCyan{0, 1, 1}, kDark{0, 0, 0};
}

// Files and script of the finishing steps of an update (the installed release versions
// file is the configuration's `totalVersionJson`).
struct LampPaths {
  std::string resultMarker = "/tmp/firmware_result";
  std::string updateVersions = "/tmp/update/version.json";
  std::string restoreScript = "/home/wendle/rollhub/restore.sh";
};

struct LampOptions {
  // Null: the configuration's led chip and lines through libgpiod, or nothing without them.
  std::shared_ptr<platform::gpio::Pins> pins;
  // Null: programs are spawned from their argument vectors.
  std::shared_ptr<CommandRunner> runner;
  LampPaths paths;
  // Run the restore script through sudo; by default only when not already root.
  std::optional<bool> useSudo;
};

class Lamp {
 public:
  // The configuration is read anew on every pass. The context must hold an attached record.
  explicit Lamp(const HubContext& context, LampOptions options = {});
  ~Lamp();
  Lamp(const Lamp&) = delete;
  Lamp& operator=(const Lamp&) = delete;

  // The firmware update's outcome, known once the Carrum link exists (before start()).
  void setBurnStatus(std::shared_ptr<const BurnStatus> burn) { burn_ = std::move(burn); }

  // Physical numbering, then the R, G and B pins as outputs; the result is not looked at.
  void gpio_Init();
  // Starts the lamp thread "cartLedRGBCtl": a pass, then a 1 s sleep, for ever.
  void start();
  // Stops and joins the lamp thread.
  void stop();

  // One pass: decides the lines, runs the finishing steps when due, writes R, G, B.
  LampLines pass();
  uint16_t settleCounter() const { return settle_; }

 private:
  LampLines blinking(LampLines colour);
  LampLines updatePattern(bool burnSuccess, bool burnFail, const Config::Led& pins,
                          const std::string& releaseVersions);
  void write(const Config::Led& pins, LampLines lines);
  void finishUpdate(const std::string& releaseVersions);

  std::shared_ptr<ConfigSlot> config_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<StateSegment> state_;
  std::shared_ptr<HubFlags> flags_;
  std::shared_ptr<const BurnStatus> burn_;
  std::shared_ptr<platform::gpio::Pins> pins_;
  std::shared_ptr<CommandRunner> runner_;
  LampPaths paths_;
  bool useSudo_;
  uint16_t settle_ = 0;  // milliseconds counted since the last mode change
  std::jthread thread_;
};

}  // namespace rollhub
