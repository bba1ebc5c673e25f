// scripts/run as a user runs it, ended every way a run ends: SIGTERM, SIGINT to the script,
// Ctrl-C at its terminal, the terminal closed, its output closed, a program of the run
// killed, and the script itself killed. However it ends, the cart stands first (judged by the simulated box's own frame
// log: no wheel target but 0 shortly after the end began, and a standby frame with zero
// targets as the box's last), and nothing of the run stays behind: no process, no shared
// memory, not even what a killed program of the run could not remove, and no link to the
// box's freed terminal.
// The script runs from a folder that mirrors the repository (its scripts, configuration and
// rollhub's files, by links) with build/release pointing at the build under test, so it
// starts the programs of this build; its own build step finds them built.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "carrum/frame_text.hpp"
#include "carrum/protocol.hpp"
#include "testkit/child.hpp"
#include "testkit/fifo.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "testkit/xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Proc {
  pid_t ppid = 0;
  char state = 0;
  unsigned long long start = 0;  // start time, so a reused pid is not taken for the same process
  std::string comm;
};

// Every process of the machine, from /proc.
std::map<pid_t, Proc> processes() {
  std::map<pid_t, Proc> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
    Proc p;
    p.comm = line.substr(line.find('(') + 1, line.rfind(')') - line.find('(') - 1);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    rest >> p.state >> p.ppid;
    for (int i = 5; i < 22 && rest >> field; ++i) {  // fields 5 to 21
    }
    rest >> p.start;
    out[static_cast<pid_t>(std::stol(name))] = p;
  }
  return out;
}

// `root` and everything below it.
std::map<pid_t, Proc> tree(pid_t root) {
  const auto all = processes();
  std::map<pid_t, Proc> out;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    if (auto it = all.find(p); it != all.end()) out[p] = it->second;
    for (const auto& [pid, proc] : all)
      if (proc.ppid == p) todo.push_back(pid);
  }
  return out;
}

// The processes whose working folder lies in `dir` (the vision host and its workers run in
// the run's folder).
std::vector<std::string> working_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& [pid, proc] : processes()) {
    std::error_code ec;
    const auto cwd = fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
    if (!ec && proc.state != 'Z' && cwd.rfind(dir.string(), 0) == 0) out.push_back(proc.comm + " " + std::to_string(pid));
  }
  return out;
}

// The processes of `seen` that still run (the same process: same pid and start time).
std::vector<std::string> still_running(const std::map<pid_t, Proc>& seen) {
  const auto now = processes();
  std::vector<std::string> out;
  for (const auto& [pid, proc] : seen) {
    auto it = now.find(pid);
    if (it != now.end() && it->second.start == proc.start && it->second.state != 'Z')
      out.push_back(proc.comm + " " + std::to_string(pid));
  }
  return out;
}

// Runs `f` when the scope ends, however the test left it.
template <class F>
struct AtEnd {
  F f;
  ~AtEnd() { f(); }
};
template <class F>
AtEnd(F) -> AtEnd<F>;

std::string text_of(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "; ";
  return out;
}

// True when the build under test has nothing left to build.
bool build_complete() {
  FILE* dry = ::popen("ninja -C '" CART_BINARY_DIR "' -n 2>&1", "r");
  if (!dry) return false;
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, dry)) > 0;) out.append(buf, n);
  return ::pclose(dry) == 0 && out.find("no work to do") != std::string::npos;
}

// Where the script's output goes, as a user's runs do.
enum class Output {
  File,      // a file (`scripts/run >log 2>&1`), the script in a process group of its own
  Terminal,  // a terminal: a session of its own whose controlling terminal is a pseudo-terminal
             // the test holds (and reads, types into, closes), as a terminal window would
  Pipe,      // a pipe the test reads and closes (`scripts/run | head`); standard error a file
};

