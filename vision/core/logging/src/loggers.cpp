// Main loggers and their children, the "logging" section set-up and the shutdown.

#include "internal.hpp"
#include "sinks.hpp"
#include "vision/logging.hpp"

#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <climits>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vision::logging {

namespace {

// One attached handler: what the hub writes to, and what closing it means.
struct Handler {
  std::shared_ptr<spdlog::sinks::sink> sink;      // attached to the main logger
  std::shared_ptr<MemoryBuffer> buffer;           // the sink, when it is a memory buffer
  std::shared_ptr<spdlog::sinks::sink> output;    // the file, stream or discarding handler
  std::shared_ptr<FileHandler> file;              // the output, when it is a file

  // Every step runs even when an earlier one fails (a delayed file that cannot be opened);
  // the first failure is raised at the end.
  void close() const {
    std::exception_ptr failure;
    auto step = [&](auto&& f) {
      try {
        f();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    };
    if (buffer) step([&] { buffer->close(); });  // passes on what it holds before the output closes
    step([&] { output->flush(); });
    if (file) step([&] { file->close(); });
    if (failure) std::rethrow_exception(failure);
  }
};

// The one sink of every logger of a tree: the main logger's level, handlers and propagate
// flag. Its mutex serialises the records of the tree with a reconfiguration, so a record
// never reaches a handler that is being closed.
class Hub final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    std::lock_guard lock(mutex_);
    if (record_number(msg.level) < level_) return;
    std::exception_ptr failure;
    auto deliver = [&](spdlog::sinks::sink& s) {
      if (!s.should_log(msg.level)) return;
      try {
        s.log(msg);
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    };
    for (const auto& h : handlers_) deliver(*h.sink);
    if (propagate_) {
      if (auto* root = spdlog::default_logger_raw())
        for (const auto& s : root->sinks())
          if (!dynamic_cast<Hub*>(s.get())) deliver(*s);  // a tree made the default never loops
    }
    if (failure) std::rethrow_exception(failure);
  }

  void flush() override {
    std::lock_guard lock(mutex_);
    for (const auto& h : handlers_) h.sink->flush();
  }

  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  void add_logger(const std::shared_ptr<spdlog::logger>& logger) {
    std::lock_guard lock(mutex_);
    loggers_.push_back(logger);  // a weak link: the logger holds this hub
    logger->set_level(logger_level_locked());
  }

  // Flushes and closes every handler. A reconfiguration detaches them; a shutdown leaves
  // them attached, closed, so a late record still reaches its output (a closed file opens
  // again for appending, a closed buffer passes records straight on) and none is lost.
  void close_all(bool detach) {
    std::lock_guard lock(mutex_);
    for (const auto& h : handlers_) {
      try {
        h.close();
      } catch (const std::exception& e) {
        // Closing goes on for the others; the failure must not vanish.
        std::fprintf(stderr, "logging: closing a handler failed: %s\n", e.what());
      }
    }
    if (detach) handlers_.clear();
  }

  void set_propagate(bool on) {
    std::lock_guard lock(mutex_);
    propagate_ = on;
  }

  void set_level(int number) {
    std::lock_guard lock(mutex_);
    level_ = number;
    update_loggers_locked();
  }

  void attach(Handler h) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(h));
  }

 private:
  // The loggers themselves let through exactly what the hub passes, so a dropped record
  // is never formatted.
  spdlog::level::level_enum logger_level_locked() const { return spdlog_level(level_); }
  void update_loggers_locked() {
    for (const auto& weak : loggers_)
      if (auto l = weak.lock()) l->set_level(logger_level_locked());
  }

  std::mutex mutex_;
  int level_ = 0;  // NOTSET until configured
  bool propagate_ = true;
  std::vector<Handler> handlers_;
  std::vector<std::weak_ptr<spdlog::logger>> loggers_;
};

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Hub>> hubs;  // by main name
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// Never destroyed: threads may still log while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

std::shared_ptr<Hub> hub_of(const std::shared_ptr<spdlog::logger>& logger) {
  if (!logger) throw ValueError("no logger given");
  auto& sinks = logger->sinks();
  auto hub = sinks.size() == 1 ? std::dynamic_pointer_cast<Hub>(sinks.front()) : nullptr;
  if (!hub) throw ValueError("logger " + quoted_text(logger->name()) + " was not made by get_logger");
  return hub;
}

// A configuration section with its dotted path, for reading entries with clear errors.
struct Section {
  const json& value;
  std::string path;

