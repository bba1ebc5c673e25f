#include "platform/pipe/pipe.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "platform/own_file.hpp"

namespace platform {

namespace {

// A setting's value as the file would show it, cut short when long.
std::string value_text(const nlohmann::ordered_json& value) {
  std::string text = value.dump();
  if (text.size() > 60) text = text.substr(0, 60) + "...";
  return text;
}

constexpr auto kDropLogEvery = std::chrono::seconds(10);
constexpr mode_t kFifoMode = 0660;

// The line of a step that failed on the FIFO at `path`: "FIFO PATH cannot be WHAT: WHY".
std::string cannot(const std::string& path, const char* what, int err) {
  return fmt::format("FIFO {} cannot be {}: {}", path, what, std::error_code(err, std::generic_category()).message());
}

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

const char* kind_text(mode_t mode) {
  if (S_ISREG(mode)) return "regular file";
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISSOCK(mode)) return "socket";
  return "file that is no FIFO";
}

std::atomic<bool> g_hooked{false};
std::function<void(Pipe::Step, const std::string&)> g_hook;

void step(Pipe::Step at, const std::string& path) {
  if (g_hooked.load(std::memory_order_acquire)) g_hook(at, path);
}

// The line of a FIFO that this program's user has no right to open: the owner rule takes a
// FIFO of root, which only root and its group may open; the programs meet only when they run
// as one user.
std::string no_rights(const std::string& path, int err, const struct stat& st) {
  return fmt::format("FIFO {} cannot be opened: {} ({}; this program runs as {}); rollhub and the vision must run as "
                     "one user",
                     path, std::error_code(err, std::generic_category()).message(), owner_and_mode(st),
                     user_text(::geteuid()));
}

bool usable(const struct stat& st) { return S_ISFIFO(st.st_mode) && owned_by_us(st); }

// A name beside `path` that nobody else uses: "DIR/.NAME.fifo-XXXXXXXXXXXXXXXX".
std::string temporary_name(const std::string& path) {
  static std::atomic<std::uint64_t> counter{0};
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) bits = 0;
  bits ^= (static_cast<std::uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
          static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  // Cut short, so that the name stays within the file system's bound.
  return fmt::format("{}.{}.fifo-{:016x}", dir, base.substr(0, 64), bits);
}

// Moves `from` to `to` only when nothing is at `to` (EEXIST then).
int move_if_free(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system that cannot rename so: a second name, which fails where one is, then the
  // first name removed.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Makes a FIFO of exactly kFifoMode at `path`, where nothing is, whatever the process's
// file-creation mask. It is made under a temporary name beside the path and its mode set
// there, through a descriptor of its own (only on a FIFO of our own, so nothing put at that
// name meanwhile is followed or changed), then moved to the path only when nothing is there
// yet. So no peer ever finds at the path a FIFO of another mode, nor one whose reader is there
// for a moment only (a writer that opened it then would find its reader gone: EPIPE). With
// `held`, the FIFO comes to the path held open read-write, its descriptor put in *held (a
// read-write endpoint's own); else no descriptor of it is open once it is there. 0, EEXIST when
// something came to the path meanwhile, or the errno value.
int place_fifo(const std::string& path, int* held) {
  std::string temporary;
  int made = EEXIST;
  for (int tries = 0; tries < 100 && made == EEXIST; ++tries) {
    temporary = temporary_name(path);
    made = ::mkfifo(temporary.c_str(), kFifoMode) == 0 ? 0 : errno;
  }
  if (made != 0) return made;
  // Read-write: the open returns at once, with or without a peer, and is a reader only of a
  // FIFO that no peer knows yet.
  int fd = ::open(temporary.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  struct stat st {};
  if (err == 0) {
    if (::fstat(fd, &st) != 0)
      err = errno;
    else if (!S_ISFIFO(st.st_mode) || st.st_uid != ::geteuid())
      err = EPERM;
    else if (::fchmod(fd, kFifoMode) != 0)
      err = errno;
  }
  const auto let_go = [&fd] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  // Without `held` it is let go before it is at the path, so no peer ever meets its reader.
  if (err != 0 || !held) let_go();
  if (err == 0) err = move_if_free(temporary, path);
  if (err != 0) {
    ::unlink(temporary.c_str());
    let_go();
    return err;
  }
  // What stands at the path now is the FIFO made here, unless someone swapped the
  // temporary name under it: then that is judged as anything found there.
  struct stat there {};
  if (::lstat(path.c_str(), &there) != 0 || there.st_dev != st.st_dev || there.st_ino != st.st_ino) {
    let_go();
    return EEXIST;
  }
  if (held) *held = fd;
  step(Pipe::Step::placed, path);
  return 0;
}

}  // namespace

void Pipe::set_step_hook(std::function<void(Step, const std::string& path)> hook) {
  g_hooked.store(false, std::memory_order_release);
  g_hook = std::move(hook);
  if (g_hook) g_hooked.store(true, std::memory_order_release);
}

std::string Pipe::path_of(const nlohmann::ordered_json& entry, const std::string& key) {
  if (!entry.is_object())
    throw std::invalid_argument(fmt::format("{} is {}, not a FIFO entry with a \"file\" path", key, value_text(entry)));
  if (!entry.contains("file")) throw std::invalid_argument(fmt::format("{} has no \"file\" path", key));
  const auto& file = entry.at("file");
  if (!file.is_string() || file.get_ref<const std::string&>().empty())
    throw std::invalid_argument(fmt::format("{}.file is {}, not a path", key, value_text(file)));
  return file.get<std::string>();
}

std::optional<std::string> Pipe::refusal(const std::string& path, const struct stat& st) {
  if (usable(st)) return std::nullopt;
  if (!S_ISFIFO(st.st_mode))
    return fmt::format("FIFO {} refused: a {} is there ({}), not a FIFO; left alone", path, kind_text(st.st_mode),
                       owner_and_mode(st));
  const uid_t me = ::geteuid();
  return fmt::format("FIFO {} refused: {}; only a FIFO of {} that no other user can write is used", path,
                     owner_and_mode(st), me == 0 ? user_text(0) : user_text(me) + " or root");
}

Pipe::MakeResult Pipe::make_fifo(const std::string& path) { return make_fifo(path, nullptr); }

Pipe::MakeResult Pipe::make_fifo(const std::string& path, int* held) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return {Made::lookup_failed, err, cannot(path, "looked at", err)};
    const int made = place_fifo(path, held);
    if (made == 0) return {Made::created, 0, {}};
    if (made != EEXIST) return {Made::create_failed, made, cannot(path, "made", made)};
    // Someone made it meanwhile: judged like anything found there.
    if (::lstat(path.c_str(), &st) != 0) {
      const int again = errno;
      return {Made::lookup_failed, again, cannot(path, "looked at", again)};
    }
  }
  if (auto why = refusal(path, st)) return {S_ISFIFO(st.st_mode) ? Made::not_ours : Made::not_a_fifo, EPERM, *why};
  return {Made::existing, 0, {}};
}

