#pragma once
// Test support: a private state record per test under a random System V key, and the fixture
// bases the suites start from (a private folder, the record, a captured "rollhub" logger).

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <random>

#include "rollhub/config.hpp"
#include "rollhub/context.hpp"
#include "rollhub/state.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"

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

// What most fixtures start from: a private folder (named after `folder`), a fresh state record
// and the "rollhub" logger with a sink that keeps its lines.
struct RecordFixture : ::testing::Test {
  explicit RecordFixture(const std::string& folder = "rollhub") : dir(folder) {}
  testkit::TempDir dir;
  Record record;
  std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<testkit::CaptureSink>> log =
      testkit::capture_logger("rollhub");
};

// A fixture whose parts run on a hub context: the configuration in a slot (its FIFOs in the
// folder), the hub flags and a manual clock.
struct ContextFixture : RecordFixture {
  using RecordFixture::RecordFixture;
  std::shared_ptr<HubFlags> flags = std::make_shared<HubFlags>();
  std::shared_ptr<ConfigSlot> config;
  platform::ManualClock clock;

  // The record's context on `c` with its FIFO paths moved into the folder; `config` holds it.
  HubContext hub_context(Config c) {
    fifosIn(c, dir.path());
    config = std::make_shared<ConfigSlot>(std::make_shared<const Config>(c));
    HubContext context = record.context(nullptr, log.first);
    context.config = config;
    context.flags = flags;
    context.clock = &clock;
    return context;
  }
  // What the folder's FIFO `name` holds now (non-blocking, from our own read end).
  std::string drain(const std::string& name) const {
    const int fd = ::open((dir / name).c_str(), O_RDONLY | O_NONBLOCK);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
  }
};

}  // namespace rollhub::test
