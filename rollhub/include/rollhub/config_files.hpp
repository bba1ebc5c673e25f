#pragma once
// Reading config.json and settings.json (each after its init/ copy) with the acceptance rules
// of every key, and the watch that re-reads them when they change.

#include <spdlog/spdlog.h>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "rollhub/config.hpp"
#include "rollhub/state.hpp"
#include "rollhub/versions.hpp"

namespace rollhub {

// The three path keys that name a version source.
enum class VersionSource { Total, Vision, Wavelink };

// Reads one configuration file over `config`. A file that is missing, unreadable, empty,
// malformed or whose top level is not an object changes nothing and logs nothing; the result
// is then false. `onVersionPath` is called when a version-source key is accepted, with the
// configuration as read so far.
bool readConfigFile(const std::string& path, Config& config, spdlog::logger& log,
                    const std::function<void(VersionSource, const Config&)>& onVersionPath = {});

// The settings start values, kept by the main class to restore them.
struct SettingsDefaults {
  std::string cartTypeName = "Quarn";
  int32_t cartType = 0;
  std::string updatePath = "Wombix/release/Quarn";
  std::string serialNumber = "000000000000";
  std::string language = "gb";
  bool tx_log = false, vision_pipe_log = false, IMU_log = false, VTK_log = false,
       VTM_log = false, Carrum_log = false, Carrum_other_log = false, driving_log = false,
       LR_log = false;
};

// Puts the settings start values into the state record.
void applySettingsDefaults(const SettingsDefaults& defaults, CommonInfo& info, StateTexts& texts);

// Reads one settings file into the state record and rewrites the cart-model file named by
// the configuration. False (nothing changed, nothing logged) when the file does not parse
// as an object.
bool readSettingsFile(const std::string& path, const SettingsDefaults& defaults,
                      const Config& config, CommonInfo& info, StateTexts& texts,
                      spdlog::logger& log);

// Watches the program directory (an editor's rename-save replaces the file, so the folder is
// watched and the names matched) and calls back for every file of interest that a read of
// events names, one second apart. Thread "readJsonModifyInotify".
class ConfigWatch {
 public:
  ConfigWatch(std::string dir, std::shared_ptr<spdlog::logger> logger,
              std::function<void()> onConfig, std::function<void()> onSettings);
  ~ConfigWatch();
  // Starts the thread; the watch is set up on the thread.
  void start();
  void stop();
  // True once the watch is in place (for tests).
  bool watching() const { return watching_.load(); }

 private:
  void run(std::stop_token stop);

  std::string dir_;
  std::shared_ptr<spdlog::logger> logger_;
  std::function<void()> onConfig_;
  std::function<void()> onSettings_;
  std::atomic<bool> watching_{false};
  std::jthread thread_;
};

}  // namespace rollhub
