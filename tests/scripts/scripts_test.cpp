// The scripts a newcomer runs first, run as they are from the source tree with a private
// TMPDIR: the options and settings scripts/run and scripts/test refuse before they build
// anything, the per-user parent of the run folders, what scripts/follow-status prints for a
// run folder laid out as scripts/run lays it out (heartbeat log, the box's frame log,
// rollhub's run log, the vision log), the log scripts/run keeps of the calibration replies,
// and that every script reads whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "carrum/frame_text.hpp"
#include "testkit/child.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path kSource = CART_SOURCE_DIR;

struct Ran {
  int status;  // exit status; -1 when it did not end within the limit
  std::string out;  // standard output and error together
};

class ScriptsTest : public ::testing::Test {
 protected:
  ScriptsTest() {
    // A cmake that refuses: a script that should have stopped before its build fails at once
    // instead of building the source tree.
    testkit::write_file(tmp_ / "bin/cmake", "#!/bin/sh\necho 'fake cmake called' >&2\nexit 1\n");
    fs::permissions(tmp_ / "bin/cmake", fs::perms::owner_all);
  }

  // Runs a script of scripts/ (or bash with its arguments) with its output in a file, waiting
  // at most a minute: the limit only keeps a script that never ends from hanging the suite.
  Ran run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    if (args[0] != "/bin/bash") args[0] = (kSource / "scripts" / args[0]).string();
    const fs::path out = tmp_ / "out.txt";
    testkit::ChildOptions o;
    o.out = out;
    o.err = out;
    o.in = "/dev/null";
    o.cwd = kSource;
    o.close_other_fds = true;
    const char* path = std::getenv("PATH");
    o.env = {{"TMPDIR", tmp_.str()}, {"PATH", (tmp_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
    for (auto& e : env) o.env.push_back(std::move(e));
    testkit::Child child(args, o);
    const int status = child.wait(std::chrono::seconds(60));
    return {status, testkit::read_file(out)};
  }

  static std::string user() {
    const passwd* pw = ::getpwuid(::getuid());
    return pw ? pw->pw_name : std::to_string(::getuid());
  }

  // A process id that names no process: one of a child that has ended and been reaped.
  static std::string dead_pid() {
    testkit::Child gone({"/bin/true"});
    const pid_t pid = gone.pid();
    EXPECT_EQ(gone.wait(), 0);
    return std::to_string(pid);
  }

  testkit::TempDir tmp_{"scripts-test"};
};

// ---- scripts/run: options refused before anything is built ----

TEST_F(ScriptsTest, RunRefusesTheWorldsPersonModelWithoutTheWorld) {
  const std::vector<std::vector<std::string>> refused = {
      {"run", "--model", "cpu"},
      {"run", "--model", "truth"},
      {"run", "--follow", "--model", "cpu"},
      {"run", "--model", "cpu", "--scene", "walker"},
  };
  for (const auto& args : refused) {
    SCOPED_TRACE(args[1] + " " + args[2]);
    const Ran r = run(args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("--world"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("building"), std::string::npos) << r.out;
  }
  // With --world the model passes this check and the scenario's own check answers.
  const Ran with_world = run({"run", "--world", "no-such-scenario", "--model", "cpu"});
  EXPECT_EQ(with_world.status, 2) << with_world.out;
  EXPECT_NE(with_world.out.find("no scenario"), std::string::npos) << with_world.out;
}

// Settings and options that cannot work are refused with one line before anything is built or
// started, not found out once everything runs.
TEST_F(ScriptsTest, RunRefusesBadSettingsAndOptionsThatExcludeEachOther) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"run"}, {{"RUN_SECONDS", "abc"}}, "RUN_SECONDS is a number of seconds above 0"},
      {{"run"}, {{"RUN_SECONDS", "0"}}, "RUN_SECONDS is a number of seconds above 0"},
      {{"run"}, {{"RUN_SECONDS", "-5"}}, "RUN_SECONDS is a number of seconds above 0"},
      {{"run"}, {{"CART_KEEP_RUNS", "x"}}, "CART_KEEP_RUNS is a whole number"},
      {{"run"}, {{"CART_KEEP_RUNS", "08"}}, "CART_KEEP_RUNS is a whole number"},
      {{"run", "--follow", "--route"}, {}, "--route goes with neither --follow nor --world"},
      {{"run", "--route", "--follow"}, {}, "--route goes with neither --follow nor --world"},
      {{"soak", "--seconds", "60"}, {{"CART_KEEP_RUNS", "x"}}, "CART_KEEP_RUNS is a whole number"},
      // The ground-truth model's faults: out of range, or without the truth model.
      {{"run", "--world", "short", "--model", "truth", "--miss-run", "0.5"}, {}, "--miss-run"},
      {{"run", "--world", "short", "--model", "truth", "--seed", "1.5"}, {}, "--seed"},
      {{"run", "--world", "short", "--model", "truth", "--false-hold", "-1"}, {}, "--false-hold"},
      {{"run", "--world", "short", "--model", "cpu", "--false-hold", "2"}, {}, "--model truth"},
      {{"run", "--seed", "3"}, {}, "--model truth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const Ran r = run(c.args, c.env);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("building"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("fake cmake called"), std::string::npos) << r.out;
  }
}

