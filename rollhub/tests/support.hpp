#pragma once
// Test support: a private state record per test under a random System V key.

#include <sys/ipc.h>
#include <sys/shm.h>

#include <random>

#include "rollhub/state.hpp"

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
};

}  // namespace rollhub::test