// The script started as a user starts it, with `how` its output.
class Script {
 public:
  Script(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env,
         Output how, const fs::path& file)
      : file_(file) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
      const std::string entry(*e);
      bool replaced = false;
      for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
      if (!replaced) envText.push_back(entry);
    }
    for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The script starts as from a fresh terminal: the signals that end a run at their default
    // and none blocked, whatever this test inherited (under nohup, SIGHUP is ignored, and a
    // signal ignored at a shell's start cannot be trapped).
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    int childEnd = -1;
    constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
    if (how == Output::Terminal) {
      fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
      char name[128] = {};
      if (fd_ < 0 || ::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0 || ::ptsname_r(fd_, name, sizeof name) != 0) return;
      // A session leader that opens a terminal makes it its controlling one.
      flags |= POSIX_SPAWN_SETSID;
      posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
      posix_spawn_file_actions_adddup2(&fa, 0, 1);
      posix_spawn_file_actions_adddup2(&fa, 0, 2);
    } else {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      if (how == Output::Pipe) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        fd_ = p[0];
        childEnd = p[1];
        posix_spawn_file_actions_adddup2(&fa, childEnd, 1);
        posix_spawn_file_actions_addopen(&fa, 2, file.c_str(), kWrite, 0644);
      } else {
        posix_spawn_file_actions_addopen(&fa, 1, file.c_str(), kWrite, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
      }
    }
    posix_spawnattr_setflags(&attr, flags);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp.data()) == 0) pid_ = pid;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (childEnd >= 0) ::close(childEnd);
    if (fd_ >= 0) reader_ = std::thread([this] { readAll(); });
  }

  ~Script() {
    if (!reaped_ && pid_ > 0) {
      ::killpg(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    closeOurEnd();
  }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  pid_t pid() const { return pid_; }
  bool ended() {
    if (!reaped_ && pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_ || pid_ <= 0;
  }
  // The exit status (128 + the signal for an end by a signal), or -1 when it does not end
  // within the limit.
  int wait(std::chrono::milliseconds limit) {
    if (!testkit::wait_until([&] { return ended(); }, limit, 50ms)) return -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  }
  // What the script printed: the file, and what came through the terminal or the pipe.
  std::string output() const {
    std::lock_guard lock(m_);
    std::error_code ec;
    return (fs::exists(file_, ec) ? testkit::read_file(file_) : std::string()) + read_;
  }
  // Typed at the terminal (Ctrl-C is "\x03").
  void type(const std::string& text) const { ASSERT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // The terminal window closed, or `head` ended: the test's end goes, unread.
  void closeOurEnd() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  // Everything that comes, so the script never waits on a full terminal or pipe.
  void readAll() {
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t r = ::read(fd_, buf, sizeof buf);
      if (r > 0) {
        std::lock_guard lock(m_);
        read_.append(buf, static_cast<std::size_t>(r));
      } else {
        std::this_thread::sleep_for(20ms);  // a terminal nobody holds any more, an ended writer
      }
    }
  }

  fs::path file_;
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = 0;
  bool reaped_ = false;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex m_;
  std::string read_;
};

// A run of scripts/run in a private TMPDIR, its folder, its programs and what they made.
class RunScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script builds its tree before it runs anything: a build under test with work left
    // would be finished here, far beyond this test's time.
    if (!build_complete()) GTEST_SKIP() << "the build in " CART_BINARY_DIR " is not complete; scripts/run would build it";
    for (const char* part : {"scripts", "config", "rollhub", "platform"})
      fs::create_directory_symlink(fs::path(CART_SOURCE_DIR) / part, root_ / part);
    fs::create_directory(root_ / "build");
    fs::create_directory_symlink(CART_BINARY_DIR, root_ / "build" / "release");
  }
  // A failed run leaves the machine as it found it.
  void TearDown() override {
    if (script_ && !script_->ended()) {
      ::killpg(script_->pid(), SIGCONT);  // a test that stopped it (Ctrl-Z)
      ::kill(script_->pid(), SIGTERM);
      script_->wait(60s);
    }
    script_.reset();
    for (const auto& [pid, proc] : seen_)
      if (const auto now = processes(); now.count(pid) && now.at(pid).start == proc.start) ::kill(pid, SIGKILL);
    for (key_t key : {stateKey_, heartBeatKey_})
      if (const int id = key == -1 ? -1 : ::shmget(key, 0, 0); id >= 0) ::shmctl(id, IPC_RMID, nullptr);
    if (host_ > 0)
      for (const auto& name : hostBlocks()) fs::remove(fs::path("/dev/shm") / name);
  }

  // Starts the script with these arguments and waits until its three programs run and each
  // has made its shared memory: rollhub its state record and heartbeat segment (keyed by the
  // folder), the vision host its camera's frame block.
  void start(const std::vector<std::string>& args, Output how = Output::File) {
    script_.emplace(scriptArgs(args), runEnv(), how, tmp_ / "run.out");
    ASSERT_GT(script_->pid(), 0);
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          if (dir_.empty()) dir_ = folderOf(script_->pid());
          if (dir_.empty()) return false;
          stateKey_ = ::ftok(dir_.c_str(), '<');
          heartBeatKey_ = ::ftok(dir_.c_str(), 'Q');
          seen_.merge(tree(script_->pid()));
          for (const auto& [pid, proc] : tree(script_->pid())) {
            if (proc.comm == "rollhub") rollhub_ = pid;
            if (proc.comm == "vision-host") host_ = pid;
            if (proc.comm == "carrum-sim") box_ = pid;
          }
          return box_ > 0 && rollhub_ > 0 && host_ > 0 && ::shmget(stateKey_, 0, 0) >= 0 &&
                 ::shmget(heartBeatKey_, 0, 0) >= 0 && !hostBlocks().empty();
        },
        240s, 200ms))
        << script_->output();
  }

  std::vector<std::string> scriptArgs(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/bin/bash", (root_ / "scripts" / "run").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::vector<std::pair<std::string, std::string>> runEnv(std::vector<std::pair<std::string, std::string>> more = {}) const {
    more.insert(more.begin(), {{"RUN_SECONDS", "3600"}, {"TMPDIR", tmp_.str()}});
    return more;
  }
  // The run folder of the script `pid` (its run.pid names it), empty until it has one. The
  // runs' parent is the user's own (followcart-runs-USER); the private TMPDIR holds only it.
  fs::path folderOf(pid_t pid) const {
    std::error_code ec;
    for (const auto& parent : fs::directory_iterator(tmp_.path(), ec))
      if (parent.path().filename().string().rfind("followcart-runs", 0) == 0)
        for (const auto& e : fs::directory_iterator(parent.path(), ec))
          if (std::ifstream in(e.path() / "run.pid"); e.path().filename().string().rfind("run-", 0) == 0 && in) {
            std::string line;
            if (std::getline(in, line) && line == std::to_string(pid)) return e.path();
          }
    return {};
  }

  std::vector<std::string> hostBlocks() const { return testkit::shm_blocks("cart-boardcam-" + std::to_string(host_) + "-"); }

  // The heartbeats the box received, from its own frame log.
  struct Beat {
    double t;
    carrum::HeartBeat hb;
  };
  std::vector<Beat> heartbeats() const {
    std::vector<Beat> out;
    std::ifstream in(dir_ / "carrum" / "frames.log");
    for (std::string line; std::getline(in, line);) {
      const auto f = carrum::parseFramesLogLine(line);
      if (!f || !f->ok) continue;
      if (const auto hb = carrum::decodeHeartBeat(f->bytes.data(), f->bytes.size())) out.push_back({f->t, *hb});
    }
    return out;
  }
  // The box's frame log decoded (carrum-frames), to show in a failure.
  std::string framesText() const {
    std::string out;
    std::ifstream in(dir_ / "carrum" / "frames.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
      out += carrum::framesLogLineText(lines[i]).value_or("? " + lines[i]) + "\n";
    return out;
  }

  // Waits until the box has been driven in `mode` (heartbeats of that mode, with a wheel
  // target other than 0 unless `driving` is false): the run is then under way.
  void waitForMode(uint8_t mode, bool driving) {
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          for (const auto& b : heartbeats())
            if (b.hb.mode == mode && (!driving || b.hb.wheelLeft != 0 || b.hb.wheelRight != 0)) return true;
          return false;
        },
        180s, 100ms))
        << script_->output() << framesText();
  }
  // Asks rollhub for a mode through its command FIFO until its run log shows it entered.
  void request(const std::string& command, const std::string& entered) {
    ASSERT_TRUE(testkit::wait_until(
        [&] {
          testkit::write_fifo(dir_ / "rollhub_pipe_input", command);
          return testkit::files_text(dir_ / "rtlog").find(entered) != std::string::npos;
        },
        60s, 500ms));
  }

  // The cart stood first: no wheel target but 0 reached the box later than `bound` seconds
  // after `from`, and its last frame is a standby heartbeat with zero targets, the motors
  // released or not as `released` says.
  void expectStoodFirst(double from, double bound, bool released) const {
    const auto beats = heartbeats();
    ASSERT_FALSE(beats.empty());
    // The latest late one is told (a cart driven on leaves hundreds).
    const auto late = std::find_if(beats.rbegin(), beats.rend(),
                                   [&](const Beat& b) { return b.t > from + bound && (b.hb.wheelLeft != 0 || b.hb.wheelRight != 0); });
    EXPECT_TRUE(late == beats.rend()) << "targets " << late->hb.wheelLeft << "/" << late->hb.wheelRight
                                      << " reached the box " << late->t - from << " s after the end began\n"
                                      << framesText();
    std::ifstream in(dir_ / "carrum" / "frames.log");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    const auto f = carrum::parseFramesLogLine(last);
    ASSERT_TRUE(f) << last;
    const auto hb = carrum::decodeHeartBeat(f->bytes.data(), f->bytes.size());
    ASSERT_TRUE(f->ok && hb) << framesText();
    EXPECT_EQ(hb->mode, 1) << framesText();  // standby
    EXPECT_EQ(hb->wheelLeft, 0);
    EXPECT_EQ(hb->wheelRight, 0);
    EXPECT_EQ((hb->driveFlags & 1) != 0, released) << framesText();  // motor release
    EXPECT_NE(testkit::files_text(dir_ / "rtlog").find("stop: standby heartbeat with zero wheel targets sent to the Carrum"),
              std::string::npos);
  }

  // Nothing of the run is left: no process it started or that works in its folder, neither of
  // rollhub's System V segments, no frame block of the vision host, no link to the box.
  void expectNothingLeft() {
    EXPECT_TRUE(testkit::wait_until([&] { return still_running(seen_).empty(); }, 30s)) << text_of(still_running(seen_));
    EXPECT_TRUE(testkit::wait_until([&] { return working_in(dir_).empty(); }, 30s)) << text_of(working_in(dir_));
    EXPECT_LT(::shmget(stateKey_, 0, 0), 0) << script_->output();
    EXPECT_LT(::shmget(heartBeatKey_, 0, 0), 0) << script_->output();
    EXPECT_TRUE(hostBlocks().empty()) << text_of(hostBlocks());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "carrum-tty"))) << "the link to the box's freed terminal stayed";
  }

  testkit::TempDir root_{"run-script-root"}, tmp_{"run-script-tmp"};
  std::optional<Script> script_;
  fs::path dir_;
  pid_t rollhub_ = -1, host_ = -1, box_ = -1;
  key_t stateKey_ = -1, heartBeatKey_ = -1;
  std::map<pid_t, Proc> seen_;
};

