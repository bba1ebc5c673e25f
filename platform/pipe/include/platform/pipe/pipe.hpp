#pragma once
// One channel endpoint on a named FIFO, given by its path or by a configuration entry whose
// "file" key holds the path. The vision side and rollhub both keep their channels here, so
// both follow the same rules and say the same things: the programs keep only their message
// rules.
//
// The FIFO is created (exactly mode 0660) when missing, and used only when it is a FIFO owned
// by this program's user or by root that no other user can write (lstat before, fstat of
// what was opened after, O_NOFOLLOW); anything else at the path is refused with one line
// naming the path, its owner and its mode, and left alone. It is opened read and write at once
// so the open never waits for the other side and a read never sees an end of file. Reads
// never wait; each write is one write() of the whole message and never waits: a full FIFO
// drops the message with a rate-limited log line. SIGPIPE is ignored by every process that
// opens one.
//
// A FIFO can vanish under a running program (a /tmp cleaner) or be replaced by someone
// else; the descriptor held then leads nowhere. renew() compares the path with the FIFO held
// and opens what is there now, by the same rule; readers call it through upkeep() (at most
// once a second), every write does it first.

#include <nlohmann/json.hpp>
#include <spdlog/logger.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

class Pipe {
 public:
  enum class Role { read_write, output };

  // A FIFO that cannot be made or opened; what() is the line saying so, naming the path.
  class Failure : public std::system_error {
   public:
    Failure(int err, std::string line) : std::system_error(err, std::generic_category()), line_(std::move(line)) {}
    const char* what() const noexcept override { return line_.c_str(); }

   private:
    std::string line_;
  };
  // What is at the path is not used (not a FIFO, or a FIFO of another user or one another
  // user can write).
  class Refused : public Failure {
   public:
    using Failure::Failure;
  };

  // A read-write endpoint makes a missing FIFO and opens it. It throws Refused for what the
  // rule does not use, Failure when the FIFO cannot be made or opened, and
  // std::invalid_argument for an entry without a usable "file" path (path_of, the entry named
  // "FIFO entry"); the line of a refusal or failure (what()) is logged first when a logger
  // was given.
  // A write-only endpoint (Role::output) makes a missing FIFO and opens it only at a write,
  // once it has a reader: what is at its path never makes the constructor fail. A refusal or
  // failure is logged (error) and looked at again at each write, which drops the message
  // until the path holds a FIFO the rule uses.
  explicit Pipe(const nlohmann::ordered_json& entry, std::shared_ptr<spdlog::logger> logger = nullptr,
                Role role = Role::read_write);
  // The same on a plain path (std::invalid_argument for an empty one).
  explicit Pipe(std::string path, std::shared_ptr<spdlog::logger> logger = nullptr, Role role = Role::read_write);

  // The path of a configuration entry {"file": PATH} that the configuration names `key`
  // ("pipe.outputs.person"). Throws std::invalid_argument with one line naming the key and
  // the value when there is none: "KEY.file is 5, not a path", "KEY has no \"file\" path",
  // "KEY is 5, not a FIFO entry with a \"file\" path" (an empty text is no path either).
  static std::string path_of(const nlohmann::ordered_json& entry, const std::string& key);

  // What make_fifo found at a path, or did there.
  enum class Made {
    existing,       // a FIFO the rule uses was there
    created,        // nothing was there; a FIFO of mode 0660 is now
    not_a_fifo,     // something else is there (a file, a link, a folder): left alone
    not_ours,       // a FIFO of another user, or one that another user can write: left alone
    lookup_failed,  // the path could not be looked at
    create_failed,  // nothing was there and no FIFO of mode 0660 could be made
  };
  struct MakeResult {
    Made outcome;
    int error = 0;     // the errno value of a failure or refusal
    std::string text;  // the line that says what is wrong; empty for existing and created
  };
  // The creation rule every endpoint follows; an endpoint applies it before it opens. Callers
  // that report creation in their own words call it first. Never throws, never logs.
  static MakeResult make_fifo(const std::string& path);
  // The owner rule: a FIFO owned by this program's user or by root that no other user can
  // write. Nothing when `st` (of what is at `path`) passes it, else the line refusing it.
  static std::optional<std::string> refusal(const std::string& path, const struct stat& st);
  // Makes the FIFO at `path` again when it is gone (the rule of make_fifo), for a program that
  // keeps a path for peers without holding the FIFO; logs that at warning level when it did.
  // A refusal or failure is left to whoever uses the path. Never throws.
  static Made make_again_if_gone(const std::string& path, spdlog::logger* logger);

  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Writes the message whole. False when it was dropped: the FIFO is full, an output
  // endpoint has no reader, or the path is refused (said once); throws std::system_error on
  // any other failure (a closed endpoint included) and std::length_error for a message too
  // long to be written in one piece.
  bool write(std::string_view text);
  // The bytes waiting, at most one read's worth; empty when nothing is there. Throws
  // std::system_error on a failing read (a closed endpoint included).
  std::string read();
  // The same, at most `max_bytes` (and at most kReadSize) bytes: one read() of that size.
  std::string read(std::size_t max_bytes);

