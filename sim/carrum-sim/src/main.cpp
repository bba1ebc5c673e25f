// carrum-sim: a simulated Carrum motor box on a pseudo-terminal.
//
//   carrum-sim --dir DIR [--device-file PATH] [--link PATH] [--period-ms 100] [--status JSON]
//              [--pose PATH] [--pose-log CSV] [--start X,Y,HEADING]
//   carrum-sim --dir DIR --send '{"cmd":"flag"}'      (talk to a running box)
//
// It publishes its device path (stdout, --device-file, and a link at --link that it removes
// when it ends, unless re-pointed meanwhile), answers version requests, sends a
// status frame every period, sends the flag frame, text lines and raw bytes on request,
// records every frame it receives (DIR/frames.log and the "frames" request), and takes a
// firmware burn, rebuilding each image in DIR/burn_<target>.bin. One frame per write. The
// heartbeats' wheel targets drive a simulated cart whose pose goes to the pose record (--pose)
// and a CSV (--pose-log); --start places it in the world (metres, radians).

#include "carrum_sim/box.hpp"
#include "carrum_sim/client.hpp"

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using json = nlohmann::json;
using carrumsim::Box;

namespace {

int usage() {
  std::cerr << "usage: carrum-sim --dir DIR [--device-file PATH] [--link PATH] [--period-ms MS] [--status JSON]\n"
               "                  [--pose PATH] [--pose-log CSV] [--start X,Y,HEADING]\n"
               "       carrum-sim --dir DIR --send JSON\n";
  return 2;
}

carrumsim::Pose parsePose(const std::string& text) {
  carrumsim::Pose p;
  std::istringstream in(text);
  char c1 = 0, c2 = 0;
  if (!(in >> p.x >> c1 >> p.y >> c2 >> p.heading) || c1 != ',' || c2 != ',' || !(in >> std::ws).eof() ||
      !std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.heading))
    throw std::invalid_argument("--start wants X,Y,HEADING (metres, radians)");
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, deviceFile, link, send, status;
  int period = 100;
  carrumsim::MotionOptions motion;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
      return argv[++i];
    };
    try {
      if (a == "--dir") dir = value();
      else if (a == "--device-file") deviceFile = value();
      else if (a == "--link") link = value();
      else if (a == "--period-ms") period = std::stoi(value());
      else if (a == "--send") send = value();
      else if (a == "--status") status = value();
      else if (a == "--pose") motion.posePath = value();
      else if (a == "--pose-log") motion.poseLog = value();
      else if (a == "--start") motion.start = parsePose(value());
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
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    std::cerr << "carrum-sim: cannot make the folder " << dir << ": " << ec.message() << std::endl;
    return 1;
  }
  Box box(dir, period, motion);
  if (!box.open(deviceFile, link)) return 1;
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
