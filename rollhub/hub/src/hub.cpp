/*
 * Builds the running program around one HubContext. The constructor creates the shared state
 * record, gives it start values, lays the configuration and settings files over them, and then
 * builds the worker objects. FIFO commands, mode actions and beeps pass between those objects
 * through lambdas set up here, so the order of building and tearing down matters. Configuration
 * moves as constant snapshots, replaced whole and handed on by setConfig, while settings go
 * straight into the state record. The same read methods serve start-up and the watch's later
 * rereads.
 */
#include "rollhub/hub.hpp"

#include <spdlog/async.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "platform/bounded_file.hpp"
#include "platform/log_file.hpp"

namespace rollhub {

namespace fs = std::filesystem;

namespace {
// The base class is built in the initialiser list, before the record or the run logger exists, so
// its first context carries just the key. The constructor body completes a copy and rebinds to it.
HubContext contextFor(const StateKey& key) {
  HubContext context;
  context.key = key;
  return context;
}
}  // namespace

std::shared_ptr<spdlog::logger> makeRunLogger(const std::string& path) {
  // The pool belongs to the whole process, so a second call shares it. Its single worker thread
  // writes queued messages in order.
  if (!spdlog::thread_pool()) spdlog::init_thread_pool(8192, 1);
  // A full disk drops lines (told once each way) instead of one spdlog error a second.
  auto sink = std::make_shared<platform::LogFileSink>(path);
  // With the `block` policy, a thread that logs into a full queue waits for room instead of losing
  // the message.
  auto logger = std::make_shared<spdlog::async_logger>(
      "rollhub", sink, spdlog::thread_pool(), spdlog::async_overflow_policy::block);
  // Registering a name twice throws, so an earlier "rollhub" logger is dropped first and this
  // function can be called again in one process.
  spdlog::drop("rollhub");
  spdlog::register_logger(logger);
  // Applies to the loggers registered by now, so it must follow register_logger.
  spdlog::set_pattern("[%Y-%m-%d %T:%e][%l]: %v", spdlog::pattern_time_type::local);
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::debug);
  return logger;
}

namespace {
// A bound in bytes (platform::parse_byte_bound) into `out`; false for any other text.
bool parseBytes(const std::string& text, std::size_t& out) {
  const auto bound = platform::parse_byte_bound(text);
  // A refused text leaves `out` untouched, so the caller's earlier value stands.
  if (bound) out = *bound;
  return bound.has_value();
}
}  // namespace

// Options are applied as they are met: a repeated one overrides the earlier, and after a false
// return `options` may already be partly changed.
bool parseArguments(int argc, char** argv, HubOptions& options, std::string& error) {
  const char* usage = "usage: rollhub [--dir DIR] [--max-config-bytes N]";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // As the last argument, "--dir" has no value, matches no branch and ends in the usage error.
    if (arg == "--dir" && i + 1 < argc) {
      options.programDir = argv[++i];
    } else if (arg.rfind("--dir=", 0) == 0) {
      options.programDir = arg.substr(6);
    } else if (arg == "--max-config-bytes" && i + 1 < argc && parseBytes(argv[i + 1], options.maxConfigBytes)) {
      // The condition has already parsed and stored the value, so what remains is to skip it. The
      // "=" form below needs no skip, hence its empty body; 19 is the length of
      // "--max-config-bytes=".
      ++i;
    } else if (arg.rfind("--max-config-bytes=", 0) == 0 && parseBytes(arg.substr(19), options.maxConfigBytes)) {
    } else {
      error = usage;
      return false;
    }
  }
  // "--dir=" gets this far with an empty text. Paths are built as programDir + "/runTime.txt", so
  // an empty directory would put them at the file system's root.
  if (options.programDir.empty()) {
    error = usage;
    return false;
  }
  // A moved program directory takes the state record's key with it, so runs in different
  // directories never meet.
  if (options.programDir != kDefaultProgramDir && !options.key.fixed)
    options.key.path = options.programDir;
  return true;
}

