/*
 * Common ground for the program's classes: attaching to the shared state record, handing its
 * context to commonClass, and small helpers for files, time, threads and log limits. A context is
 * built by attach() and spread over a class's members by rebind(), which fills in a missing config
 * slot or logger. insertVersionJson() builds on read_text_file() and write_file_atomic(), so a
 * reader sees either the old or the new version file, never half of one.
 */
#include "rollhub/common.hpp"
#include "rollhub/json_text.hpp"

#include "protocol/fifo_messages.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace rollhub {

namespace {

// Returns null after printing which step failed; callers have to cope with a missing record.
std::shared_ptr<StateSegment> attachOrReport(const StateKey& key) {
  StateSegment::Error error = StateSegment::Error::None;
  auto segment = StateSegment::attach(key, &error);
  if (!segment) {
    std::cout << (error == StateSegment::Error::Shmat ? "shmat failed" : "shmget failed")
              << std::endl;
  }
  return segment;
}

// Every caller of insertVersionJson reads, changes and rewrites the whole file: one at a time.
std::mutex g_versionMutex;

}  // namespace

// A null config or logger leaves the context's default in place. key is moved last because the
// attach call still reads it.
HubContext HubContext::attach(StateKey key, ConfigPtr config, std::shared_ptr<spdlog::logger> logger) {
  HubContext c;
  c.segment = attachOrReport(key);
  if (config) c.config = std::make_shared<ConfigSlot>(std::move(config));
  if (logger) c.logger = std::move(logger);
  c.key = std::move(key);
  return c;
}

commonClass::commonClass(HubContext context) { rebind(std::move(context)); }

// The members mirror context_ and must change together with it. state is null when no segment is
// attached, so it needs a check before use.
void commonClass::rebind(HubContext context) {
  context_ = std::move(context);
  if (!context_.config) context_.config = std::make_shared<ConfigSlot>();
  if (!context_.logger) context_.logger = spdlog::default_logger();
  segment_ = context_.segment;
  state = segment_ ? segment_->info() : nullptr;
  config_ = context_.config;
  logger = context_.logger;
  shmKey = context_.key;
}

void commonClass::insertVersionJson(const std::string& path, const std::string& key,
                                    const std::string& value) {
  std::lock_guard lock(g_versionMutex);
  logger->debug("open version json:{}", path);

  rapidjson::Document doc;
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link counts as existing; its unreadable
  // content then leads to a reset.
  const bool exists = std::filesystem::exists(std::filesystem::symlink_status(path, ec));
  bool fresh = true;
  if (!exists) {
    logger->debug("create json {}:{}", key, value);
  } else {
    const std::string text = read_text_file(path);
    if (!parseJsonText(doc, text) || !doc.IsObject()) {
      // Valid JSON that is not an object cannot take a member either: start anew.
      logger->debug("reset json {}:{}", key, value);
    } else {
      fresh = false;
    }
  }
  if (fresh) doc.SetObject();
  auto& alloc = doc.GetAllocator();
  if (!fresh) {
    auto it = doc.FindMember(rapidjson::StringRef(key.c_str(), key.size()));
    if (it != doc.MemberEnd()) {
      // Replaced whatever its kind, so the file never holds the key twice.
      it->value.SetString(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), alloc);
      logger->debug("modify version {}:{}", key, value);
    } else {
      // Key and value are copied into the document's allocator, while the lookup above only
      // borrows the key's characters.
      doc.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), alloc),
                    rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), alloc),
                    alloc);
      logger->debug("insert version {}:{}", key, value);
    }
  } else {
    doc.AddMember(rapidjson::Value(key.c_str(), static_cast<rapidjson::SizeType>(key.size()), alloc),
                  rapidjson::Value(value.c_str(), static_cast<rapidjson::SizeType>(value.size()), alloc),
                  alloc);
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  doc.Accept(writer);
  write_file_atomic(path, std::string(buffer.GetString(), buffer.GetSize()));
}

// The predicate is always false, so only the timeout or a stop request ends the wait. A stop cuts
// it short and gives false; true means that the caller may go on.
bool pause_for(std::stop_token stop, std::chrono::nanoseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Linux allows 16 bytes for a thread name with its terminator, so 15 are kept.
void name_thread(const std::string& name) {
  ::prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
}

// Writes a temporary file and renames it over the target. On failure the temporary file is removed
// and false returned, with the old target still in place.
bool write_file_atomic(const std::string& path, const std::string& text, unsigned mode) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // The temporary file sits in the target's directory because rename cannot cross file systems.
  // mkstemp writes the real name into pattern, which the later calls use.
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  // write may take only part of the text, so the loop continues from done; an interrupted call is
  // repeated.
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(pattern.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(pattern.c_str());
  return ok;
}

// Gives an empty string both for an empty file and for one that cannot be opened.
std::string read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string local_time_text(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  // A result that does not fit in 32 bytes with its terminator makes strftime return 0, which
  // gives an empty string.
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// The first call passes, then at most one per period. dropped is written only when true is
// returned: after four refusals the next allowed call reports 4 and the count restarts.
bool RateLimit::allow(unsigned& dropped) {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  if (!any_ || now - last_ >= period_) {
    any_ = true;
    last_ = now;
    dropped = held_;
    held_ = 0;
    return true;
  }
  ++held_;
  return false;
}

long parse_long(const std::string& token) { return protocol::parse_number(token); }

}  // namespace rollhub
