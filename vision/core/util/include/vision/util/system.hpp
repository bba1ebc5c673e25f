#pragma once
// Process tuning, shell helpers, host and process probes, the USB reset, screen recording
// and time synchronisation. Everything that touches the machine goes through UtilEnv, so
// tests point /proc, /dev/bus/usb, the programs and the clock somewhere harmless.

#include "vision/forms.hpp"

#include <platform/clock.hpp>
#include <spdlog/logger.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vision::util {

// The usbfs reset request, _IO('U', 20).
inline constexpr unsigned long USBDEVFS_RESET = 21780;

// ---- running programs -----------------------------------------------------------------

// A program run from an argument vector: argv[0] is looked up on PATH when it has no slash.
// The child gets `input` on its standard input (an empty pipe when empty), keeps no other
// descriptor of this process, and starts with default SIGPIPE handling and no blocked signal.
struct CommandRequest {
  std::vector<std::string> argv;
  std::string input;
  bool capture_stderr = false;  // false: the child writes to our standard error
  std::optional<std::chrono::duration<double>> timeout;  // nothing: wait as long as it runs
  std::size_t read_chunk = 65536;                        // bytes per read of its output
  std::string text;  // how the command is named in messages (the shell line, say)
};

struct CommandResult {
  int wait_status = 0;  // as waitpid reports it (exit code c gives c * 256)
  std::string out;
  std::string err;
  // The exit code, or minus the signal number for a child ended by a signal.
  int returncode() const;
};

// The command ran longer than its time-out; it and its process group were killed.
struct TimeoutExpired : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using CommandRunner = std::function<CommandResult(const CommandRequest&)>;

// The real runner. Throws std::system_error when the program cannot be started and
// TimeoutExpired at the time-out.
CommandResult run_command(const CommandRequest& request);

// A started child process. The handle reaps its process: poll and wait collect the status,
// and a handle dropped while the child still runs leaves a reaper behind, so no zombie stays.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (minus the signal number when signalled), or nothing while it runs.
  std::optional<int> poll();
  std::optional<int> wait_for(std::chrono::duration<double> limit);
  int wait();

 private:
  std::optional<int> reap(bool block);
  pid_t pid_;
  std::mutex mutex_;
  std::optional<int> code_;
};

// Starts a program in the background with standard input from /dev/null and standard output
// and error appended to output_path (created 0600 when missing).
std::shared_ptr<ChildProcess> spawn_background(const std::vector<std::string>& argv,
                                               const std::string& output_path);

// Where the helpers find the machine. Defaults are the board's.
struct UtilEnv {
  std::string proc_root = "/proc";         // <pid>/oom_adj, interrupts, irq/<n>/smp_affinity
  std::string usb_root = "/dev/bus/usb";   // <bus>/<device>
  std::string shell = "/bin/sh";
  std::string sudo = "sudo";
  std::string tee = "tee";
  std::string nice = "nice";
  std::string bash = "bash";
  std::string pidof = "pidof";
  std::string systemctl = "systemctl";
  std::string lsusb = "lsusb";
  std::string recorder = "/home/wendle/.local/bin/flvrec.py";
  std::string recorder_lib = "/home/wendle/.local/lib";  // put in front of the library path
  std::string recorder_lib_var = "LD_LIBRARY_PATH";
  std::string vnc_password_file = "/tmp/vncpasswd.txt";
  std::string recorder_output = "/dev/null";  // the recorder's standard output and error
  std::vector<std::string> lan_interfaces = {"wlan0", "wlan1"};
  CommandRunner runner;  // empty: run_command
  // Host-name resolution to the first IPv4 address; empty: the system's. Throws on failure.
  std::function<std::string()> resolve_host_ip;
  // The IPv4 address of an interface, nothing when it has none; empty: SIOCGIFADDR.
  std::function<std::optional<std::string>(const std::string&)> interface_ip;
  // Issues the usbfs reset on a device node; throws std::runtime_error with the system's
  // description; empty: open + ioctl(USBDEVFS_RESET).
  std::function<void(const std::string& node)> reset_device;
  platform::Clock* clock = nullptr;  // null: the system clock

  CommandResult run(const CommandRequest& r) const { return runner ? runner(r) : run_command(r); }
  platform::Clock& clock_ref() const;
};

// The process-wide environment the helpers use (a snapshot; replacing it never disturbs a
// call in progress).
std::shared_ptr<const UtilEnv> util_env();
void set_util_env(UtilEnv env);

// Quotes a word for the POSIX shell only when it needs it (as shlex.quote does).
std::string shell_quote(const std::string& word);

// ---- process tuning and shell helpers ---------------------------------------------------

// Writes the text forms of oom_adj and oom_score_adj into the process's two OOM files, each
// step guarded on its own; failures are logged (when a logger is given), never raised.
// The values are configuration values: nothing or a text is written as such and refused.
void change_oom_score(std::int64_t pid, const json& oom_adj = -17, const json& oom_score_adj = -1000,
                      const std::shared_ptr<spdlog::logger>& logger = nullptr);

// Steers the interrupts of every /proc/interrupts line matching dev to cpumask (hexadecimal
// text; the integer form is its decimal text, as the original passes 8). Throws ValueError
// for a mask that is not hexadecimal.
void irq_set_affinity(const std::string& dev, const std::string& cpumask,
                      const std::shared_ptr<spdlog::logger>& logger = nullptr);
void irq_set_affinity(const std::string& dev, std::int64_t cpumask,
                      const std::shared_ptr<spdlog::logger>& logger = nullptr);

// Runs a shell command line; the non-empty lines of its standard output, in order.
std::vector<std::string> do_popen_read(const std::string& cmd);
// Runs a shell command line with our standard streams; its wait status (exit code c: c*256).
int do_system(const std::string& cmd);

// ---- host and process probes ------------------------------------------------------------

std::string get_lan_ip();
std::optional<std::int64_t> read_oom_score(std::int64_t pid,
                                           const std::shared_ptr<spdlog::logger>& logger = nullptr);

// ---- USB reset ---------------------------------------------------------------------------

void resetUSB(const std::string& driver, std::int64_t popen_read_bufsize = 128);

// ---- screen recording and time synchronisation -----------------------------------------

// Starts the VNC recorder into <store_loc>/vnc_<mode>_<YYYYmmdd_HHMMSS>.flv. The password goes
// into a fresh owner-only file, never into a log or a command line. Values enter the
// recorder's arguments as their text forms, as data (never as shell syntax).
std::shared_ptr<ChildProcess> start_vncrecord(
    const std::shared_ptr<spdlog::logger>& logger, const std::string& store_loc, const json& mode,
    const std::string& vncpasswd, const json& preferred_encoding, const json& clipping,
    const json& nice = 20, const json& display = 0, const json& fps = 12,
    const json& keyframe = 120, const json& blocksize = 32);
// Sends SIGINT (through sudo) to every running recorder; logs, never raises.
void stop_vncrecord(const std::shared_ptr<spdlog::logger>& logger, double timeout = 5);
void start_timesync(const std::shared_ptr<spdlog::logger>& logger, double timeout = 5);
void stop_timesync(const std::shared_ptr<spdlog::logger>& logger, double timeout = 5);

// The recording file's path for a start at `now` (store_loc made absolute and normalised).
std::string vncrecord_path(const std::string& store_loc, const json& mode,
                           std::chrono::system_clock::time_point now);
// posixpath.normpath of an absolute path joined to the working directory.
std::string absolute_normalised(const std::string& path);

}  // namespace vision::util