// ---- cart_end: how a stop ends each program ----

// cart_end on children of its own: one that ignores SIGTERM gets the whole grace, then
// SIGKILL, and the stop says so; one that ends on SIGTERM ends by it, at once; a zombie (an
// ended child its parent has not reaped) counts as ended, at once.
TEST_F(ScriptsTest, CartEndGivesTheGraceThenKillsAndTakesAZombieForEnded) {
  const std::string script = R"sh(
set -euo pipefail
. scripts/lib/cart.sh
took() { awk -v a="$1" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }'; }
(trap '' TERM; exec sleep 1000) &
deaf=$!
sleep 1000 &
plain=$!
# A parent that never reaps: its child, ended, stays a zombie.
bash -c 'sleep 0 & exec sleep 1000' &
parent=$!
zombie=""
for _ in $(seq 200); do
  zombie=$(pgrep -P "$parent" || true)
  [ -n "$zombie" ] && [ "$(stat_rest "/proc/$zombie/stat" | cut -d' ' -f1)" = Z ] && break
  sleep 0.05
done
echo "pids deaf $deaf plain $plain zombie $zombie"
t=$EPOCHREALTIME; cart_end "$deaf" 1; d=$(took "$t")
# Should cart_end have left it running, the test must still end.
(sleep 5; kill -KILL "$deaf" 2>/dev/null && echo "deaf outlived cart_end") &
watchdog=$!
s=0; wait "$deaf" || s=$?
kill "$watchdog" 2>/dev/null || true
echo "deaf took $d status $s"
t=$EPOCHREALTIME; cart_end "$plain" 10; d=$(took "$t"); s=0; wait "$plain" || s=$?
echo "plain took $d status $s"
t=$EPOCHREALTIME; cart_end "$zombie" 10; d=$(took "$t")
echo "zombie took $d"
kill -KILL "$parent"; wait "$parent" || true
)sh";
  const Ran r = run({"/bin/bash", "-c", script});
  ASSERT_EQ(r.status, 0) << r.out;
  auto field = [&](const std::string& who, const std::string& what) {
    const auto at = r.out.find(who + " took ");
    if (at == std::string::npos) return std::string();
    std::istringstream in(r.out.substr(at));
    std::string word, value;
    while (in >> word && word != what) {
    }
    in >> value;
    return value;
  };
  std::istringstream pids(r.out.substr(r.out.find("pids ")));
  std::string word, deaf, plain, zombie;
  pids >> word >> word >> deaf >> word >> plain >> word >> zombie;
  ASSERT_FALSE(zombie.empty()) << r.out;

  // The whole grace (1 s, not a tenth of it), then SIGKILL (128 + 9), said once.
  EXPECT_GE(std::stod(field("deaf", "took")), 1.0) << r.out;
  EXPECT_EQ(field("deaf", "status"), "137") << r.out;
  EXPECT_NE(r.out.find("sleep (pid " + deaf + ") still ran 1 s after SIGTERM: killed"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("deaf outlived cart_end"), std::string::npos) << r.out;
  // Ended by the SIGTERM (128 + 15), not killed at the end of a grace.
  EXPECT_EQ(field("plain", "status"), "143") << r.out;
  EXPECT_EQ(r.out.find("(pid " + plain + ") still ran"), std::string::npos) << r.out;
  // Already ended: no grace waited, nothing killed.
  EXPECT_EQ(r.out.find("(pid " + zombie + ") still ran"), std::string::npos) << r.out;
  EXPECT_LT(std::stod(field("zombie", "took")), 10.0) << r.out;
}