  // What one drain took: reads of kReadSize bytes for as long as they came back full.
  struct Drained {
    std::string bytes;     // every read, in order
    bool emptied = false;  // the last read found the FIFO empty: the bytes end where a write ended
    // The bytes of each read, oldest first: each a full kReadSize but the last.
    std::vector<std::string_view> reads() const;
  };
  // Reads what waits, up to `limit` bytes (a writer that never pauses cannot hold the
  // caller). Throws std::system_error when the first read fails; a later failure ends the
  // drain with what came before it.
  Drained drain(std::size_t limit = kDrainLimit);

  // Releases the FIFO; later reads and writes fail.
  void close();

  // What renew() found at the path, and did.
  enum class Renewal {
    same,      // the path names the FIFO held (or nothing is held and nothing needed doing)
    remade,    // nothing was there: a FIFO was made again as at construction (a read-write
               // endpoint opened it at once)
    reopened,  // another FIFO was there: it is the one held now
    refused,   // what is there the rule does not use (not a FIFO, another user's): left
               // alone, the FIFO held kept
    failed,    // the path could not be looked at, made or opened: the FIFO held kept
  };
  // Checks that the path still names the FIFO held; when the path is gone, makes it again at
  // once (creation rule of make_fifo), and a read-write endpoint opens it in the old one's
  // place; another FIFO at the path is judged by the owner rule and, when used, opened in its
  // place. A write-only endpoint goes on writing to the FIFO it holds until the FIFO now at
  // the path has a reader (or its own reader has left), so a peer that has not looked at the
  // path yet still gets what is written. Bytes still unread in a replaced FIFO are lost. Logs
  // each remaking and reopening, and a refusal or failure once until the path changes, when a
  // logger was given. Never throws; a closed endpoint stays closed (same).
  struct Renewed {
    Renewal what;
    bool changed;  // what differs from the endpoint's look before (by renew() or a write)
  };
  Renewed renew();
  // A reader's look after its path: renew() when kLookEvery has passed since its last look
  // (on the caller's steady clock, `now`), else nothing (same, unchanged).
  Renewed upkeep(std::chrono::steady_clock::time_point now);
  // An endpoint counts as true until it is closed.
  explicit operator bool() const;

  const std::string name;  // the FIFO's path
  const Role role;

  // Points of an endpoint's work on its path where a test acts (set_step_hook), to swap what
  // is at the path between a look and an open, or to meet a new FIFO as a peer would.
  enum class Step {
    placed,   // a FIFO this endpoint (or make_fifo) made stands at its path, for the first time
    opening,  // the endpoint has looked at its path and opens what is there next
  };
  // A test's hook, called at each Step with the path (nothing in the programs); an empty one
  // ends it. Set while no endpoint works on another thread.
  static void set_step_hook(std::function<void(Step, const std::string& path)> hook);

  static constexpr std::size_t kReadSize = 4096;
  static constexpr std::size_t kDrainLimit = 256 * 1024;
  static constexpr std::chrono::seconds kLookEvery{1};

 private:
  bool dropped(const char* why);
  Renewal renew_locked();
  Renewal renew_output_locked();
  // A failed look at the path (problem_ says it).
  Renewal look_failed(int err);
  // Makes the path, found gone, again by the creation rule: nothing when a FIFO the rule uses
  // is there now (`created`: made by this call), else what the look comes to (problem_ says why).
  // A read-write endpoint passes `held`, which takes the descriptor of a FIFO it made.
  std::optional<Renewal> make_again(bool& created, int* held);
  // make_fifo's rule; with `held`, a FIFO it makes comes to the path held open read-write,
  // its descriptor in *held.
  static MakeResult make_fifo(const std::string& path, int* held);
  // Holds fd, a FIFO this endpoint made (false, fd closed, when it cannot be looked at).
  bool adopt(int fd);
  // Keeps what a look found, to tell whether the next one finds something else.
  Renewed compare(Renewal r);
  // Logs a look's outcome (when a logger was given): each remaking and reopening, a refusal
  // or failure when it is new.
  void note(Renewed r);
  // Holds fd (a FIFO, checked) in place of the one held, which is closed.
  void hold(int fd, const struct stat& st);
  // Opens the FIFO now at the path (write-only for an output endpoint), judged by the owner
  // rule on what was opened; -1 with problem_ set and `fail` refused or failed when it was
  // not opened (errno: ENXIO when an output endpoint's FIFO has no reader).
  int open_path(struct stat& st, Renewal& fail);
  // True when the owner rule refuses `st` (of what is at the path); problem_ then says so.
  bool refuses(const struct stat& st);

  int fd_ = -1;
  std::uint64_t dev_ = 0, ino_ = 0;            // the FIFO fd_ holds
  std::uint64_t made_dev_ = 0, made_ino_ = 0;  // the FIFO this endpoint last made again
  bool closed_ = false;
  std::shared_ptr<spdlog::logger> logger_;
  mutable std::mutex mutex_;
  std::uint64_t dropped_ = 0;
  Renewal last_renewal_ = Renewal::same;  // what the last look found
  std::string problem_;                   // the line of the last refusal or failure
  std::string last_problem_;              // the one the last look told
  struct Seen {
    std::uint64_t dev = 0, ino = 0, uid = 0, mode = 0;
    bool operator==(const Seen&) const = default;
  };
  Seen refused_seen_;         // what the last refusal's line is about
  std::string refused_text_;  // that line
  std::chrono::steady_clock::time_point last_look_{};
  bool looked_ = false;
  std::chrono::steady_clock::time_point last_drop_log_{};
};

}  // namespace platform
