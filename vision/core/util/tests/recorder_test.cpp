/*
 * Runs the recorder and time-sync helpers against small shell scripts on PATH, so real processes
 * are started, signalled and timed out while the machine's own services stay out of it. The
 * fixture writes the scripts and an environment that points at them. Scripts such as nice and
 * pidof leave text files in the temporary folder, and the tests compare these and the captured log
 * lines with the expected commands. A started recorder is a separate process, so a test waits for
 * args.txt before it reads what the recorder left, and stops the recorder before it ends.
 */
#include "vision/util/system.hpp"

#include "stand_ins.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>

using testing::ElementsAre;
using vision::json;
using namespace vision::util;
namespace fs = std::filesystem;

namespace {

// Safety nets only: a loaded test machine can take many seconds to start a shell.
constexpr std::chrono::seconds kPatience{100};
// A plain number because the stop and time-sync calls take their time-out in seconds as a double;
// 0.5 is reported as "0.5 seconds".
constexpr double kSlowShell = 100;

// Local noon on 5 March 2024, plus seconds.
std::chrono::system_clock::time_point local_time(int hour, int minute, int second) {
  std::tm t{};
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 mean March 2024.
  t.tm_year = 124;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies, so the wall-clock time stays as given
  // in the machine's own zone and the expected stamp 20240305_140709 holds there.
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

// A file that can't be opened gives an empty vector, so a missing record shows up as a failed
// comparison. Newlines are dropped, and a last line without one still counts.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class RecorderTest : public util_test::StandInFixture {
 protected:
  // The base set-up has to run first: it creates the folder that stand_in writes into and fills
  // saved_env_, which is copied below.
  void SetUp() override {
    StandInFixture::SetUp();
    sudo_passes_through();
    // nice records its increment and runs the command unchanged: a recorder at the lowest
    // priority could starve on a busy test machine.
    stand_in("nice", "echo \"$1 $2\" > '" + (tmp_ / "nice.txt").string() + "'\nshift 2\nexec \"$@\"");
    // The recorder: ready for the interrupt first, then records its arguments and library path
    // and runs until interrupted.
    // A name of its own, so that stopping by name never reaches another test's recorder.
    recorder_ = tmp_ / ("flvrec_" + std::to_string(::getpid()) + ".py");
    const std::string stopped = (tmp_ / "stopped.txt").string();
    const std::string pid_file = (tmp_ / "recorder.pid").string();
    // pidof answers for this test's recorder alone (by its pid file), not for the machine.
    stand_in("pidof", "echo \"$*\" >> '" + (tmp_ / "pidof.txt").string() + "'\n"
                      "[ \"$1 $2\" = \"-x " + recorder_.filename().string() + "\" ] && cat '" +
                      pid_file + "' 2>/dev/null\nexit 0");
    // The order inside the script matters. The trap is set before the pid file appears, so a pid
    // that pidof reports already handles the interrupt. The arguments go to a .part file that is
    // renamed last, so once args.txt exists it is complete and libpath.txt is written too. The
    // sleep runs in the background under wait because a shell puts off a trap until a foreground
    // command ends, which could take 60 seconds.
    testkit::write_file(recorder_,
                        "#!/bin/sh\n"
                        "trap 'rm -f \"" + pid_file + "\"; echo interrupted > \"" + stopped +
                            "\"; kill $s 2>/dev/null; exit 0' INT\n"
                        "echo $$ > '" + pid_file + "'\n"
                        "out='" + (tmp_ / "args.txt").string() + "'\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.part\"\n"
                        "printf '%s\\n' \"$LD_LIBRARY_PATH\" > '" + (tmp_ / "libpath.txt").string() + "'\n"
                        "mv \"$out.part\" \"$out\"\n"
                        "sleep 60 & s=$!\n"
                        "wait $s\n");
    ::chmod(recorder_.c_str(), 0755);
    env_ = saved_env_;
    env_.recorder = recorder_.string();
    // The space shows whether the path reaches the recorder in one piece.
    env_.recorder_lib = "/opt/vnc lib";
    env_.vnc_password_file = (tmp_ / "vncpasswd.txt").string();
    env_.recorder_output = (tmp_ / "recorder.log").string();
    // A pointer to a member of this fixture; TearDown puts the saved environment back before the
    // members are destroyed.
    env_.clock = &clock_;
    set_util_env(env_);
    fs::create_directories(tmp_ / "rec");
  }

  fs::path recorder_;
  UtilEnv env_;
  // Names made with this clock are expected to carry 14:07:09, although the value passed in is
  // 1000 seconds earlier, 13:50:29. Change the offset and the expected names together.
  platform::ManualClock clock_{local_time(14, 7, 9) - std::chrono::seconds(1000)};
};

}  // namespace