rollhubClass::rollhubClass(HubOptions options)
    : commonClass(contextFor(options.key)),
      programDir_(std::move(options.programDir)),
      maxConfigBytes_(options.maxConfigBytes) {
  // The inherited file-creation mask stays (never zeroed), but nothing rollhub creates may be
  // world-writable; modes that matter (FIFOs, files it rewrites) are set explicitly.
  const mode_t mask = ::umask(0);
  ::umask(mask | S_IWOTH);
  // Both values go into the log's name, so they are needed before the logger: run 7 writes
  // rtlog_7_<timestamp>.log. The count keeps names apart even if the clock is set back.
  getTimestamp();
  getRunningCnt();

  const fs::path rtlog = fs::path(programDir_) / "rtlog";
  std::error_code ec;
  fs::create_directories(rtlog, ec);
  runLogPath_ = (rtlog / ("rtlog_" + std::to_string(runCount_) + "_" + startTimestamp_ + ".log")).string();
  try {
    logger = makeRunLogger(runLogPath_);
  } catch (const std::exception& e) {
    std::cout << "run log " << runLogPath_ << ": " << e.what() << std::endl;
  }
  logger->debug("pwd:{}", programDir_);

  // The one context every class is handed: the record created here, the configuration slot,
  // the flags, the run logger, the clock and the beep relay.
  HubContext context = context_;
  context.logger = logger;
  StateSegment::Error error{};
  context.segment = StateSegment::create(shmKey, &error);
  if (!context.segment) {
    std::cout << (error == StateSegment::Error::Shmat ? "shmat failed" : "shmget failed")
              << std::endl;
    // The worker pointers and modes_ stay null here, which run() and the destructor test for.
    return;
  }
  // Must come before the init calls below: they write through `state` and `segment_`, which have
  // no record until this context is bound.
  rebind(std::move(context));

  commonInfo_Init();
  config_Init();
  settings_Init();
  context_.flags->modeChanged.store(false);
  context_.flags->modeDigitCount.store(0);
  context_.flags->blink.store(false);

  // The file under init/ comes first and the program directory's own file second, each read
  // starting from the configuration in force.
  readConfigJson(true);
  readConfigJson(false);

  logger->info("rollhubVersion :{} | {} {}", kRollhubVersion, __DATE__, __TIME__);
  // Needs the configuration files read first, since they can set the path of the version file.
  insertVersionJson(config()->path.versionJson, "rollhubVersion", kRollhubVersion);

  readSettingJson(true);
  readSettingJson(false);

  // The other classes are wired in below; the FIFO readers call them through these.
  FifoHooks fifoHooks;
  // link_ and imu_ are built further down, after createPipe, so these hooks test their pointers. A
  // call that comes too early does nothing, and readyToBurn answers false.
  fifoHooks.noParm = [this](uint8_t c) {
    if (link_) link_->sendNoParmCmd(c);
  };
  fifoHooks.readyToBurn = [this] { return link_ && link_->readyToBurnCarrum(); };
  fifoHooks.imuCaliBias = [this] {
    if (imu_) imu_->imuRequestCaliBias();
  };
  fifoHooks.setYaw = [this](float a) {
    if (imu_) imu_->setYaw(a);
  };
  fifo_ = std::make_unique<FifoSide>(context_, std::move(fifoHooks));
  fifo_->createPipe();

  context_.flags->visionReady.store(false);

  LampOptions lampOptions;
  lampOptions.paths.restoreScript = programDir_ + "/restore.sh";
  lamp_ = std::make_unique<Lamp>(context_, std::move(lampOptions));
  lamp_->gpio_Init();

  driving_ = std::make_unique<Driving_Thread>(context_);
  imu_ = std::make_unique<IMU_Thread>(context_);
  link_ = std::make_unique<baseInfo_Thread>(context_, programDir_, startTimestamp_, runCount_);
  // The relay keeps a plain pointer to the link, so it must be detached before link_ is reset, as
  // the destructor does.
  context_.beeps->attach([link = link_.get()](uint8_t a, uint8_t b) { link->sendBeepSoundCmd(a, b); });

  // Created after the three workers, so that setConfig finds them all. A settings change needs no
  // such handing on.
  watch_ = std::make_unique<ConfigWatch>(
      programDir_, logger,
      [this] {
        readConfigJson(false);
        setConfig();
      },
      [this] { readSettingJson(false); });
  watch_->start();
  // The burn status belongs to the link and is handed over before the lamp's thread starts.
  lamp_->setBurnStatus(link_->burnStatus());
  lamp_->start();

  // These hooks use their targets without a test: all of them exist by now, and the mode loop that
  // calls them must have returned before this object is destroyed.
  ModeHooks modeHooks;
  modeHooks.clearAction = [this] { driving_->clearAction(); };
  modeHooks.addAction = [this](const std::string& text, int index) {
    driving_->addAction(text, index);
  };
  modeHooks.setPitch = [this](float a) { imu_->setPitch(a); };
  modeHooks.sendRollhubState = [this](const std::string& d) { fifo_->sendRollhubState(d); };
  modeHooks.sendRollhubVisionInfo = [this] { fifo_->sendRollhubVisionInfo(); };
  modes_ = std::make_unique<ModeMachine>(context_, std::move(modeHooks));
}