Pipe::Made Pipe::make_again_if_gone(const std::string& path, spdlog::logger* logger) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return Made::existing;
  const MakeResult made = make_fifo(path);
  if (made.outcome == Made::created && logger) logger->warn("FIFO {} was gone: made again", path);
  return made.outcome;
}

Pipe::Pipe(const nlohmann::ordered_json& entry, std::shared_ptr<spdlog::logger> logger, Role role)
    : Pipe(path_of(entry, "FIFO entry"), std::move(logger), role) {}

Pipe::Pipe(std::string path, std::shared_ptr<spdlog::logger> logger, Role role)
    : name(std::move(path)), role(role), logger_(std::move(logger)) {
  if (name.empty()) throw std::invalid_argument("empty FIFO path");
  // A reader that has gone must show as a failed write, never end the process.
  static const bool sigpipe_ignored = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  int held = -1;
  const MakeResult made = make_fifo(name, role == Role::read_write ? &held : nullptr);
  const bool refused = made.outcome == Made::not_a_fifo || made.outcome == Made::not_ours;
  const bool failed = made.outcome == Made::lookup_failed || made.outcome == Made::create_failed;
  if (role == Role::output) {
    // Opened at a write; what is wrong now is said once and looked at again then.
    if (refused || failed) {
      problem_ = last_problem_ = made.text;
      last_renewal_ = refused ? Renewal::refused : Renewal::failed;
      if (logger_) logger_->error("{}", problem_);
    }
    return;
  }
  if (refused || failed) {
    if (logger_) logger_->error("{}", made.text);
    if (refused) throw Refused(made.error, made.text);
    throw Failure(made.error, made.text);
  }
  if (held >= 0 && adopt(held)) return;
  struct stat st {};
  Renewal fail = Renewal::failed;
  const int fd = open_path(st, fail);
  if (fd < 0) {
    const int err = errno;
    if (logger_) logger_->error("{}", problem_);
    if (fail == Renewal::refused) throw Refused(EPERM, problem_);
    throw Failure(err, problem_);
  }
  hold(fd, st);
}

