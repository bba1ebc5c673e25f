#pragma once
// What every rollhub class is handed: the state record (with its texts), the published
// configuration, the main class's flags, the run logger, the clock and the beep relay.
// The main class builds one context at start-up and hands the same one to every class, so
// all threads meet the same record, the same configuration slot and the same flags; tests
// build one around a private record.

#include <spdlog/spdlog.h>

#include <memory>

#include "platform/clock.hpp"
#include "rollhub/beep_relay.hpp"
#include "rollhub/config.hpp"
#include "rollhub/hub_flags.hpp"
#include "rollhub/state.hpp"

namespace rollhub {

struct HubContext {
  // Null when the record could not be attached: a class then starts no thread.
  std::shared_ptr<StateSegment> segment;
  std::shared_ptr<ConfigSlot> config = std::make_shared<ConfigSlot>();
  std::shared_ptr<HubFlags> flags = std::make_shared<HubFlags>();
  std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  platform::Clock* clock = &platform::SystemClock::instance();
  // Beeps of any thread reach the Carrum link's beep command once the link is attached.
  std::shared_ptr<BeepRelay> beeps = std::make_shared<BeepRelay>();
  StateKey key;  // the record's key, for the error lines of a failed attachment

  // Attaches the record that the main class created under `key`; prints "shmget failed" or
  // "shmat failed" on standard output when that fails and leaves `segment` null.
  static HubContext attach(StateKey key, ConfigPtr config = nullptr,
                           std::shared_ptr<spdlog::logger> logger = nullptr);

  bool attached() const { return segment != nullptr; }
  CommonInfo& state() const { return *segment->info(); }
  StateTexts& texts() const { return segment->texts(); }
};

}  // namespace rollhub