// ---- every way a run is asked to end, during person following ----

enum class Way { Sigterm, SigintToScript, CtrlC, TerminalClosed, OutputClosed };

class EndOfRun : public RunScript, public ::testing::WithParamInterface<Way> {};

TEST_P(EndOfRun, StandsTheCartFirstAndLeavesNothing) {
  const Way way = GetParam();
  const Output how = way == Way::CtrlC || way == Way::TerminalClosed ? Output::Terminal
                     : way == Way::OutputClosed                      ? Output::Pipe
                                                                     : Output::File;
  start({"--follow"}, how);
  waitForMode(4, true);  // person following, the box driven
  seen_.merge(tree(script_->pid()));

  const double began = testkit::monotonic_seconds();
  // How long after the end began a driving target may still arrive: at once for a signal;
  // a closed output is found by the next status line, a second later.
  double bound = 0.5;
  switch (way) {
    case Way::Sigterm: ASSERT_EQ(::kill(script_->pid(), SIGTERM), 0); break;
    case Way::SigintToScript: ASSERT_EQ(::kill(script_->pid(), SIGINT), 0); break;
    case Way::CtrlC: script_->type("\x03"); break;
    case Way::TerminalClosed:
      // The window closes (the kernel hangs up the terminal's session) and the shell that ran
      // the script in it passes SIGHUP on to its job.
      script_->closeOurEnd();
      ::killpg(script_->pid(), SIGHUP);
      break;
    case Way::OutputClosed:
      script_->closeOurEnd();
      bound = 2.0;
      break;
  }
  EXPECT_EQ(script_->wait(120s), 0) << script_->output();
  expectStoodFirst(began, bound, false);
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Ways, EndOfRun,
                         ::testing::Values(Way::Sigterm, Way::SigintToScript, Way::CtrlC, Way::TerminalClosed,
                                           Way::OutputClosed),
                         [](const auto& info) {
                           switch (info.param) {
                             case Way::Sigterm: return "Sigterm";
                             case Way::SigintToScript: return "SigintToTheScript";
                             case Way::CtrlC: return "CtrlCAtItsTerminal";
                             case Way::TerminalClosed: return "ItsTerminalClosed";
                             case Way::OutputClosed: return "ItsOutputClosed";
                           }
                           return "";
                         });

