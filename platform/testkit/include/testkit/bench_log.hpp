#pragma once
// The logger a benchmark hands the parts it builds (a configuration, say): on standard error,
// warnings and errors only, so what a benchmark prints is its results. BENCH_LOG_LEVEL asks
// for more (or less): one of spdlog's level names, trace, debug, info, warning, error,
// critical, off.

#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace testkit {

inline std::shared_ptr<spdlog::logger> bench_logger(const std::string& name) {
  auto logger = std::make_shared<spdlog::logger>(name, std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto level = spdlog::level::warn;
  if (const char* asked = std::getenv("BENCH_LOG_LEVEL"); asked && *asked) {
    // from_str gives "off" for a name it does not know: a misspelt level must not silence all.
    const auto named = spdlog::level::from_str(asked);
    if (named != spdlog::level::off || std::string_view(asked) == "off")
      level = named;
    else
      logger->warn("BENCH_LOG_LEVEL={} is no log level (trace, debug, info, warning, error, critical, off): "
                   "warnings it is",
                   asked);
  }
  logger->set_level(level);
  return logger;
}

}  // namespace testkit
