#pragma once
// The main class: the start-up sequence (program directory, run count, run log, state record,
// configuration and settings, FIFOs, lamp pins, the three worker objects, the watch and lamp
// threads) and then the mode loop on the calling thread.

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "rollhub/carrum.hpp"
#include "rollhub/common.hpp"
#include "rollhub/config_files.hpp"
#include "rollhub/driving.hpp"
#include "rollhub/fifo.hpp"
#include "rollhub/hub_flags.hpp"
#include "rollhub/imu.hpp"
#include "rollhub/lamp.hpp"
#include "rollhub/mode.hpp"

namespace rollhub {

inline constexpr const char* kDefaultProgramDir = "/home/wendle/rollhub";

struct HubOptions {
  std::string programDir = kDefaultProgramDir;
  StateKey key;  // ftok("/tmp", '<') unless the program directory was moved
  std::size_t maxConfigBytes = kMaxConfigFileBytes;  // larger config/settings files are refused
};

class rollhubClass : public commonClass {
 public:
  // Runs the start-up sequence. When the state record cannot be created the required
  // message is printed and ok() is false: nothing else is started.
  explicit rollhubClass(HubOptions options);
  ~rollhubClass();

  bool ok() const { return attached(); }
  // The mode loop, until a stop is requested.
  void run(std::stop_token stop);

  // Start-up steps, public for tests.
  void getTimestamp();
  void getRunningCnt();
  void commonInfo_Init();
  void config_Init();
  void settings_Init();
  void readConfigJson(bool init);
  void readSettingJson(bool init);
  void setConfig();

  const std::string& programDir() const { return programDir_; }
  const std::string& startTimestamp() const { return startTimestamp_; }
  uint64_t runCount() const { return runCount_; }
  const std::string& runLogPath() const { return runLogPath_; }
  HubFlags& flags() { return *context_.flags; }
  const Version& versions() const { return version; }

 private:
  void onVersionPath(VersionSource source, const Config& config);

  std::string programDir_;
  std::size_t maxConfigBytes_;
  std::string startTimestamp_;
  uint64_t runCount_ = 0;
  std::string runLogPath_;
  SettingsDefaults settingsDefaults_;
  FileHealth fileHealth_;
  std::unique_ptr<FifoSide> fifo_;
  std::unique_ptr<Lamp> lamp_;
  std::unique_ptr<Driving_Thread> driving_;
  std::unique_ptr<IMU_Thread> imu_;
  std::unique_ptr<baseInfo_Thread> link_;
  std::unique_ptr<ModeMachine> modes_;
  std::unique_ptr<ConfigWatch> watch_;
};

// Parses "rollhub [--dir DIR] [--max-config-bytes N]". False (with a message in `error`) on
// anything else.
bool parseArguments(int argc, char** argv, HubOptions& options, std::string& error);

// Builds the run logger "rollhub": asynchronous, appending to `path`, pattern
// "[%Y-%m-%d %T:%e][%l]: %v", debug level, flushed on every message.
std::shared_ptr<spdlog::logger> makeRunLogger(const std::string& path);

}  // namespace rollhub
