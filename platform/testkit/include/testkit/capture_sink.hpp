#pragma once
// A log sink that keeps every line with its level, so tests assert the exact texts a
// component logs. Thread-safe: workers' reader threads log while the test reads.

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testkit {

struct LogLine {
  spdlog::level::level_enum level;
  std::string logger;
  std::string text;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines() const {
    std::lock_guard lock(copy_mutex_);
    return lines_;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto& l : lines()) out.push_back(l.text);
    return out;
  }
  bool contains(const std::string& text) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const LogLine& l) { return l.text == text; });
  }
  bool contains(spdlog::level::level_enum level, const std::string& text) const {
    auto all = lines();
    return std::any_of(all.begin(), all.end(),
                       [&](const LogLine& l) { return l.level == level && l.text == text; });
  }
  // Lines whose text contains the fragment.
  std::vector<LogLine> matching(const std::string& fragment) const {
    std::vector<LogLine> out;
    for (auto& l : lines())
      if (l.text.find(fragment) != std::string::npos) out.push_back(l);
    return out;
  }
  void clear() {
    std::lock_guard lock(copy_mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(copy_mutex_);
    lines_.push_back({msg.level, std::string(msg.logger_name.begin(), msg.logger_name.end()),
                      std::string(msg.payload.begin(), msg.payload.end())});
  }
  void flush_() override {}

 private:
  mutable std::mutex copy_mutex_;
  std::vector<LogLine> lines_;
};

// A synchronous logger at trace level writing only into a fresh capture sink.
// Not registered globally, so parallel tests never share one.
inline std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<CaptureSink>> capture_logger(
    const std::string& name = "test") {
  auto sink = std::make_shared<CaptureSink>();
  auto logger = std::make_shared<spdlog::logger>(name, sink);
  logger->set_level(spdlog::level::trace);
  logger->flush_on(spdlog::level::trace);
  return {logger, sink};
}

}  // namespace testkit