// In motor release the cart is pushed by hand: the stop stands it without holding the motors.
TEST_F(RunScript, StopInMotorReleaseKeepsTheMotorsReleased) {
  start({"--scene", "walker"});
  request("ModeChange:MR", "enter MR");
  waitForMode(9, false);
  seen_.merge(tree(script_->pid()));
  const double began = testkit::monotonic_seconds();
  ASSERT_EQ(::kill(script_->pid(), SIGTERM), 0);
  EXPECT_EQ(script_->wait(120s), 0) << script_->output();
  expectStoodFirst(began, 0.5, true);
  expectNothingLeft();
}

// ---- a program of the run that ends unasked ----

// A program of the run killed during following: one line names it and how it ended, the run
// stops as when asked and the script's status says it failed. With the vision host gone the
// cart stands first; a killed rollhub cannot stand it any more (the box's own time-out does),
// but the segments it left are removed.
class KilledProgram : public RunScript, public ::testing::WithParamInterface<std::string> {};

TEST_P(KilledProgram, IsReportedAndStopsTheRun) {
  start({"--follow"});
  waitForMode(4, true);
  seen_.merge(tree(script_->pid()));
  const bool vision = GetParam() == "vision-host";
  const pid_t killed = vision ? host_ : rollhub_;
  const double began = testkit::monotonic_seconds();
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  EXPECT_EQ(script_->wait(120s), 1) << script_->output();
  EXPECT_NE(script_->output().find("run: " + GetParam() + " (pid " + std::to_string(killed) +
                                   ") ended unasked (killed by SIGKILL): the run stops"),
            std::string::npos)
      << script_->output();
  if (vision) expectStoodFirst(began, 0.5, false);
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Programs, KilledProgram, ::testing::Values("vision-host", "rollhub"),
                         [](const auto& info) { return info.param == "rollhub" ? "Rollhub" : "VisionHost"; });

