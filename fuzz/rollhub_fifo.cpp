// rollhub's four FIFO readers, one read each: the input's first byte picks the reader
// (command, person, line, fault), the rest is the bytes read. The handlers write into a
// private state record; the hooks to other threads do nothing.
#include <sys/shm.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>

#include "fuzz_support.hpp"
#include "rollhub/fifo.hpp"

using namespace rollhub;

namespace {

std::shared_ptr<StateSegment> privateRecord() {
  std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> dist(0x10000000, 0x7ffffff0);
  for (int i = 0; i < 100; ++i) {
    StateKey key;
    key.fixed = dist(rng);
    if (::shmget(*key.fixed, 0, 0) >= 0) continue;  // somebody's
    if (auto seg = StateSegment::create(key)) {
      // Removed now, kept while attached: a crashed run leaves no segment behind.
      ::shmctl(seg->shmid(), IPC_RMID, nullptr);
      return seg;
    }
  }
  std::abort();
}

FifoSide& side() {
  static const HubContext context = [] {
    HubContext c;
    c.segment = privateRecord();
    c.logger = fuzz::quiet_logger("fifo");
    c.beeps->attach([](uint8_t, uint8_t) {});
    return c;
  }();
  static FifoSide s(context, FifoHooks{[](uint8_t) {}, [] {}, [] {}, [](float) {}});
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: side().handleCommand(bytes); break;
    case 1: side().handlePerson(bytes); break;
    case 2: side().handleLine(bytes); break;
    default: side().handleFault(bytes); break;
  }
  return 0;
}
