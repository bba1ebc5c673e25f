#pragma once
// The status lamp: three GPIO lines set once a second from the cart's state. This holds the
// interface the main class uses; the lamp's patterns are built in lamp.cpp.

#include <memory>
#include <thread>

#include "rollhub/carrum.hpp"
#include "rollhub/common.hpp"
#include "rollhub/hub_flags.hpp"

namespace rollhub {

class Lamp {
 public:
  // `config` is the main class's configuration (read anew on every pass).
  Lamp(std::shared_ptr<ConfigSlot> config, std::shared_ptr<spdlog::logger> logger,
       std::shared_ptr<StateSegment> state, std::shared_ptr<HubFlags> flags);
  ~Lamp();

  // The firmware update's outcome, known once the Carrum link exists (before start()).
  void setBurnStatus(std::shared_ptr<const BurnStatus> burn) { burn_ = std::move(burn); }

  // Sets the three pins up as outputs.
  void gpio_Init();
  // Starts the lamp thread "cartLedRGBCtl".
  void start();
  // Stops and joins the lamp thread.
  void stop();

 private:
  std::shared_ptr<ConfigSlot> config_;
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<StateSegment> state_;
  std::shared_ptr<HubFlags> flags_;
  std::shared_ptr<const BurnStatus> burn_;
  std::jthread thread_;
};

}  // namespace rollhub