// ---- run folders: one parent per user ----

TEST_F(ScriptsTest, RunFoldersGoUnderTheUsersOwnParentAndPruneOnlyThere) {
  const fs::path own = tmp_ / ("followcart-runs-" + user());
  // Another user's parent beside it, with an old run whose process has ended.
  const fs::path other_run = tmp_ / "followcart-runs-someone-else/run-20000101-000000-abcd";
  testkit::write_file(other_run / "run.pid", dead_pid());

  // Three runs in turn, each of its own process (ended when the next starts), keeping one
  // folder: only the newest stays, in the user's parent.
  const std::string make =
      "for i in 1 2 3; do bash -c 'set -euo pipefail; . scripts/lib/cart.sh; cart_make_folder; echo \"$dir\"' "
      ">\"$TMPDIR/newest.txt\" || exit 1; done";
  const Ran r = run({"/bin/bash", "-c", make}, {{"CART_KEEP_RUNS", "1"}});
  ASSERT_EQ(r.status, 0) << r.out;
  std::string dir = testkit::read_file(tmp_ / "newest.txt");
  ASSERT_FALSE(dir.empty());
  dir.pop_back();
  EXPECT_EQ(fs::path(dir).parent_path(), own) << dir;
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(own)) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0], fs::path(dir));
  EXPECT_TRUE(fs::exists(other_run / "run.pid"));
}

