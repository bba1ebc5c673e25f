#pragma once
// The common base of the thread classes over the context every class is handed, and the small
// helpers every thread uses: stoppable sleeps, thread names, safe file writes.

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/bounded_file.hpp"
#include "rollhub/config.hpp"
#include "rollhub/context.hpp"
#include "rollhub/state.hpp"

namespace rollhub {

inline constexpr const char* kRollhubVersion = "[1.2.0.2]";

// The nine version texts of a class.
struct Version {
  std::string releaseVersion;
  std::string spareVersion1;
  std::string visionVersion;
  std::string wavelinkVersion;
  std::string spareVersion2;
  std::string iapVersion;
  std::string carrumVersion;
  std::string cc2530Version;
  std::string handsetVersion;
};

// The common base of the thread classes: a thin view of the context that keeps the names
// the classes use (state, logger, version) and the class's own version texts.
class commonClass {
 public:
  explicit commonClass(HubContext context);
  ~commonClass() = default;
  commonClass(const commonClass&) = delete;
  commonClass& operator=(const commonClass&) = delete;

  bool attached() const { return state != nullptr; }
  CommonInfo* stateRecord() const { return state; }
  StateTexts* stateTexts() const { return segment_ ? &segment_->texts() : nullptr; }
  const StateKey& stateKey() const { return shmKey; }
  const HubContext& context() const { return context_; }

  // One consistent snapshot of the configuration.
  ConfigPtr config() const { return config_->get(); }
  // The slot itself, for helpers that read the configuration as it changes.
  std::shared_ptr<ConfigSlot> configSlot() const { return config_; }

  // Enters key: value into the version JSON at path (creating or repairing the file).
  void insertVersionJson(const std::string& path, const std::string& key,
                         const std::string& value);

 protected:
  // Publishes a configuration to every class of the context.
  void storeConfig(ConfigPtr config) { config_->set(std::move(config)); }
  // The main class completes its context during start-up (run logger, created record).
  void rebind(HubContext context);

  HubContext context_;
  std::shared_ptr<StateSegment> segment_;
  CommonInfo* state = nullptr;
  std::shared_ptr<ConfigSlot> config_;
  Version version;
  std::shared_ptr<spdlog::logger> logger;
  StateKey shmKey;
};

// Sleeps for d unless a stop is requested first; true when the whole time passed. Signals do
// not cut it short.
bool pause_for(std::stop_token stop, std::chrono::nanoseconds d);

// Waits until fd is readable (or reports an error or hang-up) unless a stop is requested
// first; true when fd is ready. Signals do not cut it short.
bool wait_readable(std::stop_token stop, int fd);

// Names the calling thread (the kernel keeps the first 15 characters).
void name_thread(const std::string& name);

// The mode of a file rollhub writes for itself (run count, bias file, logs), and of one it
// writes for a reader outside it (version JSON, cart-model file, release versions, heartbeat
// segment): that reader is granted through the group, nobody else reads it.
inline constexpr unsigned kOwnFileMode = 0600;
inline constexpr unsigned kPublishedFileMode = 0640;

// Writes text to path through a temporary file beside it, fsync and rename, so a reader
// never meets a half-written file and a link at the path is replaced, never followed. The
// file gets exactly `mode`, whatever the creation mask. False on failure. With `log`, for a
// file rollhub writes without reading it first: what it replaces that is no regular file of
// its own is told, "<what> <path> refused: a link, never followed (...)", as is a write that
// fails, "<what> <path> cannot be written: <why>" (one line for a folder there).
bool write_file_atomic(const std::string& path, const std::string& text, unsigned mode = kOwnFileMode,
                       spdlog::logger* log = nullptr, const char* what = nullptr);

// What is told of a file rollhub reads that was not read: "refused: <why>" for one that is
// not its to use (platform::OwnFile: a link, another user's file, one every user can write,
// a folder), "cannot be read: <error>" when reading it failed; nothing when it was read or
// nothing is there.
std::optional<std::string> notReadText(const std::string& path, const std::optional<std::string>& refusal, int error);

// A file rollhub reads whole (platform::read_bounded, no bound): a link, another user's file
// or one every user can write is refused (platform::OwnFile); that, a folder there or a
// failed read is logged through `log`, when given, at error level: "<what> <path> refused:
// <why>", "<what> <path> cannot be read: <error>".
platform::BoundedRead readOwnFile(const std::string& path, spdlog::logger* log, const char* what);

// A decimal number from the token's start (leading white space and a sign allowed; parsing
// stops at the first other character; nothing parsed gives 0).
long parse_long(const std::string& token);

// Local time as text with strftime's format.
std::string local_time_text(const char* format);

// Logs at most once per period; counts what it held back.
class RateLimit {
 public:
  explicit RateLimit(std::chrono::milliseconds period) : period_(period) {}
  // True when a log line may go out now; `dropped` then holds the count held back since.
  bool allow(unsigned& dropped);

 private:
  std::mutex mutex_;
  std::chrono::milliseconds period_;
  std::chrono::steady_clock::time_point last_{};
  bool any_ = false;
  unsigned held_ = 0;
};

}  // namespace rollhub