TEST(RecordingPath, AbsoluteNormalisedFolder) {
  const std::string cwd = fs::current_path().string();
  const auto at = local_time(14, 7, 9);
  // Repeated slashes, dots and parent steps are resolved, a relative folder is put under the
  // current one, and "~" stays an ordinary name. Exactly two leading slashes are kept while three
  // shrink to one, as POSIX path rules allow.
  const std::pair<std::string, std::string> cases[] = {
      {"/data/rec", "/data/rec"},       {"/data/rec/", "/data/rec"},
      {"/data//rec/.", "/data/rec"},    {"rec", cwd + "/rec"},
      {"~/rec", cwd + "/~/rec"},        {"/a/b/../c/./", "/a/c"},
      {"/../x", "/x"},                  {"//srv/rec", "//srv/rec"},
      {"///srv", "/srv"},
  };
  for (const auto& [loc, folder] : cases)
    EXPECT_EQ(vncrecord_path(loc, 2, at), folder + "/vnc_2_20240305_140709.flv") << loc;
  EXPECT_EQ(vncrecord_path("/r", "x", at), "/r/vnc_x_20240305_140709.flv");
}

TEST_F(RecorderTest, StartsTheRecorderWithItsArgumentsAsData) {
  auto [logger, sink] = testkit::capture_logger();
  // A planted link must not lead the password anywhere.
  const auto target = tmp_ / "elsewhere.txt";
  testkit::write_file(target, "untouched");
  fs::create_symlink(target, env_.vnc_password_file);

  // The quote would end a quoted shell word and run touch if this text were pasted into a command
  // line. It must come out of args.txt unchanged, with no "pwned" file beside it.
  const std::string clipping = "640x480+0+0'; touch " + (tmp_ / "pwned").string() + "; '";
  auto handle = start_vncrecord(logger, (tmp_ / "rec").string(), 2, "s3cret pass", "tight", clipping);
  ASSERT_TRUE(handle);
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(tmp_ / "args.txt"); }, kPatience))
      << testkit::read_file(tmp_ / "recorder.log");

  const std::string file = (tmp_ / "rec" / "vnc_2_20240305_140709.flv").string();
  // The call gives no rates or display, so 12, 120, 32 and localhost:0 are the defaults, as is the
  // 20 that nice records.
  EXPECT_THAT(lines_of(tmp_ / "args.txt"),
              ElementsAre("-P", env_.vnc_password_file, "-o", file, "-r", "12", "-K", "120", "-B",
                          "32", "-e", "tight", "-C", clipping, "localhost:0"));
  // Finding the text at position 0 makes this a starts-with check; what follows the colon depends
  // on the machine.
  EXPECT_EQ(lines_of(tmp_ / "libpath.txt").at(0).rfind("/opt/vnc lib:", 0), 0u);
  EXPECT_THAT(lines_of(tmp_ / "nice.txt"), ElementsAre("-n 20"));
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));

  EXPECT_EQ(testkit::read_file(env_.vnc_password_file), "s3cret pass\n");
  // The link itself has to be replaced by a regular file; writing through it would have changed
  // the target checked next.
  EXPECT_FALSE(fs::is_symlink(env_.vnc_password_file));
  EXPECT_EQ(testkit::read_file(target), "untouched");
  struct stat st {};
  ASSERT_EQ(::stat(env_.vnc_password_file.c_str(), &st), 0);
  // The mask drops the file-type bits from st_mode and leaves the permissions: read and write for
  // the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto lines = sink->texts();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], file);
  EXPECT_NE(lines[1].find(recorder_.string()), std::string::npos);
  for (const auto& l : lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
  // No exit status yet means the recorder is still running, so the stop below has something to
  // interrupt.
  EXPECT_EQ(handle->poll(), std::nullopt);

  // Stopping finds it by name and interrupts it; its handle is then reaped.
  sink->clear();
  stop_vncrecord(logger, kSlowShell);
  EXPECT_TRUE(testkit::wait_until([&] { return fs::exists(tmp_ / "stopped.txt"); }, kPatience))
      << testing::PrintToString(sink->texts()) << testkit::read_file(tmp_ / "recorder.log");
  EXPECT_TRUE(handle->wait_for(kPatience).has_value());
  EXPECT_THAT(lines_of(tmp_ / "pidof.txt"), ElementsAre("-x " + recorder_.filename().string()));
  const std::string cmd = "for pid in $(pidof -x " + recorder_.filename().string() +
                          "); do sudo kill -SIGINT $pid; done";
  const auto stop_lines = sink->lines();
  // A finished command logs three lines: the command, its result and the command again.
  ASSERT_EQ(stop_lines.size(), 3u);
  EXPECT_EQ(stop_lines[0].text, cmd);
  EXPECT_EQ(stop_lines[1].level, spdlog::level::info);
  EXPECT_EQ(stop_lines[1].text.rfind("CompletedProcess(args='" + cmd + "', returncode=0", 0), 0u);
  EXPECT_EQ(stop_lines[2].text, cmd);
}

