#pragma once
// The vision configuration: one JSON document (comments allowed) from the main file, with
// the calibration overlay merged deeply over it. Top-level sections are immutable shared
// snapshots: a lookup hands out the section's pointer, a reload builds the new document
// aside and swaps it in under a lock, so a reader thread keeps a consistent section and
// never races a reload. Run-time writes go through set()/modify(), copy-on-write.

#include "platform/bounded_file.hpp"
#include "vision/forms.hpp"

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vision {

// Merges the map u deeply into the map d and returns d itself. Maps merge key by key at
// every depth; every other value (arrays included) replaces. A non-empty map of u over a
// value of d that is not a map throws at its first entry: entries merged before stay, the
// rest are not applied. A u that is not a map throws before anything changes.
json& update(json& d, const json& u);

// The document's text form: JSON text in the document's order, with the value of every
// "vncpasswd" entry, at any depth, replaced by kPasswordMask.
inline constexpr const char* kPasswordMask = "********";
std::string conf_text(const json& document);

// The deepest nesting of arrays and maps a configuration or overlay file may have; a deeper
// file fails to load like one that is not JSON.
inline constexpr std::size_t kMaxConfDepth = 512;

// The largest configuration or overlay file read (1 MiB, ample for either); a larger one
// fails to load like one that cannot be read, before any of it is read.
inline constexpr std::size_t kMaxConfFileBytes = platform::kConfigFileBytes;

class Conf {
 public:
  using Section = std::shared_ptr<const json>;
  using Items = std::vector<std::pair<std::string, Section>>;

  // Loads at once. A failed load is reported (logger, else standard output) and leaves the
  // document as the failure left it; construction itself never fails on the files.
  // conf_d_Path: the calibration overlay, read whenever it is given (an empty text too).
  // A file larger than max_file_bytes is not read.
  Conf(std::string conf_Path, std::optional<std::string> conf_d_Path = std::nullopt,
       std::shared_ptr<spdlog::logger> logger = nullptr, std::size_t max_file_bytes = kMaxConfFileBytes);

  // A configuration held only in memory, with no files behind it: a worker process builds
  // its own copy this way from the document it was handed at start. readAll on it reports
  // the missing file and keeps the document.
  // `overlay`: the calibration overlay the document was merged from (null: none), which
  // explain() needs to tell which file holds a key.
  struct FromDocument {};
  Conf(FromDocument, json document, std::shared_ptr<spdlog::logger> logger = nullptr, json overlay = nullptr);
  static std::shared_ptr<Conf> from_json(json document, std::shared_ptr<spdlog::logger> logger = nullptr,
                                         json overlay = nullptr);

  Conf(const Conf&) = delete;
  Conf& operator=(const Conf&) = delete;

  // Reads the main file and the overlay again. Never throws; every error is reported; the
  // load report, "readall: " and the whole document, is a debug record.
  // True when the whole load went through without an error.
  bool readAll();

  // Top-level lookup: the section, or null when the key is missing or holds null.
  Section operator[](const std::string& key) const { return get(key); }
  Section get(const std::string& key) const;

  // Run-time writes, copy-on-write: holders of the old section keep the old value.
  // set replaces (or appends) a top-level entry; modify edits a copy of one section under
  // the write lock (an absent or null section starts as an empty map) and swaps it in.
  void set(const std::string& key, json value);
  void modify(const std::string& key, const std::function<void(json&)>& edit);

  // Deep copy of the whole document.
  json copy() const;
  // The top-level entries in the document's order (the sections themselves are shared).
  Items items() const;

  // The document's text form (password masked).
  std::string str() const;

  // The overlay as the last load merged it (null when none was merged).
  json overlay() const;

  // The text of an error met while reading this configuration. A JSON library error that
  // names a value's place ("(/camera/synthetic/framerate) type must be number, but is
  // string") becomes "camera.synthetic.framerate is 'ten' in 'FILE': type must be number,
  // but is string": the dotted key, the value, and the file it comes from (the overlay when
  // the overlay holds the key, else the main file). The place is the value's in the tree it
  // was read from: a value read from a copy of part of the document is counted from the
  // copy's top and keeps the library's words, as does every other error.
  std::string explain(const std::exception& e) const;

  void set_logger(std::shared_ptr<spdlog::logger> logger);
  std::shared_ptr<spdlog::logger> logger() const;
  // With a logger: one debug record "{}" with the text form. Without one: nothing at all.
  void write2logger() const;

  const std::string& conf_Path() const { return conf_Path_; }
  const std::optional<std::string>& conf_d_Path() const { return conf_d_Path_; }

 private:
  using Document = std::shared_ptr<const Items>;

  Document snapshot() const;
  void publish(const json& document);  // caller holds write_mutex_
  // Swaps in a copy of `old` whose entry `key` is `value` (appended when new); caller holds
  // write_mutex_.
  void replace_section(const Document& old, const std::string& key, json value);
  void report(bool error, const std::string& text) const;

  const std::string conf_Path_;                    // empty for an in-memory document
  const std::optional<std::string> conf_d_Path_;
  const std::size_t max_file_bytes_ = kMaxConfFileBytes;

  mutable std::mutex mutex_;  // guards doc_, overlay_ and logger_ (short holds only)
  std::mutex write_mutex_;    // serialises readAll, set and modify
  Document doc_;
  std::shared_ptr<const json> overlay_;
  std::shared_ptr<spdlog::logger> logger_;
};

}  // namespace vision