// Both programs killed, so neither removes its own shared memory, and the box stopped, so it
// cannot take SIGTERM; the script stops on the first end, a SIGTERM during its stop does not
// cut it short, and nothing is left.
TEST_F(RunScript, KilledProgramsAndAStoppedBoxLeaveNoProcessAndNoSharedMemoryOfTheRun) {
  start({"--scene", "walker"});
  seen_.merge(tree(script_->pid()));
  ASSERT_EQ(::kill(box_, SIGSTOP), 0);
  ASSERT_EQ(::kill(rollhub_, SIGKILL), 0);
  ASSERT_EQ(::kill(host_, SIGKILL), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::gone_or_zombie(rollhub_) && testkit::gone_or_zombie(host_); }));
  // The stop runs now (it waits 5 s for the stopped box before it kills it): SIGTERM comes
  // in the middle of it.
  ASSERT_TRUE(testkit::wait_until([&] { return script_->output().find(") ended unasked (killed by SIGKILL)") != std::string::npos; }))
      << script_->output();
  ASSERT_EQ(::kill(script_->pid(), SIGTERM), 0);
  EXPECT_EQ(script_->wait(120s), 1) << script_->output();
  EXPECT_NE(script_->output().find("carrum-sim (pid " + std::to_string(box_) + ") still ran 5 s after SIGTERM: killed"),
            std::string::npos)
      << script_->output();
  expectNothingLeft();
}

// ---- a script that dies unasked ----

// However the script dies (the OOM killer, `timeout -s KILL`, a supervisor's last kill), its
// run goes with it: each program has a parent-death signal, so all are told at that moment and
// stop as when asked, rollhub first with its standby frame, which the simulated box waits for.
enum class Death {
  Killed,                  // kill -9 of the script during following
  KilledInMotorRelease,    // the same in motor release: the standby frame keeps the release
  GroupKilledAfterCtrlZ,   // Ctrl-Z at its terminal (the cart follows on), then kill -9 of its job
  KilledAsItsStopBegins,   // SIGTERM, then kill -9 0.05 s later (rollhub still stopping)
  KilledWhileItsStopRuns,  // SIGTERM, then kill -9 once rollhub has ended (the others still run)
};

