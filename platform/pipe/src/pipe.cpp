#include "platform/pipe/pipe.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace platform {

namespace {

std::string path_of(const nlohmann::ordered_json& entry) {
  if (!entry.is_object() || !entry.contains("file") || !entry.at("file").is_string())
    throw std::invalid_argument("FIFO entry has no \"file\" path");
  std::string p = entry.at("file").get<std::string>();
  if (p.empty()) throw std::invalid_argument("FIFO entry has an empty \"file\" path");
  return p;
}

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

constexpr auto kDropLogEvery = std::chrono::seconds(10);

}  // namespace

Pipe::Pipe(const nlohmann::ordered_json& entry, std::shared_ptr<spdlog::logger> logger, Role role)
    : name(path_of(entry)), role(role), logger_(std::move(logger)) {
  // A reader that has gone must show as a failed write, never end the process.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) fail(errno, name);
    if (::mkfifo(name.c_str(), 0660) == 0) {
      // Exactly 0660 whatever the process's file-creation mask.
      if (::chmod(name.c_str(), 0660) != 0) fail(errno, "chmod " + name);
    } else if (errno != EEXIST) {
      fail(errno, "mkfifo " + name);
    }
    if (::lstat(name.c_str(), &st) != 0) fail(errno, name);
  }
  if (!S_ISFIFO(st.st_mode)) fail(ENOTSUP, name + " is not a FIFO");
  if (role == Role::output) return;
  fd_ = ::open(name.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd_ < 0) fail(errno, name);
  // The path may have been swapped between the look and the open.
  if (::fstat(fd_, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    fail(ENOTSUP, name + " is not a FIFO");
  }
}

bool Pipe::open_output() {
  int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENXIO) return false;  // nobody reads it
    fail(errno, name);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    fail(ENOTSUP, name + " is not a FIFO");
  }
  fd_ = fd;
  return true;
}

bool Pipe::dropped(const char* why) {
  ++dropped_;
  const auto now = std::chrono::steady_clock::now();
  if (logger_ && (dropped_ == 1 || now - last_drop_log_ >= kDropLogEvery)) {
    logger_->warn("{} {}: message dropped ({} so far)", name, why, dropped_);
    last_drop_log_ = now;
  }
  return false;
}

Pipe::~Pipe() {
  std::lock_guard lk(mutex_);
  if (fd_ >= 0) ::close(fd_);
}

Pipe::operator bool() const {
  std::lock_guard lk(mutex_);
  return !closed_;
}

bool Pipe::write(std::string_view text) {
  // Up to PIPE_BUF bytes a FIFO write is all or nothing: one message never mixes with
  // another writer's, and never arrives in pieces.
  if (text.size() > PIPE_BUF) throw std::length_error("FIFO message longer than " + std::to_string(PIPE_BUF) + " bytes");
  std::lock_guard lk(mutex_);
  if (closed_) fail(EBADF, name);
  if (fd_ < 0 && (role != Role::output || !open_output())) return dropped("has no reader");
  for (;;) {
    ssize_t w = ::write(fd_, text.data(), text.size());
    if (w == static_cast<ssize_t>(text.size())) return true;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return dropped("is full");
    if (w < 0 && errno == EPIPE && role == Role::output) {
      // The reader went away; the next write looks for a new one.
      ::close(fd_);
      fd_ = -1;
      return dropped("has no reader");
    }
    if (w < 0) fail(errno, name);
    fail(EIO, name + ": short write");
  }
}

std::string Pipe::read() {
  std::lock_guard lk(mutex_);
  if (closed_ || fd_ < 0) fail(EBADF, name);
  char buf[kReadSize];
  for (;;) {
    ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r >= 0) return std::string(buf, static_cast<std::size_t>(r));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    fail(errno, name);
  }
}

void Pipe::close() {
  std::lock_guard lk(mutex_);
  if (closed_) fail(EBADF, name);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

}  // namespace platform
