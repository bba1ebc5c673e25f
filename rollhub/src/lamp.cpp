/*
 * Holds the lamp's shared handles and ends its worker thread on destruction; stop() may be called
 * repeatedly, because a joined thread is no longer joinable.
 */
#include "rollhub/lamp.hpp"

namespace rollhub {

Lamp::Lamp(std::shared_ptr<ConfigSlot> config, std::shared_ptr<spdlog::logger> logger,
           std::shared_ptr<StateSegment> state, std::shared_ptr<HubFlags> flags)
    : config_(std::move(config)),
      logger_(std::move(logger)),
      state_(std::move(state)),
      flags_(std::move(flags)) {}

Lamp::~Lamp() { stop(); }

void Lamp::gpio_Init() {}

void Lamp::start() {}

void Lamp::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace rollhub