class DiedUnasked : public RunScript, public ::testing::WithParamInterface<Death> {
 protected:
  char stateOf(pid_t pid) const {
    const auto all = processes();
    const auto it = all.find(pid);
    return it == all.end() ? 0 : it->second.state;
  }
};

TEST_P(DiedUnasked, TakesItsRunWithItTheCartStandingFirst) {
  const Death death = GetParam();
  const bool released = death == Death::KilledInMotorRelease;
  if (released) {
    start({"--scene", "walker"});
    request("ModeChange:MR", "enter MR");
    waitForMode(9, false);
  } else {
    start({"--follow"});
    waitForMode(4, true);
  }
  seen_.merge(tree(script_->pid()));
  const pid_t script = script_->pid();
  double began = testkit::monotonic_seconds();
  switch (death) {
    case Death::Killed:
    case Death::KilledInMotorRelease: ASSERT_EQ(::kill(script, SIGKILL), 0); break;
    case Death::GroupKilledAfterCtrlZ: {
      // Ctrl-Z: the terminal sends SIGTSTP to its foreground job, the script's process group.
      // The script stops; the cart is not its to stop: rollhub goes on sending heartbeats (a
      // stopped rollhub would leave the box without any, to stand on its own time-out).
      ASSERT_EQ(::killpg(script, SIGTSTP), 0);
      ASSERT_TRUE(testkit::wait_until([&] { return stateOf(script) == 'T'; })) << stateOf(script);
      const double stopped = testkit::monotonic_seconds();
      ASSERT_TRUE(testkit::wait_until(
          [&] {
            const auto beats = heartbeats();
            return !beats.empty() && beats.back().t > stopped + 1.5;
          },
          30s, 100ms))
          << "no heartbeat reached the box 1.5 s after Ctrl-Z\n"
          << framesText();
      double last = stopped, gap = 0;
      for (const auto& b : heartbeats())
        if (b.t > stopped) {
          gap = std::max(gap, b.t - last);
          last = b.t;
        }
      EXPECT_LT(gap, 1.0) << "the box went " << gap << " s without a heartbeat after Ctrl-Z\n" << framesText();
      // kill -9 %1: the shell kills the stopped job's process group.
      began = testkit::monotonic_seconds();
      ASSERT_EQ(::killpg(script, SIGKILL), 0);
      break;
    }
    case Death::KilledAsItsStopBegins:
      ASSERT_EQ(::kill(script, SIGTERM), 0);
      std::this_thread::sleep_for(50ms);  // the impatient user's second kill, not a wait for anything
      ASSERT_EQ(::kill(script, SIGKILL), 0);
      break;
    case Death::KilledWhileItsStopRuns:
      ASSERT_EQ(::kill(script, SIGTERM), 0);
      ASSERT_TRUE(testkit::wait_until([&] { return testkit::gone_or_zombie(rollhub_); }, 30s));
      ASSERT_EQ(::kill(script, SIGKILL), 0);
      break;
  }
  EXPECT_EQ(script_->wait(60s), 128 + SIGKILL) << script_->output();
  // rollhub's stop ends with its standby frame: once it has ended, the box's log is whole.
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::gone_or_zombie(rollhub_) && testkit::gone_or_zombie(box_); }, 40s))
      << framesText();
  expectStoodFirst(began, 0.5, released);
  expectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Deaths, DiedUnasked,
                         ::testing::Values(Death::Killed, Death::KilledInMotorRelease, Death::GroupKilledAfterCtrlZ,
                                           Death::KilledAsItsStopBegins, Death::KilledWhileItsStopRuns),
                         [](const auto& info) {
                           switch (info.param) {
                             case Death::Killed: return "Killed";
                             case Death::KilledInMotorRelease: return "KilledInMotorRelease";
                             case Death::GroupKilledAfterCtrlZ: return "GroupKilledAfterCtrlZ";
                             case Death::KilledAsItsStopBegins: return "KilledAsItsStopBegins";
                             case Death::KilledWhileItsStopRuns: return "KilledWhileItsStopRuns";
                           }
                           return "";
                         });

