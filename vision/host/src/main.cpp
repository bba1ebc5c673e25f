// vision-host --conf PATH [--overlay PATH]
//
// Builds the vision configuration, starts the controller, and on SIGINT or SIGTERM asks it
// to stop and waits until its stop sequence has finished. Exits 0 after a clean stop, 1
// when the controller's thread ended by an error, 2 on bad arguments.

#include <signal.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "vision/conf.hpp"
#include "vision/controller.hpp"

namespace {

int usage(const char* why) {
  std::cerr << "vision-host: " << why << "\nusage: vision-host --conf PATH [--overlay PATH]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> conf_path, overlay_path;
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
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: vision-host --conf PATH [--overlay PATH]\n";
      return 0;
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }
  if (!conf_path) return usage("--conf is required");

  // Block the stop signals before any thread exists, so every thread inherits the mask and
  // only the wait below takes them. Worker processes start with a clear mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto conf = std::make_shared<vision::Conf>(*conf_path, overlay_path);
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