TEST_F(ScriptsTest, RunFoldersGoNowhereWhenTheParentIsALink) {
  // Someone else put a link at the user's name first: nothing may be written through it.
  const fs::path target = tmp_ / "elsewhere";
  fs::create_directories(target);
  fs::create_directory_symlink(target, tmp_ / ("followcart-runs-" + user()));
  const Ran r = run({"/bin/bash", "-c", "set -euo pipefail; . scripts/lib/cart.sh; cart_make_folder"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(fs::is_empty(target));
}

// ---- scripts/follow-status on a run folder ----

// A run folder as scripts/run leaves it: run.pid, one heartbeat record at 04:05:06 on
// 2001-02-03 (long before the test runs), and in route following rollhub's run log and the
// vision log.
void write_run(const fs::path& dir, const std::string& pid, const std::string& heartbeat) {
  testkit::write_file(dir / "run.pid", pid + "\n");
  testkit::write_file(dir / "log/log_1_20010203040000.log",
                      "[2001-02-03 04:05:05:789][info]: " + heartbeat + "\n[2001-02-03 04:05:06:789][info]: " +
                          heartbeat + "\n");
}

const std::string kFollowing =
    R"({"cartState":4,"CarrumCartState":0,"VTK":{"dist":2500,"angle":5,"width":30,"ssim":1,"predict":0,)"
    R"("targetSpeed":{"left":600,"right":500}},"timeStamp":981173106789})";

TEST_F(ScriptsTest, FollowStatusSaysARunEndedAndWhenInsteadOfShowingItLive) {
  const fs::path dir = tmp_ / "run";
  write_run(dir, dead_pid(), kFollowing);
  // Without SECONDS it would go on until Ctrl-C were the run live; an ended run is told
  // once, with the time of its last record, never as a live line of that record.
  const Ran ended = run({"follow-status", dir.string()});
  ASSERT_EQ(ended.status, 0) << ended.out;
  EXPECT_NE(ended.out.find("has ended (rollhub's last heartbeat record: 2001-02-03 04:05:06)"), std::string::npos)
      << ended.out;
  EXPECT_EQ(ended.out.find("mode: following"), std::string::npos) << ended.out;

  // The same folder while its run lives (this test's own process): a line of now.
  testkit::write_file(dir / "run.pid", std::to_string(::getpid()) + "\n");
  const Ran live = run({"follow-status", dir.string(), "1"});
  ASSERT_EQ(live.status, 0) << live.out;
  EXPECT_EQ(live.out.find("has ended"), std::string::npos) << live.out;
  EXPECT_NE(live.out.find(" mode: following | people seen: ? | person: 5 deg, 2500 mm"), std::string::npos)
      << live.out;
}

// An ended run's last heartbeat record still holds the targets rollhub drove by (it
// publishes none after its stop's standby frame): follow-status shows what the box got last,
// decoded as carrum-frames decodes it, or says that a real box keeps no frame log. It runs
// from a folder that mirrors the repository with build/release the build under test, whose
// carrum-frames it uses.
TEST_F(ScriptsTest, FollowStatusOnAnEndedRunShowsTheBoxsLastFrame) {
  const fs::path root = tmp_ / "root";
  fs::create_directories(root / "build");
  fs::create_directory_symlink(kSource / "scripts", root / "scripts");
  fs::create_directory_symlink(CART_BINARY_DIR, root / "build" / "release");
  const std::string driving = "741.611156 55 02 0C 04 03 20 01 7E 00 00 41 03";  // following, L 800 R 382
  const std::string standby = "741.697556 55 02 0C 01 00 00 00 00 00 00 4B 4D";  // standby, L 0 R 0
  struct Case {
    const char* what;
    bool log;  // DIR/carrum/frames.log is there
    std::string frames, says;
  };
  const std::vector<Case> cases = {
      {"the stop's standby frame came last", true, driving + "\n" + standby + "\n",
       "the box's last frame: " + carrum::framesLogLineText(standby).value_or("?") + "\n"},
      {"a real box (CARRUM_DEVICE)", false, "",
       "the box's last frame: not known: no frame log DIR/carrum/frames.log (a real motor box, CARRUM_DEVICE, keeps "
       "none)\n"},
      {"the box got nothing", true, "", "the box's last frame: none: the box got no frame\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp_ / "run";
    fs::remove_all(dir);
    write_run(dir, dead_pid(), kFollowing);
    if (c.log) testkit::write_file(dir / "carrum/frames.log", c.frames);
    const Ran r = run({"/bin/bash", (root / "scripts" / "follow-status").string(), dir.string()});
    ASSERT_EQ(r.status, 0) << r.out;
    std::string says = c.says;
    if (const auto at = says.find("DIR"); at != std::string::npos) says.replace(at, 3, dir.string());
    EXPECT_NE(r.out.find("has ended"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("wheel targets"), std::string::npos) << r.out;
  }
}

// Called wrongly, follow-status says what is wrong in one line before its usage.
TEST_F(ScriptsTest, FollowStatusCalledWronglySaysWhyBeforeItsUsage) {
  const std::string folder = tmp_.str();
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"follow-status"}, "follow-status: no run folder given"},
      {{"follow-status", (tmp_ / "nowhere").string()}, "follow-status: no folder " + (tmp_ / "nowhere").string()},
      {{"follow-status", folder, "soon"}, "follow-status: SECONDS is a whole number, not 'soon'"},
  };
  for (const auto& [args, says] : cases) {
    SCOPED_TRACE(says);
    const Ran r = run(args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out.rfind(says, 0), 0u) << r.out;
    // One line, then the usage.
    EXPECT_EQ(r.out.find("\nOne status line a second"), r.out.find('\n')) << r.out;
  }
}

TEST_F(ScriptsTest, FollowStatusShowsTheStopAfterAReplayRanToItsEnd) {
  // The vision log's file level is INFO (no "TX5" lines): the word "s", the replay's step
  // lines; rollhub's LR log the targets it took.
  const std::string vision_start =
      "2001-02-03 04:04:50,000 oculo3.controller INFO [5]0.0-0.0-0.0-0.1-150-150\n"
      "2001-02-03 04:05:00,100 oculo3.controller INFO update cartroad_mode to s\n";
  const std::string steps =
      "2001-02-03 04:05:00,300 oculo3.controller INFO [1]0.0-0.0-0.0-0.1-150-150\n"
      "2001-02-03 04:05:00,400 oculo3.controller INFO [2]2.0-2.0-0.0349-0.1-244-55\n";
  struct Case {
    const char* what;
    std::string vision, lr, word;
  };
  const std::vector<Case> cases = {
      {"the replay ran to its end and the stop came", vision_start + steps,
       "[2001-02-03 04:05:00:450][debug]: LR[0]:55 244\n[2001-02-03 04:05:00:520][debug]: LR[0]:0 0\n", "e stop"},
      {"the replay is under way", vision_start + steps, "[2001-02-03 04:05:00:450][debug]: LR[0]:55 244\n",
       "s replay"},
      // Just asked for, after a recording's end whose stops reach rollhub a little late.
      {"the replay has not sent yet", vision_start, "[2001-02-03 04:05:00:150][debug]: LR[0]:0 0\n", "s replay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp_ / "route";
    fs::remove_all(dir);
    write_run(dir, std::to_string(::getpid()),
              R"({"cartState":10,"deviceInfo":{"realSpeed":{"left":0,"right":0},"targetSpeed":{"left":0,"right":0}},"timeStamp":1})");
    testkit::write_file(dir / "vision/tmp/20010203_040000/oculo3_20010203_040000.log", c.vision);
    testkit::write_file(dir / "rtlog/20010203_040000.log", c.lr);
    const Ran r = run({"follow-status", dir.string(), "1"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("mode: route | road word: " + c.word + " | "), std::string::npos) << r.out;
  }
}

// ---- the calibration replies' log (cart_log_replies, which scripts/run starts) ----

// The log's text with each line's time ("HH:MM:SS ") as "T ".
std::string without_times(const fs::path& log) {
  std::error_code ec;
  if (!fs::exists(log, ec)) return "";
  return std::regex_replace(testkit::read_file(log), std::regex("(^|\n)[0-9]{2}:[0-9]{2}:[0-9]{2} "), "$1T ");
}

// Through a real FIFO, written as the vision writes it: a reply every pass, each a write of
// its own without a line end. Each run of equal replies is one line, begun at its first reply
// (so tail -f shows it at once) and given its count when another reply comes, when none
// comes for about a second, or when the reader is stopped.
TEST_F(ScriptsTest, CalibrationRepliesFoldIntoALineForEachRunOfEqualOnes) {
  const fs::path fifo = tmp_ / "tape_calibration_pipe_output", log = tmp_ / "calibration.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0660), 0);
  testkit::ChildOptions o;
  o.cwd = kSource;
  o.in = "/dev/null";
  o.close_other_fds = true;
  testkit::Child reader({"/bin/bash", "-c", ". scripts/lib/cart.sh; cart_log_replies tape \"$0\" \"$1\"", fifo.string(),
                         log.string()},
                        o);
  int fd = -1;
  ASSERT_TRUE(testkit::wait_until([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 60s));
  auto reply = [&](char c, int n) {
    for (int i = 0; i < n; ++i) ASSERT_EQ(::write(fd, &c, 1), 1);
  };
  reply('1', 37);
  reply('0', 3);
  const std::string two = "T tape calibration reply: 1 (x 37)\nT tape calibration reply: 0 (x 3)\n";
  EXPECT_TRUE(testkit::wait_until([&] { return without_times(log) == two; }, 60s, 50ms)) << without_times(log);
  // After the pause a "1" begins a line of its own, in the log while its run goes on.
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        reply('1', 1);
        const std::string t = without_times(log);
        return t.rfind(two, 0) == 0 && t.size() > two.size() && t.back() == '1';
      },
      60s, 50ms))
      << without_times(log);
  // scripts/run's stop ends the reader: its last line gets its count and line end.
  EXPECT_EQ(reader.stop(SIGTERM, 60s), 0);
  const std::string end = without_times(log);
  ASSERT_EQ(end.rfind(two, 0), 0u) << end;
  EXPECT_TRUE(std::regex_match(end.substr(two.size()), std::regex("(T tape calibration reply: 1( \\(x [0-9]+\\))?\n)+")))
      << end;
  ::close(fd);

  // A person reply is what one read takes ("distance:row"): equal ones fold the same way.
  const fs::path person = tmp_ / "person_calibration_pipe_output", person_log = tmp_ / "person.log";
  testkit::Child person_reader({"/bin/bash", "-c", ". scripts/lib/cart.sh; cart_log_replies person \"$0\" \"$1\"",
                                person.string(), person_log.string()},
                               o);
  ASSERT_TRUE(testkit::wait_until([&] { return (fd = ::open(person.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 60s));
  const std::string replies = "3000:240\n3000:240\n0:-12\n";
  ASSERT_EQ(::write(fd, replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        return without_times(person_log) ==
               "T person calibration reply: 3000:240 (x 2)\nT person calibration reply: 0:-12\n";
      },
      60s, 50ms))
      << without_times(person_log);
  ::close(fd);
  EXPECT_EQ(person_reader.stop(SIGTERM, 60s), 0);
}

// ---- scripts/test: the sanitizer choice ----

// A SANITIZE that is neither on nor off is refused with one line before anything is installed
// or built, not taken for a plain build; each accepted spelling passes on to the next check
// (here a CART_JOBS that is no number, refused before the build too).
TEST_F(ScriptsTest, TestRefusesASanitizeValueThatIsNeitherOnNorOff) {
  for (const char* value : {"maybe", "yes", "2", "ONN", "of"}) {
    SCOPED_TRACE(value);
    const Ran r = run({"test"}, {{"SANITIZE", value}, {"CART_JOBS", "x"}});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, std::string("test: SANITIZE is ON, on, 1 or true (the sanitizers), or OFF, off, 0, false or empty "
                                 "(a plain build), not '") +
                         value + "'\n");
  }
  for (const char* value : {"ON", "on", "1", "true", "OFF", "off", "0", "false", ""}) {
    SCOPED_TRACE(value);
    const Ran r = run({"test"}, {{"SANITIZE", value}, {"CART_JOBS", "x"}});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find("CART_JOBS is a whole number above 0, not 'x'"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SANITIZE"), std::string::npos) << r.out;
  }
}

// ---- scripts/tsan: the suites it is given ----

TEST_F(ScriptsTest, TsanRefusesAPathThatNamesNoTestProgramBeforeItBuilds) {
  for (const char* path : {"nosuch/path", "rollhub/link/nosuch", "rollhub_carrum_tests", "../rollhub/link/x",
                           "/tmp/rollhub_carrum_tests"}) {
    SCOPED_TRACE(path);
    const Ran r = run({"tsan", "rollhub/link/rollhub_carrum_tests", path});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(std::string("tsan: ") + path + " is no test program"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("fake cmake called"), std::string::npos) << r.out;
  }
  // A test program's path passes and reaches the build (here the refusing cmake).
  const Ran good = run({"tsan", "rollhub/link/rollhub_carrum_tests", "platform/world/platform_world_pose_tests"});
  EXPECT_NE(good.status, 0) << good.out;
  EXPECT_EQ(good.out.find("is no test program"), std::string::npos) << good.out;
  EXPECT_NE(good.out.find("fake cmake called"), std::string::npos) << good.out;
}

// ---- scripts/bench following: its settings, and how many runs of each row held ----

TEST_F(ScriptsTest, BenchFollowingRefusesBadSettingsBeforeItBuilds) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"bench", "following"}, {{"WORLD_SEEDS", "1 x 3"}}, "WORLD_SEEDS holds whole numbers, not 'x'"},
      {{"bench", "following"}, {{"WORLD_SEEDS", "1 -2"}}, "WORLD_SEEDS holds whole numbers, not '-2'"},
      {{"bench", "following"}, {{"WORLD_SEEDS", "4 2 4"}}, "WORLD_SEEDS names seed 4 twice"},
      {{"bench", "following"}, {{"WORLD_SEEDS", " "}}, "WORLD_SEEDS names at least one seed"},
      {{"bench", "following"}, {{"WORLD_PARALLEL", "0"}}, "WORLD_PARALLEL is a number of runs side by side"},
      {{"bench", "following"}, {{"WORLD_PARALLEL", "two"}}, "WORLD_PARALLEL is a number of runs side by side"},
      {{"bench", "following"}, {{"WORLD_RUNS", "truth bogus"}}, "WORLD_RUNS holds truth, faults or cpu, not 'bogus'"},
      {{"bench", "following"}, {{"CART_KEEP_RUNS", "x"}}, "CART_KEEP_RUNS is a whole number"},
      {{"bench", "following", "short", "no-such-scenario"}, {}, "no scenario platform/world/scenarios/no-such-scenario.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.says);
    const Ran r = run(c.args, c.env);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("fake cmake called"), std::string::npos) << r.out;
  }
}