// A new run keeps only its newest folders (CART_KEEP_RUNS), but never one of which a program
// still runs, though its script is gone: here the vision host of a killed script, held
// stopped (its parent-death signal waits until it continues).
TEST_F(RunScript, APruneKeepsTheFolderOfARunWhoseProgramStillRuns) {
  start({"--scene", "walker"});
  seen_.merge(tree(script_->pid()));
  ASSERT_EQ(::kill(host_, SIGSTOP), 0);
  ASSERT_EQ(::kill(script_->pid(), SIGKILL), 0);
  EXPECT_EQ(script_->wait(60s), 128 + SIGKILL);
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::gone_or_zombie(rollhub_) && testkit::gone_or_zombie(box_); }, 40s));

  Script next(scriptArgs({"--scene", "walker"}), runEnv({{"CART_KEEP_RUNS", "1"}}), Output::File, tmp_ / "next.out");
  ASSERT_GT(next.pid(), 0);
  // Its prune is over once its own folder lists a program (its traps are set by then).
  fs::path nextDir;
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        if (nextDir.empty()) nextDir = folderOf(next.pid());
        return !nextDir.empty() && fs::exists(nextDir / "programs.pid");
      },
      240s, 200ms))
      << next.output();
  EXPECT_TRUE(fs::exists(dir_ / "vision" / "vision.json")) << "the folder of a run whose vision host lives was removed\n"
                                                           << next.output();
  seen_.merge(tree(next.pid()));
  ASSERT_EQ(::kill(next.pid(), SIGTERM), 0);
  EXPECT_EQ(next.wait(120s), 0) << next.output();

  ASSERT_EQ(::kill(host_, SIGCONT), 0);
  expectNothingLeft();
}

// ---- what the end of a run says ----

// The last line of a file ("" when it has none).
std::string last_line_of(const fs::path& file) {
  std::ifstream in(file);
  std::string line, last;
  while (std::getline(in, line))
    if (!line.empty()) last = line;
  return last;
}

// The closing lines show what the box got last, decoded as carrum-frames decodes it (the
// stop's standby frame), and say that rollhub's last heartbeat record was published before
// its stop (it still holds the following mode and targets); follow-status on the ended
// folder says the run ended and shows the same frame, not a live-looking line of driving.
TEST_F(RunScript, TheEndShowsTheBoxsLastFrameAndSoDoesFollowStatus) {
  start({"--follow"});
  waitForMode(4, true);
  seen_.merge(tree(script_->pid()));
  const double began = testkit::monotonic_seconds();
  ASSERT_EQ(::kill(script_->pid(), SIGTERM), 0);
  EXPECT_EQ(script_->wait(120s), 0) << script_->output();
  expectStoodFirst(began, 0.5, false);
  const auto frame = carrum::framesLogLineText(last_line_of(dir_ / "carrum" / "frames.log"));
  ASSERT_TRUE(frame) << framesText();
  const std::string out = script_->output();
  EXPECT_NE(out.find("\nthe box's last frame: " + *frame + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nrollhub's last heartbeat record, published before its stop: {"), std::string::npos) << out;
  EXPECT_EQ(out.find("\nlast heartbeat record: "), std::string::npos) << out;

  testkit::ChildOptions o;
  o.out = tmp_ / "status.out";
  o.err = o.out;
  o.in = "/dev/null";
  testkit::Child status({"/bin/bash", (root_ / "scripts" / "follow-status").string(), dir_.string()}, o);
  EXPECT_EQ(status.wait(60s), 0);
  const std::string said = testkit::read_file(o.out);
  EXPECT_NE(said.find("follow-status: the run in " + dir_.string() + " has ended"), std::string::npos) << said;
  EXPECT_NE(said.find("\nthe box's last frame: " + *frame + "\n"), std::string::npos) << said;
  EXPECT_EQ(said.find("mode: following"), std::string::npos) << said;
  expectNothingLeft();
}

// The display's key q ends the vision's loop, and the vision host with status 0: a stop the
// user asked for, told as such, the run stopped as when asked (status 0), the cart stood.
TEST_F(RunScript, TheDisplaysKeyQEndsTheRunAsAsked) {
  testkit::Xvfb x;
  testkit::gui_child_environment();
  // The script, and the display worker under it, take the display from the environment.
  const char* before = ::getenv("DISPLAY");
  const std::optional<std::string> old_display = before ? std::optional<std::string>(before) : std::nullopt;
  AtEnd restore{[&] { old_display ? ::setenv("DISPLAY", old_display->c_str(), 1) : ::unsetenv("DISPLAY"); }};
  ::setenv("DISPLAY", x.display().c_str(), 1);
  start({"--display", "--scene", "walker"});
  std::string id;
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        seen_.merge(tree(script_->pid()));
        id = testkit::run_x_tool(x.display(), {"xdotool", "search", "--name", "^main$"});
        return !id.empty();
      },
      180s, 200ms))
      << script_->output();
  id = id.substr(0, id.find('\n'));
  const double began = testkit::monotonic_seconds();
  // A key sent before the window takes input is lost: q goes until the vision has taken it.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        testkit::run_x_tool(x.display(), {"xdotool", "key", "--window", id, "q"});
        return testkit::files_text(dir_ / "vision" / "tmp", ".log", 1).find("update cartroad_mode to q") !=
               std::string::npos;
      },
      60s, 500ms))
      << script_->output();
  EXPECT_EQ(script_->wait(120s), 0) << script_->output();
  const std::string out = script_->output();
  EXPECT_NE(out.find("run: vision-host (pid " + std::to_string(host_) + ") ended by the key q (the display's q"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("ended unasked"), std::string::npos) << out;
  expectStoodFirst(began, 0.5, false);
  expectNothingLeft();
}