rollhubClass::~rollhubClass() {
  // An orderly stop: the cart stands first (the box's last frame, before anything else
  // stops), then the threads (they use everything else), then the objects.
  if (link_) link_->standStill();
  // The watch's callback reaches driving_, imu_ and link_, and the FIFO hooks reach the last two,
  // so both are stopped before any of those is reset.
  if (watch_) watch_->stop();
  if (lamp_) lamp_->stop();
  if (fifo_) fifo_->stop();
  imu_.reset();  // it may beep through the link
  context_.beeps->detach();
  link_.reset();
  driving_.reset();
  lamp_.reset();
  fifo_.reset();
  if (logger) logger->flush();
}

void rollhubClass::run(std::stop_token stop) {
  if (!modes_) return;
  modes_->run(stop);
}

void rollhubClass::getTimestamp() { startTimestamp_ = local_time_text("%Y%m%d_%H%M%S"); }

void rollhubClass::getRunningCnt() {
  const std::string path = programDir_ + "/runTime.txt";
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling symlink counts as present and goes
  // through readOwnFile instead of being treated as a first run.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    std::cout << "runTimePath is not exist: " << path << std::endl;
    fs::create_directories(programDir_, ec);
    write_file_atomic(path, "1");
    runCount_ = 1;
    return;
  }
  const auto read = readOwnFile(path, nullptr, "runTimePath");
  // The run log does not exist yet: a refused or unreadable file is told where the missing
  // one is.
  if (const auto text = notReadText(
          path, read.outcome == platform::BoundedRead::Outcome::refused ? std::optional<std::string>(read.refusal) : std::nullopt,
          read.error))
    std::cout << "runTimePath " << path << " " << *text << std::endl;
  // Text "41" makes this run 42. Text that doesn't start with a number parses as 0, so counting
  // restarts at 1.
  runCount_ = std::strtoull(read.text.c_str(), nullptr, 10) + 1;
  write_file_atomic(path, std::to_string(runCount_));
}

void rollhubClass::commonInfo_Init() {
  CommonInfo& s = *state;
  s.box.batVoltageLow.store(30.0f);
  s.mode.nextCartState.store(CartState::None);
  s.mode.cartState.store(CartState::None);
  // The cart starts paused with its motors not released, set before any worker exists that could
  // act on these flags.
  set_bits(s.mode.stateFlags, StateBit::CartPause);
  clear_bits(s.wheels.driveFlags, DriveBit::MotorRelease);
  s.box.realSpeedLeft.store(0);
  s.box.realSpeedRight.store(0);
  s.box.targetSpeedLeft.store(0);
  s.box.targetSpeedRight.store(0);
  s.box.temperatureLeft.store(0);
  s.box.temperatureRight.store(0);
  s.box.batVoltage.store(0);
  s.box.batRatio.store(0);
  s.vision.visionFault.store(0);
  s.inertial.pitch.store(0);
  s.inertial.roll.store(0);
  s.inertial.yaw.store(0);
  s.obstacle.usDist.store(0);
  s.obstacle.usSpeed.store(0);
  s.obstacle.lidarDist.store(0);
  s.obstacle.lidarSpeed.store(0);
  s.mode.agvTimeStamp.store(0);
  // "NULL" is a literal text meaning no value yet, not a null pointer. The four names are set
  // within one update call.
  segment_->texts().update([](StateTexts::Values& v) {
    v.routeName = v.lineName = v.nowStion = v.nextStion = "NULL";
  });
  version = Version{};
  version.releaseVersion = version.spareVersion1 = version.visionVersion = "NULL";
  version.spareVersion2 = version.iapVersion = version.carrumVersion = "NULL";
  version.cc2530Version = version.handsetVersion = "NULL";
  version.wavelinkVersion.clear();
}

