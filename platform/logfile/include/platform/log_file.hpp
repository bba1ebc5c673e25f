#pragma once
// The log file both programs write: whole lines appended with one write each, a line that
// cannot be written whole is cut back out of the file (a full disk leaves no torn line), and
// the first failure and the first success after failures are told once each, instead of one
// error per line.

#include <spdlog/sinks/base_sink.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// How a log file is kept under `max_bytes` (0: no bound): before a line that would take it
// beyond, the file becomes the first of `backups` older files and a new one is begun (the
// oldest goes; with no backups the file itself goes).
enum class LogNaming {
  suffix,            // NAME.1, NAME.2 ...
  before_extension,  // base.1.log, base.2.log ... (the names of spdlog's rotating sink)
};
struct LogFileOptions {
  std::uint64_t max_bytes = 0;
  std::uint64_t backups = 0;
  LogNaming naming = LogNaming::suffix;
  // The file's mode, whatever the creation mask: a log can hold what its readers may not.
  unsigned mode = 0600;
};

class LogFile {
 public:
  using Options = LogFileOptions;
  using Naming = LogNaming;
  // Where the two lines go; by default one line on standard error, after the program's name.
  using Report = std::function<void(const std::string& line)>;

  explicit LogFile(std::filesystem::path path, Options options = {}, Report report = {});
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens the file for appending (created when missing, with the options' mode); a link at
  // the path is never followed and another user's file never written: a system_error when it
  // cannot be opened so.
  void open();
  bool is_open() const { return fd_ >= 0; }
  // A system_error when the close fails; the file is closed all the same.
  void close();
  // Appends one line whole (opening the file first when it is closed, as after a move to
  // the older names), or nothing: false when it could not be written, which is told once
  // until a line is written again.
  bool write(std::string_view line);

  const std::filesystem::path& path() const { return path_; }
  // The name of the n-th older file.
  std::filesystem::path backup_name(std::uint64_t n) const;

 private:
  void rotate();
  void failed(int err);

  std::filesystem::path path_;
  Options options_;
  Report report_;
  int fd_ = -1;
  std::uint64_t size_ = 0;  // of the open file
  bool failing_ = false;
  std::uint64_t dropped_ = 0;  // lines not written since the failure was told
};

// An spdlog sink on a LogFile: each record one formatted line. The file is opened at
// construction, or at the first record with `delay`; a record after close() opens it again
// for appending, so a late line is not lost. An open that fails at a record is that record's
// error (the logger's error handler); a write that fails is the LogFile's, told once.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFileSink(std::filesystem::path path, bool delay = false, LogFile::Options options = {},
                       LogFile::Report report = {});
  void close();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}  // every line is written at once

 private:
  LogFile file_;
};

}  // namespace platform
