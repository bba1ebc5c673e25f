#pragma once
// The handlers the main logger writes to: a file handler that may open late, and a memory
// buffer in front of another handler.

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

namespace vision::logging {

// Appends each record as one line to a file and flushes it at once, so a reader tailing
// the file sees every line. The file is opened for appending at construction, or at the
// first record when `delay` is set (an open that fails there is retried at the next record).
// A record after the close opens the file again for appending, as a late line must not be lost.
// With `max_bytes` above 0 the file is kept under that size: before a line that would take it
// beyond, the file becomes NAME.1 (NAME.1 becomes NAME.2 and so on, up to `backup_count`
// older files; the oldest goes) and a new file is begun. A single line longer than
// `max_bytes` still gets a file of its own.
class FileHandler final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  FileHandler(std::filesystem::path path, bool delay, std::uint64_t max_bytes = 0, std::uint64_t backup_count = 0);
  ~FileHandler() override;
  void close();

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override;

 private:
  void open_locked();
  void rotate_locked();

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  std::uint64_t backup_count_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;  // of the open file
};

// Holds records in arrival order and passes them all to its target when it holds
// `capacity` records or more, or when a record at or above `flush_level` arrives; the
// target then writes every record it is given (its own level is for direct use only).
// Closing passes on what it holds; afterwards each record goes straight to the target, so
// a closed buffer never grows and loses nothing.
class MemoryBuffer final : public spdlog::sinks::sink {
 public:
  MemoryBuffer(std::shared_ptr<spdlog::sinks::sink> target, std::int64_t capacity, int flush_level);
  void log(const spdlog::details::log_msg& msg) override;
  void flush() override;
  void close();
  // The layout lives on the target.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  void pass_on_locked();

  std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::sink> target_;
  std::int64_t capacity_;
  int flush_level_;
  std::vector<spdlog::details::log_msg_buffer> records_;
  bool closed_ = false;
};

}  // namespace vision::logging
