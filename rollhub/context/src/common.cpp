#include "rollhub/common.hpp"
#include "rollhub/json_text.hpp"

#include "protocol/fifo_messages.hpp"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>

namespace rollhub {

namespace {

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

HubContext HubContext::attach(StateKey key, ConfigPtr config, std::shared_ptr<spdlog::logger> logger) {
  HubContext c;
  c.segment = attachOrReport(key);
  if (config) c.config = std::make_shared<ConfigSlot>(std::move(config));
  if (logger) c.logger = std::move(logger);
  c.key = std::move(key);
  return c;
}

commonClass::commonClass(HubContext context) { rebind(std::move(context)); }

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
  bool fresh = true;
  // A link or another user's file there is never read (nothing of what it reaches may end up
  // in the file written), and is replaced like a broken one. What cannot be replaced (a
  // folder) would be told at each of the start's inserts: told once until it changes.
  static std::string told;
  const auto read = readOwnFile(path, nullptr, "version json");
  const auto notRead = notReadText(
      path, read.outcome == platform::BoundedRead::Outcome::refused ? std::optional<std::string>(read.refusal) : std::nullopt,
      read.error);
  const std::string line = notRead ? "version json " + path + " " + *notRead : std::string();
  if (notRead && line != told) logger->error("{}", line);
  told = line;
  if (read.outcome == platform::BoundedRead::Outcome::failed && read.error == ENOENT) {
    logger->debug("create json {}:{}", key, value);
  } else {
    if (!parseJsonText(doc, read.text) || !doc.IsObject()) {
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
  write_file_atomic(path, std::string(buffer.GetString(), buffer.GetSize()), kPublishedFileMode);
}

bool pause_for(std::stop_token stop, std::chrono::nanoseconds d) {
  // The busiest loops pause 100 times a second: one word per thread, woken by a stop, makes a
  // pause one futex wait with nothing built or allocated around it.
  thread_local std::atomic<uint32_t> woken{0};
  static_assert(sizeof(woken) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);
  std::atomic<uint32_t>* word = &woken;
  word->store(0);
  std::stop_callback wake(stop, [word] {
    word->store(1);
    ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  });
  d = std::clamp<std::chrono::nanoseconds>(d, std::chrono::nanoseconds::zero(), std::chrono::hours(24 * 365));
  const auto since_epoch = (std::chrono::steady_clock::now() + d).time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // steady_clock is CLOCK_MONOTONIC, the clock of an absolute FUTEX_WAIT_BITSET.
  const timespec deadline{static_cast<time_t>(secs.count()), static_cast<long>((since_epoch - secs).count())};
  while (word->load() == 0) {
    // A signal (EINTR) or a wake-up that raced the test (EAGAIN) waits again for the rest.
    const long r = ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_BITSET_PRIVATE, 0u, &deadline,
                             nullptr, FUTEX_BITSET_MATCH_ANY);
    if (r == -1 && errno == ETIMEDOUT) break;
  }
  return !stop.stop_requested();
}

bool wait_readable(std::stop_token stop, int fd) {
  // One eventfd per thread, raised by a stop, waited on beside fd.
  thread_local const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    // Without one, look for a stop every 100 ms.
    pollfd p{fd, POLLIN, 0};
    while (!stop.stop_requested())
      if (::poll(&p, 1, 100) > 0) return !stop.stop_requested();
    return false;
  }
  uint64_t count = 0;
  while (::read(stop_fd, &count, sizeof count) > 0) {
  }
  std::stop_callback wake(stop, [fd = stop_fd] {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
  });
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (!stop.stop_requested()) {
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && fds[0].revents != 0) return !stop.stop_requested();
  }
  return false;
}

void name_thread(const std::string& name) {
  ::prctl(PR_SET_NAME, name.substr(0, 15).c_str(), 0, 0, 0);
}

bool write_file_atomic(const std::string& path, const std::string& text, unsigned mode, spdlog::logger* log,
                       const char* what) {
  namespace fs = std::filesystem;
  bool told = false;
  struct stat found {};
  if (log && ::lstat(path.c_str(), &found) == 0) {
    // A FIFO of its own passes the reading rule; here it is no file to replace silently.
    const auto why = S_ISFIFO(found.st_mode) ? "not a regular file (" + platform::owner_and_mode(found) + ")"
                                             : platform::untrusted_file(found);
    if (why) log->error("{} {} refused: {}", what, path, *why);
    told = why && S_ISDIR(found.st_mode);  // cannot be replaced: that line says it all
  }
  const fs::path target(path);
  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string pattern = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, mode) == 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (ok) ok = ::fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok) ok = ::rename(pattern.c_str(), path.c_str()) == 0;
  const int err = errno;
  if (!ok) ::unlink(pattern.c_str());
  if (!ok && log && !told) log->error("{} {} cannot be written: {}", what, path, std::strerror(err));
  return ok;
}

std::optional<std::string> notReadText(const std::string& path, const std::optional<std::string>& refusal, int error) {
  if (refusal) return "refused: " + *refusal;
  if (error == 0 || error == ENOENT) return std::nullopt;
  struct stat st {};
  if (error == EISDIR && ::lstat(path.c_str(), &st) == 0)
    if (const auto why = platform::untrusted_file(st)) return "refused: " + *why;
  return std::string("cannot be read: ") + std::strerror(error);
}

platform::BoundedRead readOwnFile(const std::string& path, spdlog::logger* log, const char* what) {
  auto read = platform::read_bounded(path, platform::kWholeFile);
  if (log && read.outcome != platform::BoundedRead::Outcome::read)
    if (const auto text = notReadText(path, read.outcome == platform::BoundedRead::Outcome::refused
                                                ? std::optional<std::string>(read.refusal)
                                                : std::nullopt,
                                      read.error))
      log->error("{} {} {}", what, path, *text);
  return read;
}

std::string local_time_text(const char* format) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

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
