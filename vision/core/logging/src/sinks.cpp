#include "sinks.hpp"

#include "internal.hpp"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>

#include "platform/own_file.hpp"

namespace vision::logging {

FileHandler::FileHandler(std::filesystem::path path, bool delay, std::uint64_t max_bytes, std::uint64_t backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  if (!delay) open_locked();  // nobody else can reach this handler yet
}

FileHandler::~FileHandler() {
  if (file_) std::fclose(file_);
}

void FileHandler::close() {
  std::lock_guard lock(mutex_);
  if (!file_) return;
  std::FILE* f = file_;
  file_ = nullptr;
  if (std::fclose(f) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot close log file " + path_.string());
}

void FileHandler::open_locked() {
  // Close-on-exec, so worker programs started later do not inherit the log file; the vision's
  // own (0600) whatever the creation mask, and never written through a link at its path.
  const int fd = platform::open_for_writing(path_.string(), O_APPEND, 0600);
  if (fd >= 0 && !(file_ = ::fdopen(fd, "a"))) ::close(fd);
  if (!file_) throw std::system_error(errno, std::generic_category(), "cannot open log file " + path_.string());
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : size;
}

void FileHandler::rotate_locked() {
  std::fclose(file_);
  file_ = nullptr;
  const auto numbered = [&](std::uint64_t n) {
    auto p = path_;
    p += "." + std::to_string(n);
    return p;
  };
  std::error_code ec;
  if (backup_count_ == 0) {
    std::filesystem::remove(path_, ec);
  } else {
    std::filesystem::remove(numbered(backup_count_), ec);
    for (std::uint64_t n = backup_count_ - 1; n >= 1; --n) std::filesystem::rename(numbered(n), numbered(n + 1), ec);
    std::filesystem::rename(path_, numbered(1), ec);
  }
  open_locked();
}

void FileHandler::sink_it_(const spdlog::details::log_msg& msg) {
  // A record after the close opens the file again: it is appended, never lost.
  if (!file_) open_locked();
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  if (max_bytes_ > 0 && size_ > 0 && size_ + line.size() > max_bytes_) rotate_locked();
  size_ += line.size();
  if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot write log file " + path_.string());
}

void FileHandler::flush_() {
  if (file_) std::fflush(file_);
}

MemoryBuffer::MemoryBuffer(std::shared_ptr<spdlog::sinks::sink> target, std::int64_t capacity, int flush_level)
    : target_(std::move(target)), capacity_(capacity), flush_level_(flush_level) {
  set_level(spdlog::level::trace);  // the buffer itself has no level
}

void MemoryBuffer::log(const spdlog::details::log_msg& msg) {
  std::lock_guard lock(mutex_);
  if (closed_) {
    // Nothing gathers after the close: the record goes straight on.
    target_->log(msg);
    return;
  }
  records_.emplace_back(msg);
  if (static_cast<std::int64_t>(records_.size()) >= capacity_ || record_number(msg.level) >= flush_level_)
    pass_on_locked();
}

void MemoryBuffer::flush() {
  std::lock_guard lock(mutex_);
  pass_on_locked();
  target_->flush();
}

void MemoryBuffer::close() {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  closed_ = true;
  pass_on_locked();
}

void MemoryBuffer::pass_on_locked() {
  // Every record reaches the target even when one write fails; the first failure is
  // reported once all are through.
  std::exception_ptr failure;
  for (const auto& r : records_) {
    try {
      target_->log(r);
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  records_.clear();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace vision::logging
