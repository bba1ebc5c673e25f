#pragma once
// The handlers the main logger writes to: a file handler that may open late, and a memory
// buffer in front of another handler.

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>

#include "platform/log_file.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace vision::logging {

// The file handler: each record one line, appended whole with one write; the file is
// opened at construction, or at the first record with `delay`, and a record after the close
// opens it again for appending, as a late line must not be lost. With a `max_bytes` above 0 in
// its options the file is kept under that size (NAME.1, NAME.2 ... hold the older lines). A line
// that cannot be written (a full disk) is dropped, told once until lines are written again
// (platform/log_file.hpp).
using FileHandler = platform::LogFileSink;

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