  const json& at(const std::string& key) const {
    if (!value.is_object())
      throw ValueError("configuration entry " + path + " is not a section: " + repr(value));
    auto it = value.find(key);
    if (it == value.end()) throw std::out_of_range("missing configuration entry " + path + "." + key);
    return *it;
  }
  Section section(const std::string& key) const { return {at(key), path + "." + key}; }
  std::string text(const std::string& key) const {
    const json& v = at(key);
    if (!v.is_string()) throw ValueError("configuration entry " + path + "." + key + " is not a text: " + repr(v));
    return v.get<std::string>();
  }
};

// A memory buffer in front of `output` when the section switches one on, else the output.
Handler with_buffer(const Section& owner, std::shared_ptr<spdlog::sinks::sink> output,
                    std::shared_ptr<FileHandler> file) {
  const Section mb = owner.section("memory_buffer");
  Handler h{output, nullptr, output, std::move(file)};
  if (truthy(mb.at("enable"))) {
    const json& capacity = mb.at("capacity");
    if (!capacity.is_number_integer())
      throw ValueError("configuration entry " + mb.path + ".capacity is not an integer: " + repr(capacity));
    const std::int64_t cap =
        capacity.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(capacity.get<std::uint64_t>(), INT64_MAX))
                                      : capacity.get<std::int64_t>();
    const int flush_level = level_number(mb.at("flushLevel"));
    h.buffer = std::make_shared<MemoryBuffer>(output, cap, flush_level);
    h.sink = h.buffer;
  }
  return h;
}

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  if (name.empty() || name.front() == '.' || name.back() == '.' || name.find("..") != std::string::npos)
    throw ValueError("logger name " + quoted_text(name) + " is empty or has an empty part");
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(name); it != r.loggers.end()) return it->second;
  const std::string main_name = name.substr(0, name.find('.'));
  auto& hub = r.hubs[main_name];
  if (!hub) hub = std::make_shared<Hub>();
  auto logger = std::make_shared<spdlog::logger>(name, hub);
  hub->add_logger(logger);
  r.loggers.emplace(name, logger);
  return logger;
}

std::shared_ptr<spdlog::logger> get_child(const std::shared_ptr<spdlog::logger>& parent, const std::string& child) {
  if (!parent) throw ValueError("no parent logger given");
  return get_logger(parent->name() + "." + child);
}

void configure(const std::shared_ptr<spdlog::logger>& main, const json& logging,
               const std::filesystem::path& records_dir, const std::string& NAME) {
  const auto hub = hub_of(main);
  if (main->name().find('.') != std::string::npos)
    throw ValueError("logger " + quoted_text(main->name()) + " is a child, not a main logger");
  const Section s{logging, "logging"};
  if (!logging.is_object()) throw ValueError("configuration entry logging is not a section: " + repr(logging));

  hub->close_all(true);
  hub->set_propagate(truthy(s.at("propagate")));
  const int level = level_number(s.at("level"));
  hub->set_level(level);
  const auto formatter = make_formatter(s.text("formatter"));

  const Section file = s.section("file");
  if (truthy(file.at("enable")) && truthy(s.at("enable"))) {
    const std::string name = file.text("prefix_name") + NAME + file.text("extens_name");
    const bool delay = truthy(file.at("delay"));
    // The size bound is optional: without it the file grows as long as the service runs.
    const auto count = [&](const char* key) -> std::uint64_t {
      auto it = file.value.find(key);
      if (it == file.value.end() || it->is_null()) return 0;
      if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<std::int64_t>() < 0))
        throw ValueError("configuration entry " + file.path + "." + key + " is not a whole number from 0 up: " + repr(*it));
      return it->get<std::uint64_t>();
    };
    auto handler = std::make_shared<FileHandler>(records_dir / name, delay,
                                                 platform::LogFile::Options{count("max_bytes"), count("backup_count")});
    handler->set_level(spdlog_level(level_number(file.at("level"))));
    handler->set_formatter(formatter->clone());
    hub->attach(with_buffer(file, handler, handler));
  }

  const Section stream = s.section("stream");
  if (truthy(stream.at("enable")) && truthy(s.at("enable"))) {
    std::shared_ptr<spdlog::sinks::sink> handler;
    if (stream_of(stream.at("stream")) == Stream::out)
      handler = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    else
      handler = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    handler->set_level(spdlog_level(level_number(stream.at("level"))));
    handler->set_formatter(formatter->clone());
    hub->attach(with_buffer(stream, handler, nullptr));
  }

  const json& enable = s.at("enable");
  if (enable.is_boolean() && !enable.get<bool>()) {
    auto discard = std::make_shared<spdlog::sinks::null_sink_mt>();
    discard->set_level(spdlog_level(level));
    discard->set_formatter(formatter->clone());
    hub->attach({discard, nullptr, discard, nullptr});
  }
}

void shutdown() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  for (const auto& [name, hub] : r.hubs) hub->close_all(false);
}

}  // namespace vision::logging
