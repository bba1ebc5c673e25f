#pragma once
// A private rollhub state record for the harnesses that write one: a System V key nobody
// uses, picked at random, and the segment marked for removal at once (kept while attached),
// so a crashed run leaves no segment behind.

#include <sys/shm.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "rollhub/state.hpp"

namespace fuzz {

inline std::shared_ptr<rollhub::StateSegment> private_record() {
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(0x10000000, 0x7ffffff0);
  for (int i = 0; i < 100; ++i) {
    rollhub::StateKey key;
    key.fixed = dist(rng);
    if (::shmget(*key.fixed, 0, 0) >= 0) continue;  // somebody's
    if (auto seg = rollhub::StateSegment::create(key)) {
      ::shmctl(seg->shmid(), IPC_RMID, nullptr);
      return seg;
    }
  }
  std::abort();
}

}  // namespace fuzz
