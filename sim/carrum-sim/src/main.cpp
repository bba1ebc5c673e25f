// carrum-sim: a simulated Carrum motor box on a pseudo-terminal.
//
//   carrum-sim --dir DIR [--device-file PATH] [--period-ms 100]
//   carrum-sim --dir DIR --send '{"cmd":"flag"}'      (talk to a running box)
//
// It publishes its device path (stdout and --device-file), answers version requests, sends a
// status frame every period, sends the flag frame, text lines and raw bytes on request,
// records every frame it receives (DIR/frames.log and the "frames" request), and takes a
// firmware burn, rebuilding each image in DIR/burn_<target>.bin. One frame per write.

#include "carrum_sim/box.hpp"
#include "carrum_sim/client.hpp"

#include <filesystem>
#include <iostream>
#include <string>

namespace fs = std::filesystem;
using json = nlohmann::json;
using carrumsim::Box;

namespace {

int usage() {
  std::cerr << "usage: carrum-sim --dir DIR [--device-file PATH] [--period-ms MS] [--status JSON]\n"
               "       carrum-sim --dir DIR --send JSON\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, deviceFile, send, status;
  int period = 100;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
      return argv[++i];
    };
    try {
      if (a == "--dir") dir = value();
      else if (a == "--device-file") deviceFile = value();
      else if (a == "--period-ms") period = std::stoi(value());
      else if (a == "--send") send = value();
      else if (a == "--status") status = value();
      else return usage();
    } catch (const std::exception& e) {
      std::cerr << "carrum-sim: " << e.what() << "\n";
      return usage();
    }
  }
  if (dir.empty() || period < 10) return usage();
  if (!send.empty()) {
    try {
      std::cout << carrumsim::request(dir, json::parse(send)).dump() << std::endl;
      return 0;
    } catch (const std::exception& e) {
      std::cerr << e.what() << std::endl;
      return 1;
    }
  }
  fs::create_directories(dir);
  Box box(dir, period);
  if (!box.open(deviceFile)) return 1;
  if (!status.empty()) {
    try {
      (void)box.request(json{{"cmd", "set"}, {"status", json::parse(status)}});
    } catch (const std::exception& e) {
      std::cerr << "carrum-sim: --status: " << e.what() << std::endl;
      return 2;
    }
  }
  return box.run();
}