bool Pipe::refuses(const struct stat& st) {
  if (usable(st)) return false;
  // The same thing as at the last look: its line is known (a write-only endpoint looks at
  // every write).
  const Seen seen{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_uid), static_cast<std::uint64_t>(st.st_mode)};
  if (!(seen == refused_seen_) || refused_text_.empty()) {
    refused_text_ = refusal(name, st).value_or(name);
    refused_seen_ = seen;
  }
  problem_ = refused_text_;
  return true;
}

int Pipe::open_path(struct stat& st, Renewal& fail) {
  step(Step::opening, name);
  const int fd = ::open(name.c_str(), (role == Role::output ? O_WRONLY : O_RDWR) | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    fail = Renewal::failed;
    struct stat there {};
    if (err == ELOOP && ::lstat(name.c_str(), &there) == 0 && refuses(there)) {
      // O_NOFOLLOW met a link: refused by what lstat shows of it.
      fail = Renewal::refused;
    } else if ((err == EACCES || err == EPERM) && ::lstat(name.c_str(), &there) == 0) {
      problem_ = no_rights(name, err, there);
    } else if (err != ENXIO) {
      problem_ = cannot(name, "opened", err);
    }
    errno = err;
    return -1;
  }
  // The path may have been swapped between a look and the open: what was opened decides.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    problem_ = cannot(name, "opened", err);
    errno = err;
    return -1;
  }
  if (refuses(st)) {
    ::close(fd);
    fail = Renewal::refused;
    errno = EPERM;
    return -1;
  }
  return fd;
}

bool Pipe::adopt(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  hold(fd, st);
  return true;
}

void Pipe::hold(int fd, const struct stat& st) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  dev_ = static_cast<std::uint64_t>(st.st_dev);
  ino_ = static_cast<std::uint64_t>(st.st_ino);
}

Pipe::Renewed Pipe::renew() {
  std::lock_guard lk(mutex_);
  const Renewed r = compare(renew_locked());
  note(r);
  return r;
}

Pipe::Renewed Pipe::upkeep(std::chrono::steady_clock::time_point now) {
  {
    std::lock_guard lk(mutex_);
    if (looked_ && now - last_look_ < kLookEvery) return {Renewal::same, false};
    looked_ = true;
    last_look_ = now;
  }
  return renew();
}

Pipe::Renewed Pipe::compare(Renewal r) {
  const bool problem = r == Renewal::refused || r == Renewal::failed;
  const bool changed = r != last_renewal_ || (problem && problem_ != last_problem_);
  last_renewal_ = r;
  if (problem) last_problem_ = problem_;
  return {r, changed};
}

Pipe::Renewal Pipe::look_failed(int err) {
  problem_ = cannot(name, "looked at", err);
  return Renewal::failed;
}

std::optional<Pipe::Renewal> Pipe::make_again(bool& created, int* held) {
  const MakeResult made = make_fifo(name, held);
  created = made.outcome == Made::created;
  if (created || made.outcome == Made::existing) return std::nullopt;
  problem_ = made.text;
  return made.outcome == Made::not_a_fifo || made.outcome == Made::not_ours ? Renewal::refused : Renewal::failed;
}

Pipe::Renewal Pipe::renew_locked() {
  if (closed_) return Renewal::same;
  if (role == Role::output) return renew_output_locked();
  struct stat st {};
  if (::lstat(name.c_str(), &st) == 0) {
    if (static_cast<std::uint64_t>(st.st_dev) == dev_ && static_cast<std::uint64_t>(st.st_ino) == ino_)
      return Renewal::same;
    if (refuses(st)) return Renewal::refused;
    Renewal fail = Renewal::failed;
    const int fd = open_path(st, fail);
    if (fd < 0) return fail;
    hold(fd, st);
    return Renewal::reopened;
  }
  if (errno != ENOENT) return look_failed(errno);
  bool created = false;
  int held = -1;
  if (const auto wrong = make_again(created, &held)) return *wrong;
  // Made here, it came to the path held; made by someone else meanwhile, it is opened.
  if (held >= 0 && adopt(held)) return Renewal::remade;
  Renewal fail = Renewal::failed;
  const int fd = open_path(st, fail);
  if (fd < 0) return fail;
  hold(fd, st);
  return Renewal::remade;
}

