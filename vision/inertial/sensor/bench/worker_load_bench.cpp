// The inertial worker at rest: the share of one core its process uses at the sample
// configuration's rate (delta_t 0.02 s, both filters on), on the simulated chip, measured
// from /proc/PID/stat over ten seconds after its calibration.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "vision/inertor.hpp"

namespace {

// The cal sizes make the worker take 500 gyroscope and 1000 accelerometer readings before its
// first status line.
vision::json entry() {
  return vision::json{{"enable", true}, {"smbus", "sim"}, {"addr", "0x68"},
                      {"orientation", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, {"gyro_config_index", 0},
                      {"accel_config_index", 0}, {"affinity", vision::json::array()}, {"niceness", 0},
                      {"oom_adj", nullptr}, {"oom_score_adj", nullptr}, {"gyro_cal_size", 500},
                      {"accel_cal_size", 1000}, {"delta_t", 0.02},
                      {"kalmanfilter", {{"enable", true}, {"Q", 0.001}, {"R", 0.03}}},
                      {"smoothener", {{"enable", true}, {"rc", 0.1}}},
                      {"complementaryfilter",
                       {{"x", {{"enable", true}, {"tau", 0.98}}},
                        {"y", {{"enable", true}, {"tau", 0.98}}},
                        {"z", {{"enable", false}, {"tau", 0.98}}}}}};
}

// The worker: a child of one of this process's threads running vision-worker.
pid_t worker_pid() {
  // A task's children file lists only the children which that thread started, and the worker is
  // started by the front end's loader thread, so every thread is searched.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(task.path() / "children");
    pid_t pid;
    while (f >> pid) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      // The kernel cuts comm to 15 characters; this name has 13 and fits whole.
      if (std::getline(comm, name) && name == "vision-worker") return pid;
    }
  }
  return -1;
}

// utime + stime in clock ticks.
long cpu_ticks(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  // The command name in parentheses may itself hold spaces or brackets, so parsing starts after
  // the last one. Skipping two characters lands on field 3, the state.
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // i is the field's number in the stat line, counted from 1: 14 is utime, 15 is stime.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

void BM_WorkerAtRest(benchmark::State& state) {
  auto logger = std::make_shared<spdlog::logger>("inertor");
  auto conf = vision::Conf::from_json(vision::json{{"imu", {{"mpu6050", entry()}}}});
  for (auto _ : state) {
    vision::Inertor inertor(logger, conf);
    while (!inertor[vision::IMU_STATUS::YAW]) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t pid = worker_pid();
    if (pid < 0) {
      state.SkipWithError("no worker process found");
      // Leaving without stop() still ends the worker, through the destructor of inertor.
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    const long c0 = cpu_ticks(pid);
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long c1 = cpu_ticks(pid);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Ticks become seconds, then a share of the measured wall time: 40 ticks at 100 per second
    // over 10 s give 4 percent.
    state.counters["cpu_percent"] = 100.0 * double(c1 - c0) / double(::sysconf(_SC_CLK_TCK)) / wall;
    inertor.stop();
  }
}
// One iteration already lasts over ten seconds, and a further one would overwrite the counter.
BENCHMARK(BM_WorkerAtRest)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
