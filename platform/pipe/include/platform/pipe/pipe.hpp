#pragma once
// One channel endpoint on a named FIFO, given by its path or by a configuration entry whose
// "file" key holds the path. The vision side and rollhub both open their FIFOs here, so both
// follow the same rules.
//
// The FIFO is created (exactly mode 0660) when missing, opened only when it is a FIFO (lstat,
// then O_NOFOLLOW and a check of what was opened), read and write at once so the open never
// waits for the other side and a read never sees an end of file. Reads never wait; each
// write is one write() of the whole message and never waits: a full FIFO drops the message
// with a rate-limited log line. SIGPIPE is ignored by every process that opens one.
//
// A FIFO can vanish under a running program (a /tmp cleaner) or be made anew by someone
// else; the descriptor held then leads nowhere. renew() compares the path with the FIFO held
// and opens what is there now; readers call it now and then, every write does it first.

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

class Pipe {
 public:
  enum class Role { read_write, output };

  // Throws std::system_error (or std::invalid_argument for an entry without a text
  // "file") when the FIFO cannot be made or opened.
  explicit Pipe(const nlohmann::ordered_json& entry, std::shared_ptr<spdlog::logger> logger = nullptr,
                Role role = Role::read_write);
  // The same on a plain path (std::invalid_argument for an empty one).
  explicit Pipe(std::string path, std::shared_ptr<spdlog::logger> logger = nullptr, Role role = Role::read_write);

  // What make_fifo found at a path, or did there.
  enum class Made {
    existing,       // a FIFO was there
    created,        // nothing was there; a FIFO of mode 0660 is now
    not_a_fifo,     // something else is there (a file, a link, a device): left alone
    lookup_failed,  // the path could not be looked at
    create_failed,  // nothing was there and no FIFO of mode 0660 could be made
  };
  struct MakeResult {
    Made outcome;
    int error = 0;  // the errno value of a failure
  };
  // The creation rule every endpoint follows; an endpoint applies it before it opens. Callers
  // that report each outcome in their own words call it first. Never throws.
  static MakeResult make_fifo(const std::string& path);
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Writes the message whole. False when it was dropped because the FIFO is full (or, for an
  // output endpoint, has no reader); throws
  // std::system_error on any other failure (a closed endpoint included) and
  // std::length_error for a message too long to be written in one piece.
  bool write(std::string_view text);
  // The bytes waiting, at most one read's worth; empty when nothing is there. Throws
  // std::system_error on a failing read (a closed endpoint included).
  std::string read();
  // The same, at most `max_bytes` (and at most kReadSize) bytes: one read() of that size.
  std::string read(std::size_t max_bytes);
  // Releases the FIFO; later reads and writes fail.
  void close();

  // What renew() found at the path, and did.
  enum class Renewal {
    same,        // the path names the FIFO held (or nothing is held and nothing needs opening)
    remade,      // nothing was there: a FIFO was made again as at construction and opened
    reopened,    // another FIFO was there: it is the one held now
    not_a_fifo,  // something else is there (a file, a link): left alone, the FIFO held kept
    failed,      // the path could not be looked at, made or opened: the FIFO held kept
  };
  // Checks that the path still names the FIFO held open; when the path is gone or names
  // another FIFO, makes it again (creation rule of make_fifo) and opens it in the old one's
  // place. A write-only endpoint switches to another FIFO at the path, and when the path is
  // gone keeps the FIFO held while its reader is there (the next write after that reader
  // left opens the path, making it again). Bytes still unread in a replaced FIFO are lost.
  // Never throws; a closed endpoint stays closed (same).
  struct Renewed {
    Renewal what;
    bool changed;  // what differs from the endpoint's look before (by renew() or a write)
  };
  Renewed renew();
  // An endpoint counts as true until it is closed.
  explicit operator bool() const;

  const std::string name;  // the FIFO's path
  const Role role;

  static constexpr std::size_t kReadSize = 4096;

 private:
  // Opens an output endpoint's FIFO (making it again when it is gone); false (fd_ stays -1)
  // when it has no reader.
  bool open_output();
  bool dropped(const char* why);
  Renewal renew_locked();
  // Keeps what a look found, to tell whether the next one finds something else.
  Renewed compare(Renewal r);
  // Logs a write's renewal (when a logger was given): each reopening, and a failure once.
  void note_renewal(Renewed r);
  // Holds fd (a FIFO, checked) in place of the one held, which is closed.
  void hold(int fd, std::uint64_t dev, std::uint64_t ino);

  int fd_ = -1;
  std::uint64_t dev_ = 0, ino_ = 0;  // the FIFO fd_ holds
  bool closed_ = false;
  std::shared_ptr<spdlog::logger> logger_;
  mutable std::mutex mutex_;
  std::uint64_t dropped_ = 0;
  Renewal last_renewal_ = Renewal::same;  // what the last look found
  std::chrono::steady_clock::time_point last_drop_log_{};
};

}  // namespace platform
