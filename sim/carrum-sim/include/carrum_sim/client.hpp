#pragma once
// Client side of the simulated Carrum: start `carrum-sim` as a child process in a work
// folder, learn its pseudo-terminal, and script it over its control socket (one JSON object
// per line, one reply line per request). Tests and tools link this; the box's behaviour
// lives in the program itself.

#include <nlohmann/json.hpp>

#include "testkit/child.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace carrumsim {

using json = nlohmann::json;

// One frame the box received, as recorded by the box.
struct Received {
  double t = 0;               // CLOCK_MONOTONIC seconds (same clock as std::chrono::steady_clock)
  std::vector<uint8_t> bytes;
  bool ok = false;            // start byte, length and CRC were right
  uint8_t cmd() const { return bytes.size() > 1 ? bytes[1] : 0; }
};

// Sends one request to a running box whose work folder is `dir`; returns its reply.
// Throws std::runtime_error when the box cannot be reached or reports an error.
json request(const std::filesystem::path& dir, const json& req);

class SimProcess {
 public:
  // Starts `program` (the carrum-sim executable) with --dir `dir` and `extraArgs`, and waits
  // until it has published its device path.
  SimProcess(const std::filesystem::path& program, const std::filesystem::path& dir,
             std::vector<std::string> extraArgs = {});
  ~SimProcess();  // asks it to end, then waits for it (SIGKILL after a grace period)
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& device() const { return device_; }
  const std::filesystem::path& dir() const { return dir_; }
  pid_t pid() const { return child_->pid(); }

  json request(const json& req) const { return carrumsim::request(dir_, req); }
  // Status frame fields (see the program's README for the names).
  // With `now`, one status frame carrying the change also goes out at once.
  void setStatus(const json& fields, bool now = false) const;
  // Switches: status_enabled, answer_version, burn_answer, period_ms, versions.
  void configure(const json& switches) const;
  void sendFlag() const;
  void sendText(const std::string& text) const;
  void sendRaw(const std::vector<uint8_t>& bytes) const;
  // Frames received since index `since` (0 = all kept so far).
  std::vector<Received> frames(std::size_t since = 0) const;
  json burnState() const;

 private:
  std::filesystem::path dir_;
  std::string device_;
  std::optional<testkit::Child> child_;
};

}  // namespace carrumsim
