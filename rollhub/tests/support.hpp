#pragma once
// Test support: a private state record per test under a random System V key.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <filesystem>
#include <ostream>
#include <random>

#include "rollhub/config.hpp"
#include "rollhub/context.hpp"
#include "rollhub/state.hpp"

namespace rollhub {
// Cart states print as their numbers in test messages.
inline std::ostream& operator<<(std::ostream& out, CartState s) { return out << toNumber(s); }
}  // namespace rollhub

namespace rollhub::test {

inline StateKey unique_key() {
  static std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(0x10000000, 0x7ffffff0);
  for (;;) {
    const key_t key = dist(rng);
    if (::shmget(key, 0, 0) < 0) {  // nobody uses it
      StateKey k;
      k.fixed = key;
      return k;
    }
  }
}

// A freshly created record that lives as long as the fixture.
struct Record {
  StateKey key = unique_key();
  std::shared_ptr<StateSegment> segment = StateSegment::create(key);
  CommonInfo& info() const { return *segment->info(); }
  // A context around this record; the rest as a fresh start has it unless given.
  HubContext context(ConfigPtr config = nullptr, std::shared_ptr<spdlog::logger> logger = nullptr) const {
    HubContext c;
    c.segment = segment;
    c.key = key;
    if (config) c.config = std::make_shared<ConfigSlot>(std::move(config));
    if (logger) c.logger = std::move(logger);
    return c;
  }
};

// Points the six FIFO paths of a configuration into a test's own folder.
inline void fifosIn(Config& c, const std::filesystem::path& dir) {
  c.path.rollhubInputPipe = (dir / "in").string();
  c.path.visionPersonPipe = (dir / "person").string();
  c.path.visionLinePipe = (dir / "line").string();
  c.path.visionErrorPipe = (dir / "fault").string();
  c.path.rollhubVisionInfo = (dir / "cart_status").string();
  c.path.visionInputPipe = (dir / "vision_mode").string();
}

}  // namespace rollhub::test