void rollhubClass::config_Init() {
  // The start values of the whole record (the battery and motor ones included) are the
  // member initialisers of Config.
  storeConfig(std::make_shared<const Config>());
}

void rollhubClass::settings_Init() {
  // The defaults are kept as a member because each later settings read is given them again.
  settingsDefaults_ = SettingsDefaults{};
  applySettingsDefaults(settingsDefaults_, *state, segment_->texts());
}

// Called back from within readConfigFile, before the new configuration is stored. Paths must
// therefore come from `cfg`, as config() still returns the previous snapshot.
void rollhubClass::onVersionPath(VersionSource source, const Config& cfg) {
  switch (source) {
    case VersionSource::Total: {
      version.releaseVersion = getTotalVersion(cfg.path.totalVersionJson, logger.get());
      logger->info("totalVersionJson {}:{}", cfg.path.totalVersionJson, version.releaseVersion);
      insertVersionJson(cfg.path.versionJson, "Version", version.releaseVersion);
      break;
    }
    case VersionSource::Vision: {
      // The vision and wavelink versions are kept in brackets, "4.0" as "[4.0]", and an empty
      // result as "[]"; the release version is kept bare.
      version.visionVersion = "[" + getVisionVersion(cfg.path.visionVersion, logger.get()) + "]";
      logger->info("visionVersion {}:{}", cfg.path.visionVersion, version.visionVersion);
      insertVersionJson(cfg.path.versionJson, "visionVersion", version.visionVersion);
      break;
    }
    case VersionSource::Wavelink: {
      logger->info("wavelinkVersion:{}", cfg.path.wavelinkVersion);
      version.wavelinkVersion = "[" + getwavelinkVersion(cfg.path.wavelinkVersion, logger.get()) + "]";
      logger->info("wavelinkVersion {}:{}", cfg.path.wavelinkVersion, version.wavelinkVersion);
      insertVersionJson(cfg.path.versionJson, "wavelinkVersion", version.wavelinkVersion);
      break;
    }
  }
}

void rollhubClass::readConfigJson(bool init) {
  const std::string path = programDir_ + (init ? "/init/config.json" : "/config.json");
  // Works on a copy: if readConfigFile returns false, the copy is dropped and the configuration in
  // force stays. Holders of an older snapshot never see it change.
  Config next = *config();
  FileProblems problems;
  if (readConfigFile(path, next, *logger,
                     [this](VersionSource s, const Config& c) { onVersionPath(s, c); }, &problems,
                     maxConfigBytes_))
    storeConfig(std::make_shared<const Config>(std::move(next)));
  fileHealth_.report(path, problems, *logger);
}

void rollhubClass::readSettingJson(bool init) {
  const std::string path = programDir_ + (init ? "/init/settings.json" : "/settings.json");
  FileProblems problems;
  readSettingsFile(path, settingsDefaults_, *config(), *state, segment_->texts(), *logger, &problems,
                   maxConfigBytes_);
  fileHealth_.report(path, problems, *logger);
}

void rollhubClass::setConfig() {
  // Taken once, so the three workers get the same snapshot even if a newer one is stored
  // meanwhile.
  const ConfigPtr cfg = config();
  if (driving_) driving_->setConfig(cfg);
  if (imu_) imu_->setConfig(cfg);
  if (link_) link_->setConfig(cfg);
}

}  // namespace rollhub
