// world-metrics: how well the cart followed its person in one run of the simulated world.
//
//   world-metrics --truth CSV --pose CSV --rtlog FILE|DIR --clocks FILE
//                 [--scenario JSON [--scenario-clock FILE]] [--band MIN,MAX] [--label TEXT] [--csv OUT]
//   world-metrics --stamp-clocks FILE      (writes both clocks now: the run's clock stamp)
//   world-metrics --describe SCENARIO      (duration=, start=X,Y,HEADING_RAD, band=MIN,MAX)
//
// Prints the metrics as a table; --csv appends them as one row (the header first when the
// file is new). With --scenario-clock (the world camera's clock file: the CLOCK_MONOTONIC time
// of scenario time 0) and --scenario, only the scenario's duration from then on is judged.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "world_metrics/metrics.hpp"

namespace fs = std::filesystem;
using namespace worldmetrics;

namespace {

int usage() {
  std::cerr << "usage: world-metrics --truth CSV --pose CSV --rtlog FILE|DIR --clocks FILE\n"
               "                     [--scenario JSON [--scenario-clock FILE]] [--band MIN,MAX] [--label TEXT]\n"
               "                     [--csv OUT]\n"
               "       world-metrics --stamp-clocks FILE\n"
               "       world-metrics --describe SCENARIO\n";
  return 2;
}

std::ifstream openIn(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return in;
}

// The run log: a file, or every rtlog_*.log of a folder in name order.
RunLog readLogs(const std::string& path) {
  std::vector<fs::path> files;
  if (fs::is_directory(path)) {
    for (const auto& f : fs::directory_iterator(path))
      if (f.path().extension() == ".log") files.push_back(f.path());
    std::sort(files.begin(), files.end());
  } else {
    files.emplace_back(path);
  }
  RunLog all;
  for (const auto& f : files) {
    auto in = openIn(f.string());
    auto one = readRunLog(in);
    all.modes.insert(all.modes.end(), one.modes.begin(), one.modes.end());
    all.messages.insert(all.messages.end(), one.messages.begin(), one.messages.end());
    all.stops.insert(all.stops.end(), one.stops.begin(), one.stops.end());
  }
  return all;
}

nlohmann::json readScenario(const std::string& path) {
  auto in = openIn(path);
  return nlohmann::json::parse(in, nullptr, true, true);
}

// The distance band of a scenario: "keep" {"min", "max"}, metres.
void bandFromScenario(const nlohmann::json& j, Settings& s) {
  if (!j.contains("keep")) return;
  s.bandMin = j.at("keep").at("min").get<double>();
  s.bandMax = j.at("keep").at("max").get<double>();
}

// What the scripts need of a scenario, as shell assignments: its duration (s), the cart's
// start (x,y m and heading rad, carrum-sim's --start) and the band.
std::string describe(const nlohmann::json& j) {
  Settings s;
  bandFromScenario(j, s);
  double x = 0, y = 0, headingDeg = 0;
  if (j.contains("cart")) {
    const auto& c = j.at("cart");
    if (c.contains("start")) {
      x = c.at("start").at(0).get<double>();
      y = c.at("start").at(1).get<double>();
    }
    headingDeg = c.value("heading_deg", 0.0);
  }
  char b[256];
  std::snprintf(b, sizeof(b), "duration=%g\nstart=%g,%g,%.9g\nband=%g,%g\n", j.value("duration", 30.0), x, y,
                headingDeg * 3.14159265358979323846 / 180, s.bandMin, s.bandMax);
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::string truthPath, posePath, logPath, clocksPath, scenario, scenarioClock, band, label = "run", csv, stamp,
      describePath;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    const std::string v = argv[++i];
    if (a == "--truth") truthPath = v;
    else if (a == "--pose") posePath = v;
    else if (a == "--rtlog") logPath = v;
    else if (a == "--clocks") clocksPath = v;
    else if (a == "--scenario") scenario = v;
    else if (a == "--scenario-clock") scenarioClock = v;
    else if (a == "--band") band = v;
    else if (a == "--label") label = v;
    else if (a == "--csv") csv = v;
    else if (a == "--stamp-clocks") stamp = v;
    else if (a == "--describe") describePath = v;
    else return usage();
  }
  try {
    if (!stamp.empty()) {
      std::ofstream(stamp) << clockStamp();
      return 0;
    }
    if (!describePath.empty()) {
      std::cout << describe(readScenario(describePath));
      return 0;
    }
    if (truthPath.empty() || posePath.empty() || logPath.empty() || clocksPath.empty()) return usage();
    Settings settings;
    if (!scenario.empty()) {
      const auto j = readScenario(scenario);
      bandFromScenario(j, settings);
      if (!scenarioClock.empty()) {
        auto in = openIn(scenarioClock);
        double start = 0;
        if (!(in >> start)) throw std::runtime_error("the scenario clock " + scenarioClock + " holds no time");
        settings.start = start;
        settings.end = start + j.value("duration", 30.0);
      }
    } else if (!scenarioClock.empty()) {
      return usage();
    }
    if (!band.empty()) {
      char comma = 0;
      std::istringstream b(band);
      if (!(b >> settings.bandMin >> comma >> settings.bandMax) || comma != ',' || settings.bandMin > settings.bandMax)
        return usage();
    }
    auto truthIn = openIn(truthPath);
    auto poseIn = openIn(posePath);
    auto clocksIn = openIn(clocksPath);
    const auto truth = readTruth(truthIn);
    const auto poses = readPoses(poseIn);
    const auto log = readLogs(logPath);
    const auto m = compute(truth, poses, log, readClockOffset(clocksIn), settings);
    char title[160];
    std::snprintf(title, sizeof(title), "%s (band %.2f-%.2f m)", label.c_str(), settings.bandMin, settings.bandMax);
    std::cout << table(m, title);
    if (!csv.empty()) {
      const bool fresh = !fs::exists(csv) || fs::file_size(csv) == 0;
      std::ofstream out(csv, std::ios::app);
      const auto f = fields(m);
      if (fresh) {
        out << "run";
        for (const auto& [name, value] : f) out << ',' << name;
        out << '\n';
      }
      out << label;
      for (const auto& [name, value] : f) out << ',' << value;
      out << '\n';
    }
  } catch (const std::exception& e) {
    std::cerr << "world-metrics: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
