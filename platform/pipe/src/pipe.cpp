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
constexpr mode_t kFifoMode = 0660;

// Sets exactly kFifoMode on the FIFO just made at `path`, whatever the process's
// file-creation mask. Through a descriptor of the FIFO itself, so a link put there meanwhile
// is never followed. Returns 0 or the errno value.
int set_fifo_mode(const std::string& path) {
  // A non-blocking read-only open of a FIFO returns at once, writer or not.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISFIFO(st.st_mode)) {
    err = ENOTSUP;
  } else if (::fchmod(fd, kFifoMode) != 0) {
    err = errno;
  }
  ::close(fd);
  return err;
}

// Opens the FIFO at `path` without blocking and without following a link, and checks that a
// FIFO was opened (the path may be swapped between a look and the open). -1 with errno set
// (ENOTSUP when something else was opened).
int open_fifo(const std::string& path, int access, struct stat& st) {
  const int fd = ::open(path.c_str(), access | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    errno = ENOTSUP;
    return -1;
  }
  return fd;
}

}  // namespace

Pipe::MakeResult Pipe::make_fifo(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return {Made::lookup_failed, errno};
    if (::mkfifo(path.c_str(), kFifoMode) == 0) {
      const int err = set_fifo_mode(path);
      return {err == 0 ? Made::created : Made::create_failed, err};
    }
    if (errno != EEXIST) return {Made::create_failed, errno};
    // Someone made it meanwhile: judged like anything found there.
    if (::lstat(path.c_str(), &st) != 0) return {Made::lookup_failed, errno};
  }
  if (!S_ISFIFO(st.st_mode)) return {Made::not_a_fifo, ENOTSUP};
  return {Made::existing, 0};
}

Pipe::Pipe(const nlohmann::ordered_json& entry, std::shared_ptr<spdlog::logger> logger, Role role)
    : Pipe(path_of(entry), std::move(logger), role) {}

Pipe::Pipe(std::string path, std::shared_ptr<spdlog::logger> logger, Role role)
    : name(std::move(path)), role(role), logger_(std::move(logger)) {
  if (name.empty()) throw std::invalid_argument("empty FIFO path");
  // A reader that has gone must show as a failed write, never end the process.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  const MakeResult made = make_fifo(name);
  switch (made.outcome) {
    case Made::existing:
    case Made::created:
      break;
    case Made::not_a_fifo:
      fail(made.error, name + " is not a FIFO");
    case Made::lookup_failed:
      fail(made.error, name);
    case Made::create_failed:
      fail(made.error, "mkfifo " + name);
  }
  if (role == Role::output) return;
  struct stat st {};
  const int fd = open_fifo(name, O_RDWR, st);
  if (fd < 0) {
    const int err = errno;
    fail(err, err == ENOTSUP ? name + " is not a FIFO" : name);
  }
  hold(fd, st.st_dev, st.st_ino);
}

void Pipe::hold(int fd, std::uint64_t dev, std::uint64_t ino) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  dev_ = dev;
  ino_ = ino;
}

bool Pipe::open_output() {
  // Made again when it is gone, as at construction: the reader that comes finds it there.
  const MakeResult made = make_fifo(name);
  if (made.outcome == Made::not_a_fifo) fail(made.error, name + " is not a FIFO");
  if (made.outcome != Made::existing && made.outcome != Made::created) fail(made.error, name);
  struct stat st {};
  const int fd = open_fifo(name, O_WRONLY, st);
  if (fd < 0) {
    const int err = errno;
    if (err == ENXIO) return false;  // nobody reads it
    fail(err, err == ENOTSUP ? name + " is not a FIFO" : name);
  }
  hold(fd, st.st_dev, st.st_ino);
  return true;
}

Pipe::Renewed Pipe::renew() {
  std::lock_guard lk(mutex_);
  return compare(renew_locked());
}

Pipe::Renewed Pipe::compare(Renewal r) {
  const bool changed = r != last_renewal_;
  last_renewal_ = r;
  return {r, changed};
}

Pipe::Renewal Pipe::renew_locked() {
  if (closed_) return Renewal::same;
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0) {
    if (!S_ISFIFO(st.st_mode)) return Renewal::not_a_fifo;
    if (fd_ < 0 || (static_cast<std::uint64_t>(st.st_dev) == dev_ && static_cast<std::uint64_t>(st.st_ino) == ino_))
      return Renewal::same;  // nothing held (an output endpoint opens at its write), or the same FIFO
    if (role == Role::output) {
      // The next write opens the FIFO now at the path.
      ::close(fd_);
      fd_ = -1;
      return Renewal::reopened;
    }
    const int fd = open_fifo(name, O_RDWR, st);
    if (fd < 0) return errno == ENOTSUP ? Renewal::not_a_fifo : Renewal::failed;
    hold(fd, st.st_dev, st.st_ino);
    return Renewal::reopened;
  }
  if (errno != ENOENT) return Renewal::failed;
  // Gone. A write-only endpoint keeps writing to the FIFO it holds while that FIFO's reader is
  // there (a reader that has not noticed yet still reads it); once the reader has gone, the
  // next write makes the path again.
  if (role == Role::output) return Renewal::same;
  const MakeResult made = make_fifo(name);
  if (made.outcome == Made::not_a_fifo) return Renewal::not_a_fifo;
  if (made.outcome != Made::existing && made.outcome != Made::created) return Renewal::failed;
  const int fd = open_fifo(name, O_RDWR, st);
  if (fd < 0) return errno == ENOTSUP ? Renewal::not_a_fifo : Renewal::failed;
  hold(fd, st.st_dev, st.st_ino);
  return Renewal::remade;
}

void Pipe::note_renewal(Renewed renewed) {
  const Renewal r = renewed.what;
  if (!renewed.changed && r != Renewal::remade && r != Renewal::reopened) return;
  if (!logger_) return;
  switch (r) {
    case Renewal::same:
      break;
    case Renewal::remade:
      logger_->warn("{} was gone: made again and reopened", name);
      break;
    case Renewal::reopened:
      logger_->warn("{} was replaced: the FIFO now there is used", name);
      break;
    case Renewal::not_a_fifo:
      logger_->error("{} is no longer a FIFO: left alone, the FIFO held kept", name);
      break;
    case Renewal::failed:
      logger_->error("{} cannot be looked at or opened again: the FIFO held kept", name);
      break;
  }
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
  // A writer goes where the path leads now, so a FIFO made again reaches its new reader.
  note_renewal(compare(renew_locked()));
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

std::string Pipe::read() { return read(kReadSize); }

std::string Pipe::read(std::size_t max_bytes) {
  std::lock_guard lk(mutex_);
  if (closed_ || fd_ < 0) fail(EBADF, name);
  char buf[kReadSize];
  const std::size_t size = max_bytes < kReadSize ? max_bytes : kReadSize;
  for (;;) {
    ssize_t r = ::read(fd_, buf, size);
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
