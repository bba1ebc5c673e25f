#pragma once
// What the end-to-end runs share: the three programs started in a run folder laid out as
// scripts/run lays it out (rollhub's shipped configuration in init/, the sample vision
// configuration in vision/ on rollhub's FIFOs), their logs, and the heartbeats the simulated
// box received.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "carrum/protocol.hpp"
#include "carrum_sim/client.hpp"
#include "testkit/child.hpp"
#include "testkit/fifo.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kRollhub = CART_BINARY_DIR "/rollhub/program/rollhub";
inline const std::string kSim = CART_BINARY_DIR "/sim/carrum-sim/carrum-sim";
inline const std::string kHost = CART_BINARY_DIR "/vision/loop/host/vision-host";

// A program started in `cwd` with its output in `out`; killed and reaped if still running.
struct Child : testkit::Child {
  Child(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out)
      : testkit::Child(args, {.cwd = cwd, .out = out, .err = out}) {}
  // SIGTERM, then waits; the exit status (-1 when it had to be killed).
  int stop() { return testkit::Child::stop(SIGTERM, 60s); }
};

inline std::string all_logs(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return all;
  for (auto& f : fs::recursive_directory_iterator(folder, ec))
    if (f.is_regular_file() && f.path().extension() == ".log") all += testkit::read_file(f.path());
  return all;
}

inline std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The first `from` after the line `section` opens, replaced (scripts/run's sed range edits).
// A sample that no longer holds either fails the test instead of running unedited.
inline std::string replace_in_section(std::string text, const std::string& section, const std::string& from,
                                      const std::string& to) {
  const auto start = text.find(section);
  const auto at = start == std::string::npos ? start : text.find(from, start);
  EXPECT_NE(at, std::string::npos) << "no " << from << " after " << section;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// rollhub's shipped configuration placed in `dir`/init as scripts/run places it, on the box
// at `device`, no inertial sensor; `settings` edits the shipped settings.json text.
inline void write_rollhub_conf(const fs::path& dir, const std::string& device,
                               std::string (*settings)(std::string) = nullptr) {
  std::string config = testkit::read_file(CART_SOURCE_DIR "/rollhub/files/init/config.json");
  config = replace_all(config, "@DIR@", dir.string());
  config = replace_all(config, "@CARRUM_DEVICE@", device);
  config = replace_all(config, "@IMU_ENABLE@", "false");
  config = replace_all(config, "@IMU_BUS@", "sim");
  testkit::write_file(dir / "init" / "config.json", config);
  std::string s = testkit::read_file(CART_SOURCE_DIR "/rollhub/files/init/settings.json");
  testkit::write_file(dir / "init" / "settings.json", settings ? settings(s) : s);
}

// The sample vision configuration with its FIFOs in rollhub's folder `dir` (same names).
inline std::string sample_vision_conf(const fs::path& dir) {
  return replace_all(testkit::read_file(CART_SOURCE_DIR "/config/vision.json"), "\"/tmp/", "\"" + dir.string() + "/");
}

using testkit::write_until;

// The heartbeats among the frames the box received from index `since` on, oldest first.
inline std::vector<carrum::HeartBeat> heartbeats(const carrumsim::SimProcess& sim, std::size_t since) {
  std::vector<carrum::HeartBeat> out;
  for (auto& f : sim.frames(since)) {
    if (!f.ok || f.cmd() != carrum::kCarrumCmdHeartBeat) continue;
    if (auto hb = carrum::decodeHeartBeat(f.bytes.data(), f.bytes.size())) out.push_back(*hb);
  }
  return out;
}

}  // namespace e2e
