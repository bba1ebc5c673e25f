/*
 * Turns the shared cart state and flags into three line levels, once a pass, and carries out the
 * closing steps of an update. pass() picks a colour by precedence and writes it; in the Update
 * state it leaves the choice to updatePattern(), which may call finishUpdate(). The blink phase
 * lives in the shared flags, so clearing it there makes the next blink start lit. setBurnStatus()
 * must come before start(), because the thread reads burn_ without a lock.
 */
#include "rollhub/lamp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace rollhub {
namespace {

// write may take fewer bytes than asked, so the loop goes on with the rest: if 3 of 8 bytes are
// taken, the next call offers 5.
bool write_all(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The result marker: written in place, never through a link planted at its path.
void write_marker(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  // With a link at the path the open fails and the marker is skipped without an exception, so the
  // later steps still run.
  if (fd < 0) return;
  static const char kText[] = "SUCCESS\n";
  write_all(fd, kText, sizeof kText - 1);
  ::close(fd);
}

// The update's release versions file over the installed one: the source is not read through
// a link nor taken from another user, and the copy lands through a temporary file renamed
// over the target.
void copy_versions(const std::string& from, const std::string& to, spdlog::logger& logger) {
  const auto read = readOwnFile(from, &logger, "update versions");
  if (read.outcome != platform::BoundedRead::Outcome::read) return;
  write_file_atomic(to, read.text, kPublishedFileMode);
}

std::shared_ptr<platform::gpio::Pins> pins_from(const Config::Led& led) {
  const auto lines = platform::gpio::parse_line_map(led.lines);
  if (led.chip.empty() || !lines) return std::make_shared<platform::gpio::NoopPins>();
  return platform::gpio::make_pins(led.chip, *lines);
}

}  // namespace

// Members are set in declaration order, so config_ is ready when pins_from reads it. The chip and
// line map are read only here, the pin numbers again on each pass.
Lamp::Lamp(const HubContext& context, LampOptions options)
    : config_(context.config),
      logger_(context.logger),
      state_(context.segment),
      flags_(context.flags),
      pins_(options.pins ? std::move(options.pins) : pins_from(config_->get()->led)),
      runner_(options.runner ? std::move(options.runner) : std::make_shared<SpawnRunner>()),
      paths_(std::move(options.paths)),
      useSudo_(options.useSudo.value_or(::geteuid() != 0)) {}

Lamp::~Lamp() { stop(); }

void Lamp::gpio_Init() {
  const Config::Led led = config_->get()->led;
  pins_->setup();
  pins_->pin_mode_output(led.R);
  pins_->pin_mode_output(led.G);
  pins_->pin_mode_output(led.B);
}

// Flips the phase, then shows the colour if it is now true: from false, one call gives the colour
// and the next gives dark. Two calls in one pass would cancel out.
LampLines Lamp::blinking(LampLines colour) {
  const bool lit = !flags_->blink.load();
  flags_->blink = lit;
  return lit ? colour : lamp::kDark;
}

void Lamp::write(const Config::Led& pins, LampLines lines) {
  pins_->digital_write(pins.R, lines.r);
  pins_->digital_write(pins.G, lines.g);
  pins_->digital_write(pins.B, lines.b);
}

void Lamp::finishUpdate(const std::string& releaseVersions) {
  try {
    write_marker(paths_.resultMarker);
    copy_versions(paths_.updateVersions, releaseVersions, *logger_);
    // The flag that chose the steps is cleared before the script runs: once per setting.
    std::string which;
    // exchange reads and clears in one atomic step. With both flags set, newUpdate goes first and
    // restoreUpdate stays set for the next pass.
    if (flags_->newUpdate.exchange(false)) {
      which = "newUpdate";
    } else {
      flags_->restoreUpdate = false;
      which = "restoreUpdate";
    }
    std::vector<std::string> argv;
    if (useSudo_) argv.push_back("sudo");
    argv.insert(argv.end(), {"bash", paths_.restoreScript, which});
    runner_->run(argv);  // its exit status is not looked at
    logger_->info("burn success");
  } catch (const std::exception&) {
    flags_->updateFail = true;
    logger_->error("burn cp fail");
  }
}

LampLines Lamp::updatePattern(bool burnSuccess, bool burnFail, const Config::Led& pins,
                              const std::string& releaseVersions) {
  if (flags_->updateSuccess.load() && burnSuccess) {
    flags_->blink = !flags_->blink.load();
    if (flags_->newUpdate.load() || flags_->restoreUpdate.load()) {
      // pass() writes only after this returns, so the lamp is darkened here, before the script
      // holds up the thread. The phase is then forced so that green follows the steps.
      write(pins, lamp::kDark);
      flags_->blink = true;
      finishUpdate(releaseVersions);
    }
    return flags_->blink.load() ? lamp::kGreen : lamp::kDark;
  }
  if (flags_->updateFail.load() || burnFail) {
    logger_->error(flags_->updateFail.load() ? "updateAllApp burn fail" : "Carrum burn fail");
    return lamp::kRed;
  }
  if (burnSuccess) return blinking(lamp::kBlue);
  if (flags_->carrumUpdate.load() || flags_->newUpdate.load() || flags_->restoreUpdate.load()) {
    const bool lit = !flags_->blink.load();
    flags_->blink = lit;
    return {lit, lit, 1};  // white and blue in turn
  }
  return lamp::kWhite;
}

LampLines Lamp::pass() {
  const ConfigPtr cfg = config_->get();
  const CommonInfo& st = *state_->info();

  if (flags_->settled.load()) {
    settle_ = 0;
  } else {
    // Counts passes, not measured time: 4000 after the fourth unsettled pass, 5000 after the
    // fifth, which exceeds 4999. The flag is read again below, so that fifth pass can already show
    // a fault.
    settle_ = static_cast<uint16_t>(settle_ + 1000);
    if (settle_ > 4999) {
      flags_->blink = false;
      flags_->settled = true;
    }
  }
  const bool settled = flags_->settled.load();

  const CartState cartState = st.mode.cartState.load();
  const uint16_t ownFault = st.mode.ownFault.load();
  const uint32_t carrumStatus = st.box.carrumStatus.load();
  LampLines out;
  // The first match wins: an update hides faults, and the steady faults come before the low
  // battery, so both together do not blink.
  if (cartState == CartState::Update) {
    out = updatePattern(burn_ && burn_->burnSuccess.load(), burn_ && burn_->burnFail.load(), cfg->led,
                        cfg->path.totalVersionJson);
  } else if (!flags_->visionReady.load()) {
    out = lamp::kWhite;
  } else if (settled && anyOf(ownFault, OwnBit::BodyFlip | OwnBit::ImuInitFail | OwnBit::VisionImageLock)) {
    out = lamp::kRed;
  } else if (settled && (st.vision.visionFault.load() & kAnyVisionFault) != 0) {
    out = lamp::kRed;
  } else if (settled && anyOf(carrumStatus, kForceMrFaults)) {
    out = lamp::kRed;
  } else if (settled && anyOf(carrumStatus, CarrumBit::LowBattery)) {
    out = blinking(lamp::kRed);
  } else {
    const bool lost = anyOf(ownFault, OwnBit::VisionLost);
    switch (cartState) {
      case CartState::SB: out = blinking(lamp::kYellow); break;
      case CartState::RC: out = blinking(lamp::kBlue); break;
      case CartState::VTK: out = lost ? lamp::kGreen : blinking(lamp::kGreen); break;
      case CartState::VTM: out = lost ? lamp::kMagenta : blinking(lamp::kMagenta); break;
      case CartState::MR: out = lamp::kCyan; break;
      default: out = lamp::kWhite; break;
    }
  }
  write(cfg->led, out);
  return out;
}

void Lamp::start() {
  // Without this, a second start would let the new thread run beside the old one until the
  // assignment joined it.
  stop();
  thread_ = std::jthread([this](std::stop_token st) {
    name_thread("cartLedRGBCtl");
    while (!st.stop_requested()) {
      try {
        pass();
      } catch (const std::exception& e) {
        logger_->error("cartLedRGBCtl: {}", e.what());
      } catch (...) {
        logger_->error("cartLedRGBCtl: unknown error");
      }
      pause_for(st, std::chrono::seconds(1));
    }
  });
}

// Does nothing when no thread is running, so it can be repeated. The join waits for a pass in
// progress, including its restore script, and must not be made from the lamp thread itself.
void Lamp::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace rollhub