// Each row's runs as their metrics files tell them: held is the metrics' end_behind (a run
// that left following by "near into sb" and stands behind its walker held; one that followed
// to the end beside the wrong walker did not), the columns found by name, a run without
// metrics counted and named, the rows in the manifest's order.
TEST_F(ScriptsTest, BenchFollowingCountsTheRunsOfEachRowThatHeldWithTheirSeedsAndReasons) {
  const fs::path d = tmp_ / "world-bench";
  const std::string head = "run,end_dist_m,end_behind,end_reason\n";
  testkit::write_file(d / "alone-truth.csv", head + "alone (truth),1.42,yes,near into sb\n");
  testkit::write_file(d / "alone-faults-seed1.csv", head + "alone (truth seed=1),1.41,yes,-\n");
  testkit::write_file(d / "alone-faults-seed2.csv", head + "alone (truth seed=2),11.90,no,near lost into sb\n");
  // seed 3 gave no metrics; seed 14 followed to the end but not behind its walker.
  testkit::write_file(d / "alone-faults-seed14.csv", "end_reason,run,end_behind\n-,alone (truth seed=14),no\n");
  testkit::write_file(d / "leave-faults-seed1.csv", head + "leave (truth seed=1),-1,no,lost into sb\n");
  const std::string b = d.string() + "/";
  testkit::write_file(d / "runs.tsv",
                      "alone (truth)\t-\t" + b + "alone-truth.csv\t" + b + "alone-truth.log\n" +
                          "alone (faults)\t1\t" + b + "alone-faults-seed1.csv\t" + b + "alone-faults-seed1.log\n" +
                          "alone (faults)\t2\t" + b + "alone-faults-seed2.csv\t" + b + "alone-faults-seed2.log\n" +
                          "alone (faults)\t3\t" + b + "alone-faults-seed3.csv\t" + b + "alone-faults-seed3.log\n" +
                          "alone (faults)\t14\t" + b + "alone-faults-seed14.csv\t" + b + "alone-faults-seed14.log\n" +
                          "leave (faults)\t1\t" + b + "leave-faults-seed1.csv\t" + b + "leave-faults-seed1.log\n");
  const Ran r = run({"/bin/bash", "-c", "set -euo pipefail; . scripts/lib/following.sh; following_held " + b + "runs.tsv"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out,
            "  alone (truth)   1 of 1 held: held, near into sb\n"
            "  alone (faults)  1 of 4 held (seeds 1 2 3 14): seed 1: held, following to the end; seed 2: not held, "
            "near lost into sb; seed 3: no metrics (" + b + "alone-faults-seed3.log); seed 14: not held, following to the end\n"
            "  leave (faults)  0 of 1 held (seeds 1): seed 1: not held, lost into sb\n");
}

// ---- one job-count variable ----

TEST_F(ScriptsTest, EveryScriptThatBuildsNamesCartJobsInItsHelp) {
  for (const char* script : {"run", "test", "bench", "idle-load", "soak", "tsan", "fuzz"}) {
    SCOPED_TRACE(script);
    const Ran r = run({script, "--help"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("CART_JOBS"), std::string::npos) << r.out;
  }
}

// bash reads a script as it runs it: a syntax error near the end of one (the soak's verdict
// after an hour) shows only when the run gets there, so each is read whole first.
TEST_F(ScriptsTest, EveryScriptReadsWholeWithoutASyntaxError) {
  for (const char* script : {"run", "test", "bench", "idle-load", "soak", "tsan", "fuzz", "setup", "follow-status",
                             "follow-pace", "lib/cart.sh", "lib/following.sh"}) {
    SCOPED_TRACE(script);
    const Ran r = run({"/bin/bash", "-n", (kSource / "scripts" / script).string()});
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

}  // namespace
