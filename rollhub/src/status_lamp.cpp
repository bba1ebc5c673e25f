/*
 * Chooses the colour of an RGB lamp about once a second and writes it to three GPIO pins. The
 * thread begun by start() fetches fresh inputs and pin numbers, and pass() ranks update patterns,
 * vision readiness, faults and cart states in that order. The flags are atomics reached through
 * pointers, so whoever supplies them must keep them alive longer than the lamp. The blink phase is
 * one of them and is shared by all blinking patterns. A successful update also runs its finishing
 * steps on the lamp thread, which holds up the lamp until they return.
 */
#include "rollhub/status_lamp.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace rollhub {
namespace {

constexpr int32_t kUpdateMode = 50;

// write() may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
// remaining 6.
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

// The result marker: written in place, but never through a link planted at its path.
void write_marker(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  static const char kText[] = "SUCCESS\n";
  // The terminating null is left out, so the marker is 8 bytes.
  write_all(fd, kText, sizeof kText - 1);
  ::close(fd);
}

// Copies the update's release versions file over the installed one: the source is not
// read through a link, and the copy lands through a temporary file renamed over the target.
void copy_versions(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return;
  // The whole source is read before the target is touched, so a read error leaves the installed
  // file as it was.
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(in, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(in);
      return;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(in);
  // The temporary file sits beside the target because rename() cannot cross file systems.
  std::string tmpl = to + ".XXXXXX";
  int out = ::mkstemp(tmpl.data());
  if (out < 0) return;
  // mkstemp() creates the file with mode 0600, so other users need the fchmod() to read it. The
  // fsync() comes before the rename so that the new name does not refer to data still unwritten.
  bool ok = ::fchmod(out, 0644) == 0 && write_all(out, text.data(), text.size()) && ::fsync(out) == 0;
  // close() stands first so that it runs even when an earlier step failed.
  ok = (::close(out) == 0) && ok;
  if (!ok || ::rename(tmpl.c_str(), to.c_str()) != 0) ::unlink(tmpl.c_str());
}

}  // namespace

StatusLamp::StatusLamp(LampFlags flags, std::shared_ptr<platform::gpio::Pins> pins,
                       std::shared_ptr<CommandRunner> runner, std::shared_ptr<spdlog::logger> logger,
                       LampPaths paths, bool use_sudo)
    : flags_(flags),
      pins_(std::move(pins)),
      runner_(std::move(runner)),
      logger_(std::move(logger)),
      paths_(std::move(paths)),
      use_sudo_(use_sudo) {}

StatusLamp::~StatusLamp() { stop(); }

void StatusLamp::gpio_Init(const LampPins& pins) {
  pins_->setup();
  pins_->pin_mode_output(pins.r);
  pins_->pin_mode_output(pins.g);
  pins_->pin_mode_output(pins.b);
}

// Flips the phase before using it: from false, the first pass shows the colour and the second is
// dark.
LampLines StatusLamp::blinking(LampLines colour) {
  const bool lit = !flags_.blink->load();
  flags_.blink->store(lit);
  return lit ? colour : lamp::kDark;
}

void StatusLamp::write(const LampPins& pins, LampLines lines) {
  pins_->digital_write(pins.r, lines.r);
  pins_->digital_write(pins.g, lines.g);
  pins_->digital_write(pins.b, lines.b);
}

void StatusLamp::finishUpdate() {
  try {
    write_marker(paths_.resultMarker);
    copy_versions(paths_.updateVersions, paths_.releaseVersions);
    // Clear the flag that chose the steps before running them, so they run once per setting.
    std::string which;
    // With both flags set, this pass handles newUpdate and leaves restoreUpdate for the next one.
    if (flags_.newUpdate->exchange(false)) {
      which = "newUpdate";
    } else {
      flags_.restoreUpdate->store(false);
      which = "restoreUpdate";
    }
    std::vector<std::string> argv;
    if (use_sudo_) argv.push_back("sudo");
    argv.insert(argv.end(), {"bash", paths_.restoreScript, which});
    runner_->run(argv);  // its exit status is not looked at
    logger_->info("burn success");
  } catch (const std::exception&) {
    flags_.updateFail->store(true);
    logger_->error("burn cp fail");
  }
}

LampLines StatusLamp::updatePattern(const LampInputs& in, const LampPins& pins) {
  if (flags_.updateSuccess->load() && in.burnSuccess) {
    const bool lit = !flags_.blink->load();
    flags_.blink->store(lit);
    if (flags_.newUpdate->load() || flags_.restoreUpdate->load()) {
      // The lamp goes dark first because the finishing steps block this thread.
      write(pins, lamp::kDark);
      // Forces the lit phase, so the pass that ran the steps ends in green whatever the phase was.
      flags_.blink->store(true);
      finishUpdate();
    }
    return flags_.blink->load() ? lamp::kGreen : lamp::kDark;
  }
  if (flags_.updateFail->load() || in.burnFail) {
    logger_->error(flags_.updateFail->load() ? "updateAllApp burn fail" : "Carrum burn fail");
    return lamp::kRed;
  }
  if (in.burnSuccess) return blinking(lamp::kBlue);
  if (flags_.carrumUpdate->load() || flags_.newUpdate->load() || flags_.restoreUpdate->load()) {
    const bool lit = !flags_.blink->load();
    flags_.blink->store(lit);
    return {lit, lit, 1};  // white and blue in turn
  }
  return lamp::kWhite;
}

// After settled is cleared, faults stay hidden for four passes: the counter goes 1000, 2000, 3000,
// 4000, and at 5000 the fifth pass sets settled and can already show red. The counter returns to 0
// on the next pass that finds settled set.
LampLines StatusLamp::pass(const LampInputs& in, const LampPins& pins) {
  if (flags_.settled->load()) {
    settle_ = 0;
  } else {
    settle_ = static_cast<uint16_t>(settle_ + 1000);
    if (settle_ > 4999) {
      flags_.blink->store(false);
      flags_.settled->store(true);
    }
  }
  const bool settled = flags_.settled->load();

  LampLines out;
  if (in.cartState == kUpdateMode) {
    out = updatePattern(in, pins);
  } else if (!flags_.visionReady->load()) {
    out = lamp::kWhite;
  } else if (settled && (in.ownFault & 0x61)) {
    out = lamp::kRed;
  } else if (settled && (in.visionFault & 0x3FF)) {
    out = lamp::kRed;
  } else if (settled && (in.carrumStatus & 0xCF)) {
    // Tested before bit 10, so a status with both, such as 0x404, gives steady red, not blinking.
    out = lamp::kRed;
  } else if (settled && (in.carrumStatus & (1u << 10))) {
    out = blinking(lamp::kRed);
  } else {
    // Bit 3 is no red fault here; it turns the blinking of states 4 and 5 into a steady colour.
    const bool lost = in.ownFault & (1u << 3);
    switch (in.cartState) {
      case 1: out = blinking(lamp::kYellow); break;
      case 2: out = blinking(lamp::kBlue); break;
      case 4: out = lost ? lamp::kGreen : blinking(lamp::kGreen); break;
      case 5: out = lost ? lamp::kMagenta : blinking(lamp::kMagenta); break;
      case 9: out = lamp::kCyan; break;
      default: out = lamp::kWhite; break;
    }
  }
  write(pins, out);
  return out;
}

void StatusLamp::start(std::function<LampInputs()> inputs, std::function<LampPins()> pins) {
  // Ends an earlier thread before the new one exists, so two threads do not run pass() on the same
  // counter and pins.
  stop();
  thread_ = std::jthread([this, inputs = std::move(inputs), pins = std::move(pins)](std::stop_token st) {
    ::prctl(PR_SET_NAME, "cartLedRGBCtl", 0, 0, 0);
    // Nobody notifies this pair; it serves as a one-second sleep that a stop request cuts short.
    std::mutex m;
    std::condition_variable_any cv;
    while (!st.stop_requested()) {
      // An exception leaving the thread function would terminate the process, so it is logged and
      // the next pass tries again.
      try {
        pass(inputs(), pins());
      } catch (const std::exception& e) {
        logger_->error("cartLedRGBCtl: {}", e.what());
      } catch (...) {
        logger_->error("cartLedRGBCtl: unknown error");
      }
      std::unique_lock lock(m);
      cv.wait_for(lock, st, std::chrono::seconds(1), [] { return false; });
    }
  });
}

// Waits for the pass in progress, finishing steps included. Further calls do nothing.
void StatusLamp::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace rollhub