// A vision host ended by a SIGTERM from outside the run also exits with status 0, but no q
// ended it: that end is unasked.
TEST_F(RunScript, AVisionHostEndedFromOutsideWithStatusZeroEndedUnasked) {
  start({"--scene", "walker"});
  seen_.merge(tree(script_->pid()));
  ASSERT_EQ(::kill(host_, SIGTERM), 0);
  EXPECT_EQ(script_->wait(120s), 1) << script_->output();
  EXPECT_NE(script_->output().find("run: vision-host (pid " + std::to_string(host_) +
                                   ") ended unasked (exited with status 0): the run stops"),
            std::string::npos)
      << script_->output();
  expectNothingLeft();
}

// A box that ends unasked says why in its output, which the run folder keeps
// (DIR/carrum/sim.out); its last line follows the line that names its end. Here a TMPDIR so
// long that the box's control socket passes the length a Unix socket's path may have: the
// box ends at its start.
TEST_F(RunScript, ABoxThatEndsUnaskedHasItsLastLineShown) {
  const fs::path tmp = tmp_ / std::string(60, 'x');
  fs::create_directories(tmp);
  script_.emplace(std::vector<std::string>{"/bin/bash", (root_ / "scripts" / "run").string(), "--scene", "walker"},
                  std::vector<std::pair<std::string, std::string>>{{"RUN_SECONDS", "3600"}, {"TMPDIR", tmp.string()}},
                  Output::File, tmp_ / "run.out");
  ASSERT_GT(script_->pid(), 0);
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        std::error_code ec;
        if (dir_.empty())
          for (const auto& parent : fs::directory_iterator(tmp, ec))
            for (const auto& e : fs::directory_iterator(parent.path(), ec))
              if (e.path().filename().string().rfind("run-", 0) == 0) dir_ = e.path();
        if (!dir_.empty() && stateKey_ == -1) {
          stateKey_ = ::ftok(dir_.c_str(), '<');
          heartBeatKey_ = ::ftok(dir_.c_str(), 'Q');
        }
        for (const auto& [pid, proc] : tree(script_->pid())) {
          seen_[pid] = proc;
          if (proc.comm == "vision-host") host_ = pid;
        }
        return script_->ended();
      },
      240s, 100ms))
      << script_->output();
  EXPECT_EQ(script_->wait(1s), 1) << script_->output();
  ASSERT_FALSE(dir_.empty()) << script_->output();
  const fs::path sim_out = dir_ / "carrum" / "sim.out";
  const std::string last = last_line_of(sim_out);
  ASSERT_FALSE(last.empty()) << "the box's output is not in " << sim_out << "\n" << script_->output();
  const std::string out = script_->output();
  // (The box may have ended before the test saw it: its pid is the line's.)
  const std::regex told("run: carrum-sim \\(pid [0-9]+\\) ended unasked \\(exited with status 1\\): the run stops\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out, m, told)) << out;
  const auto ended = static_cast<std::size_t>(m.position(0));
  EXPECT_NE(out.find("\nrun: carrum-sim's last line (of " + sim_out.string() + "): " + last + "\n", ended),
            std::string::npos)
      << out;
  expectNothingLeft();
}

}  // namespace