Pipe::Renewal Pipe::renew_output_locked() {
  Renewal found = Renewal::same;
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) return look_failed(errno);
    // Made again at once, so that a reader can come to it; the FIFO held is written on while
    // its reader is there.
    bool created = false;
    if (const auto wrong = make_again(created, nullptr)) return *wrong;
    if (::lstat(name.c_str(), &st) != 0) return look_failed(errno);
    if (created) {
      found = Renewal::remade;
      made_dev_ = static_cast<std::uint64_t>(st.st_dev);
      made_ino_ = static_cast<std::uint64_t>(st.st_ino);
    }
  }
  const auto dev = static_cast<std::uint64_t>(st.st_dev), ino = static_cast<std::uint64_t>(st.st_ino);
  if (fd_ >= 0 && dev == dev_ && ino == ino_) return found;
  if (refuses(st)) return Renewal::refused;
  // Another FIFO than the one held, or none held: taken once it has a reader.
  Renewal fail = Renewal::failed;
  const int fd = open_path(st, fail);
  if (fd < 0) {
    if (errno == ENXIO) return found;  // nobody reads it yet
    return fail;
  }
  const bool switched = fd_ >= 0 && !(dev == made_dev_ && ino == made_ino_);
  hold(fd, st);
  return switched ? Renewal::reopened : found;
}

void Pipe::note(Renewed renewed) {
  if (!logger_) return;
  switch (renewed.what) {
    case Renewal::same:
      break;
    case Renewal::remade:
      if (role == Role::output)
        logger_->warn("FIFO {} was gone: made again", name);
      else
        logger_->warn("FIFO {} was gone: made again and reopened", name);
      break;
    case Renewal::reopened:
      logger_->warn("FIFO {} was replaced: the FIFO now there is used", name);
      break;
    case Renewal::refused:
    case Renewal::failed:
      // Said once, not at every look.
      if (renewed.changed) logger_->error("{}{}", problem_, fd_ >= 0 ? "; the FIFO held is kept" : "");
      break;
  }
}

bool Pipe::dropped(const char* why) {
  ++dropped_;
  const auto now = std::chrono::steady_clock::now();
  if (logger_ && (dropped_ == 1 || now - last_drop_log_ >= kDropLogEvery)) {
    logger_->warn("FIFO {} {}: message dropped ({} so far)", name, why, dropped_);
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
  Renewed look = compare(renew_locked());
  note(look);
  for (bool again = role == Role::output;;) {
    if (fd_ < 0) {
      // A refused or failed path was said once; a missing reader is told now and then.
      if (look.what == Renewal::refused || look.what == Renewal::failed) return false;
      return dropped("has no reader");
    }
    const ssize_t w = ::write(fd_, text.data(), text.size());
    if (w == static_cast<ssize_t>(text.size())) return true;
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return dropped("is full");
    if (w < 0 && errno == EPIPE && role == Role::output) {
      // The reader went away; the FIFO at the path may have one now.
      ::close(fd_);
      fd_ = -1;
      if (!again) return dropped("has no reader");
      again = false;
      look = compare(renew_locked());
      note(look);
      continue;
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

std::vector<std::string_view> Pipe::Drained::reads() const {
  std::vector<std::string_view> out;
  const std::string_view all(bytes);
  for (std::size_t at = 0; at < all.size(); at += kReadSize) out.push_back(all.substr(at, kReadSize));
  return out;
}

Pipe::Drained Pipe::drain(std::size_t limit) {
  Drained d;
  while (d.bytes.size() < limit) {
    std::string chunk;
    try {
      chunk = read(kReadSize);
    } catch (const std::system_error&) {
      if (d.bytes.empty()) throw;
      return d;  // what came before the failure still counts
    }
    d.bytes += chunk;
    if (chunk.size() < kReadSize) {
      d.emptied = true;
      break;
    }
  }
  return d;
}

void Pipe::close() {
  std::lock_guard lk(mutex_);
  if (closed_) fail(EBADF, name);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

}  // namespace platform
