// vision-host --conf PATH [--overlay PATH] [--max-config-bytes N]
//
// Without --overlay the calibration overlay is PATH's stem + ".d.json" beside the main file
// (config/vision.json -> config/vision.d.json), created holding "{}" when missing, so the
// calibrations always have somewhere to save. Builds the vision configuration, starts the controller, and on SIGINT or SIGTERM asks it
// to stop and waits until its stop sequence has finished. A configuration or overlay file
// larger than N bytes (default 1 MiB) is not read. At start it removes the frame blocks that
// ended processes (a killed host) left in shared memory. Exits 0 after a clean stop, 1
// when the controller's thread ended by an error, 2 on bad arguments.
//
// The configuration reports to a logger of the host's own until the set-up gives it the
// vision log's: on the standard output, warnings and errors only, one bare line each. Its
// load errors come out as without a logger; the whole document (tens of kilobytes, a debug
// record) no longer does at every start.

#include <signal.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "platform/bounded_file.hpp"
#include "platform/ipc/frame_block.hpp"
#include "vision/conf.hpp"
#include "vision/controller.hpp"

namespace {

const char* const kUsage = "vision-host --conf PATH [--overlay PATH] [--max-config-bytes N]";

int usage(const char* why) {
  std::cerr << "vision-host: " << why << "\nusage: " << kUsage << "\n";
  return 2;
}

// The default overlay beside the main file, created empty (the vision's own, 0600: no creation
// mask widens it) when missing. An existing file is left as it is; one that cannot be created is then reported by the configuration load.
std::string default_overlay(const std::string& conf_path) {
  const std::filesystem::path main(conf_path);
  const auto overlay = main.parent_path() / (main.stem().string() + ".d.json");
  const int fd = ::open(overlay.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool written = ::write(fd, "{}\n", 3) == 3;
    ::close(fd);
    if (!written) std::cerr << "vision-host: could not write the empty overlay " << overlay << std::endl;
  }
  return overlay.string();
}

// The configuration's logger before the vision log exists.
std::shared_ptr<spdlog::logger> start_logger() {
  auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
  sink->set_pattern("%v");
  auto logger = std::make_shared<spdlog::logger>("vision-host", std::move(sink));
  logger->set_level(spdlog::level::warn);
  logger->flush_on(spdlog::level::warn);
  return logger;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> conf_path, overlay_path;
  std::size_t max_config_bytes = vision::kMaxConfFileBytes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (arg == "--conf") {
      conf_path = value();
      if (!conf_path) return usage("--conf needs a path");
    } else if (arg == "--overlay") {
      overlay_path = value();
      if (!overlay_path) return usage("--overlay needs a path");
    } else if (arg == "--max-config-bytes") {
      const auto text = value();
      const auto bound = text ? platform::parse_byte_bound(*text) : std::nullopt;
      if (!bound) return usage("--max-config-bytes needs a number of bytes");
      max_config_bytes = *bound;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: " << kUsage << "\n";
      return 0;
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (!conf_path) return usage("--conf is required");
  if (!overlay_path) overlay_path = default_overlay(*conf_path);

  // A host that was killed left its frame blocks (the camera's frame among them) in shared
  // memory: nobody else would ever remove them.
  for (const auto& name : platform::ipc::FrameBlock::remove_orphans())
    std::cerr << "vision-host: removed the frame block " << name << ", left by a process that has ended" << std::endl;

  // Block the stop signals before any thread exists, so every thread inherits the mask and
  // only the wait below takes them. Worker processes start with a clear mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto conf = std::make_shared<vision::Conf>(*conf_path, overlay_path, start_logger(), max_config_bytes);
  vision::Controller controller(conf);
  controller.start();

  bool asked = false;
  while (!controller.finished()) {
    timespec tick{0, 200'000'000};
    const int sig = sigtimedwait(&stop_signals, nullptr, &tick);
    if (sig == SIGINT || sig == SIGTERM) {
      if (!asked) std::cerr << "vision-host: " << strsignal(sig) << ", stopping the controller" << std::endl;
      asked = true;
      controller.stop();
    }
  }
  if (auto failure = controller.failure()) {
    std::cerr << "vision-host: the controller ended by an error: " << *failure << std::endl;
    return 1;
  }
  return 0;
}