TEST_F(RecorderTest, KeywordSettingsAndAnUnwritablePasswordFile) {
  auto [logger, sink] = testkit::capture_logger();
  // The trailing numbers are, in order, the nice increment, the display and the values for -r, -K
  // and -B. The array must arrive as one argument in its JSON text form.
  auto handle = start_vncrecord(logger, "rec", "7", "pw", "raw", json::array({0, 0, 320, 240}),
                                5, 1, 25, 50, 16);
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(tmp_ / "args.txt"); }, kPatience));
  const auto args = lines_of(tmp_ / "args.txt");
  // Skips the password and output options with their values; args[3], the output file, is checked
  // on its own.
  EXPECT_THAT(std::vector<std::string>(args.begin() + 4, args.end()),
              ElementsAre("-r", "25", "-K", "50", "-B", "16", "-e", "raw", "-C", "[0, 0, 320, 240]",
                          "localhost:1"));
  EXPECT_EQ(args[3], fs::current_path().string() + "/rec/vnc_7_20240305_140709.flv");
  EXPECT_THAT(lines_of(tmp_ / "nice.txt"), ElementsAre("-n 5"));
  stop_vncrecord(logger, kSlowShell);
  EXPECT_TRUE(handle->wait_for(kPatience).has_value());

  // The parent folder doesn't exist, so the password file can't be created and the start must
  // throw.
  env_.vnc_password_file = (tmp_ / "no-such-folder" / "pw.txt").string();
  set_util_env(env_);
  EXPECT_THROW(start_vncrecord(logger, "rec", 2, "pw", "raw", "c"), std::system_error);
}

TEST_F(RecorderTest, StopWithoutRecorderAndTimeSync) {
  auto [logger, sink] = testkit::capture_logger();
  stop_vncrecord(logger, kSlowShell);
  const auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].level, spdlog::level::info);
  EXPECT_NE(lines[1].text.find("returncode=0"), std::string::npos);

  stand_in("systemctl", "echo \"systemctl $*\" >> '" + (tmp_ / "systemctl.log").string() + "'");
  sink->clear();
  start_timesync(logger, kSlowShell);
  stop_timesync(logger, kSlowShell);
  EXPECT_THAT(lines_of(tmp_ / "systemctl.log"),
              ElementsAre("systemctl daemon-reload", "systemctl start systemd-timesyncd.service",
                          "systemctl daemon-reload", "systemctl stop systemd-timesyncd.service"));
  const std::string start = "sudo systemctl daemon-reload; sudo systemctl start systemd-timesyncd.service";
  const auto t = sink->texts();
  // Three lines for each of the two calls; t[1] and t[4] are the results.
  ASSERT_EQ(t.size(), 6u);
  EXPECT_EQ(t[0], start);
  EXPECT_EQ(t[2], start);
  EXPECT_EQ(t[3], "sudo systemctl daemon-reload; sudo systemctl stop systemd-timesyncd.service");

  // A failing service manager is logged at error level with what it said.
  stand_in("systemctl", "echo 'Failed to connect to bus' >&2; exit 1");
  sink->clear();
  start_timesync(logger, kSlowShell);
  const auto failed = sink->lines();
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_EQ(failed[1].level, spdlog::level::err);
  // The output is logged in quoted form, so its newline appears as a backslash and an n.
  EXPECT_NE(failed[1].text.find("returncode=1, stdout='', stderr='Failed to connect to bus\\n"),
            std::string::npos)
      << failed[1].text;
}

TEST_F(RecorderTest, TimeOutKillsTheCommandAndSkipsTheClosingLine) {
  // Replaces the pass-through sudo, so the first command in the line hangs.
  stand_in("sudo", "sleep 600");
  auto [logger, sink] = testkit::capture_logger();
  const auto t0 = std::chrono::steady_clock::now();
  stop_timesync(logger, 0.5);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(200));  // not the 600
  const auto lines = sink->lines();
  // The command and the time-out error; the repeated command that ends a normal run is missing.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[1].text,
            "Command 'sudo systemctl daemon-reload; sudo systemctl stop systemd-timesyncd.service' "
            "timed out after 0.5 seconds");
}
