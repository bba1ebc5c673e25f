#pragma once
// Reading config.json and settings.json (each after its init/ copy) with the acceptance rules
// of every key, and the watch that re-reads them when they change.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/bounded_file.hpp"
#include "rollhub/config.hpp"
#include "rollhub/state.hpp"
#include "rollhub/versions.hpp"

namespace rollhub {

// The three path keys that name a version source.
enum class VersionSource { Total, Vision, Wavelink };

// What kept one reading of a file, or some of its values, from being used.
struct FileProblems {
  bool missing = false;           // no file there: nothing to use, nothing wrong
  std::string unusable;           // why the file was not used at all; empty when it was
  std::vector<std::string> keys;  // each value that was not taken, naming its key
};

// The largest configuration or settings file taken (1 MiB, ample for either); a larger one
// is refused whole. `rollhub --max-config-bytes N` sets another bound.
inline constexpr std::size_t kMaxConfigFileBytes = platform::kConfigFileBytes;

// Reads one configuration file over `config`. A file that is missing, unreadable, empty,
// larger than `maxBytes`, malformed or whose top level is not an object changes nothing;
// the result is then false.
// A value that is not accepted leaves its member as it was. Either is told in `problems`
// when given (the caller reports it, see FileHealth). `onVersionPath` is called when a
// version-source key is accepted, with the configuration as read so far.
bool readConfigFile(const std::string& path, Config& config, spdlog::logger& log,
                    const std::function<void(VersionSource, const Config&)>& onVersionPath = {},
                    FileProblems* problems = nullptr, std::size_t maxBytes = kMaxConfigFileBytes);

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
// the configuration. False (nothing changed) when the file does not parse as an object;
// `problems` as for the configuration.
bool readSettingsFile(const std::string& path, const SettingsDefaults& defaults,
                      const Config& config, CommonInfo& info, StateTexts& texts,
                      spdlog::logger& log, FileProblems* problems = nullptr,
                      std::size_t maxBytes = kMaxConfigFileBytes);

// Tells the run log, once, what is wrong with each file: a problem is logged (error level)
// when it first shows, and again only after a reading without it; a file that had problems
// logs "<path> read again" (info level) at its next reading without any. A file that goes on
// failing the same way while it is re-read stays quiet. A missing file is no problem.
class FileHealth {
 public:
  void report(const std::string& path, const FileProblems& problems, spdlog::logger& log);

 private:
  std::mutex mutex_;
  std::map<std::string, std::set<std::string>> reported_;  // by path
};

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
