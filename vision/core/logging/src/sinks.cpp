#include "sinks.hpp"

#include "internal.hpp"

#include <exception>

namespace vision::logging {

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
