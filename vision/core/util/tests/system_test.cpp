/*
 * Checks the process, interrupt, shell, network and USB helpers through what they leave behind:
 * files, log lines, printed text and return values. Fixtures redirect the helpers into a temporary
 * folder by changing a copy of the utility environment and installing it with set_util_env, and
 * scripts on PATH take the place of sudo and lsusb. The base fixture restores PATH and the
 * environment after a test; the network test has no fixture and restores the environment itself. A
 * few tests go to the real kernel on purpose, to see how its refusals are reported.
 */
#include "vision/util/system.hpp"

#include "stand_ins.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

using testing::ElementsAre;
using vision::json;
using namespace vision::util;
namespace fs = std::filesystem;

namespace {

// Returns what f writes to standard output. The test library allows one capture at a time, so f
// must not start another.
template <class F>
std::string printed(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Swaps /proc for an empty folder, so a test creates just the entries it needs and an absent one
// stands for a process that doesn't exist.
class ProcTest : public util_test::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    proc_ = tmp_ / "proc";
    fs::create_directories(proc_);
    UtilEnv env = saved_env_;
    env.proc_root = proc_.string();
    set_util_env(env);
  }
  fs::path proc_;
};

}  // namespace

// ---- OOM files ------------------------------------------------------------------------

TEST_F(ProcTest, ChangeOomScoreWritesBothFilesAsText) {
  // The starting "0" differs from the values written below, so an update that never happened would
  // show.
  testkit::write_file(proc_ / "4242" / "oom_adj", "0");
  testkit::write_file(proc_ / "4242" / "oom_score_adj", "0");
  auto [logger, sink] = testkit::capture_logger();
  change_oom_score(4242, -17, -1000, logger);
  // The comparison is exact: the number is written without a newline.
  EXPECT_EQ(testkit::read_file(proc_ / "4242" / "oom_adj"), "-17");
  EXPECT_EQ(testkit::read_file(proc_ / "4242" / "oom_score_adj"), "-1000");
  EXPECT_TRUE(sink->lines().empty());

  change_oom_score(4242, 5, json("12"));  // configuration values: their text forms
  EXPECT_EQ(testkit::read_file(proc_ / "4242" / "oom_adj"), "5");
  EXPECT_EQ(testkit::read_file(proc_ / "4242" / "oom_score_adj"), "12");
}

TEST_F(ProcTest, ChangeOomScoreGoesOnAfterAMissingFile) {
  // Leaves out oom_adj, so the first write fails and the second must still be tried.
  testkit::write_file(proc_ / "77" / "oom_score_adj", "0");
  auto [logger, sink] = testkit::capture_logger();
  change_oom_score(77, -17, -900, logger);
  EXPECT_THAT(sink->texts(), ElementsAre("pid: 77 no oom_adj file"));
  EXPECT_EQ(sink->lines()[0].level, spdlog::level::err);
  EXPECT_EQ(testkit::read_file(proc_ / "77" / "oom_score_adj"), "-900");
  EXPECT_FALSE(fs::exists(proc_ / "77" / "oom_adj"));  // nothing is created

  sink->clear();
  change_oom_score(99999999, -17, -1000, logger);
  // Neither file exists for this pid, and each one is reported separately.
  EXPECT_THAT(sink->texts(), ElementsAre("pid: 99999999 no oom_adj file",
                                         "pid: 99999999 no oom_score_adj file"));
  change_oom_score(99999999);  // no logger: silent, no error
}

TEST_F(ProcTest, RealKernelRefusesNothingAsAValue) {
  // Drops the folder set up by the fixture, because an ordinary file would accept text that the
  // kernel rejects.
  set_util_env(saved_env_);  // the real /proc, own process only
  auto [logger, sink] = testkit::capture_logger();
  const auto before = read_oom_score(::getpid());
  ASSERT_TRUE(before);
  // Neither value is a number, so the kernel turns both writes down. The log uses the same words
  // as for a missing file, and the score must stay as it was.
  change_oom_score(::getpid(), nullptr, "abc", logger);
  const auto pid = std::to_string(::getpid());
  EXPECT_THAT(sink->texts(), ElementsAre("pid: " + pid + " no oom_adj file",
                                         "pid: " + pid + " no oom_score_adj file"));
  EXPECT_EQ(read_oom_score(::getpid()), before);
}

TEST_F(ProcTest, ReadOomScore) {
  // Ends in a newline, as the kernel's file does; parsing has to tolerate it.
  testkit::write_file(proc_ / "12" / "oom_score_adj", "-1000\n");
  testkit::write_file(proc_ / "13" / "oom_score_adj", "");
  auto [logger, sink] = testkit::capture_logger();
  EXPECT_EQ(read_oom_score(12, logger), -1000);
  EXPECT_EQ(read_oom_score(13, logger), std::nullopt);
  EXPECT_EQ(read_oom_score(14, logger), std::nullopt);
  EXPECT_EQ(read_oom_score(14), std::nullopt);
  const auto lines = sink->lines();
  // Four reads but three lines, because the last one has no logger. An unreadable number and a
  // missing file both give no value and differ only in the message.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[0].text, "oom score adj for pid[12]: -1000");
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[1].text, "invalid literal for int() with base 10: ''");
  EXPECT_EQ(lines[2].text, "pid: 14 no oom_score_adj file");
}

// ---- interrupt affinity ----------------------------------------------------------------

class IrqTest : public ProcTest {
 protected:
  void SetUp() override {
    ProcTest::SetUp();
    // Laid out like the kernel's table: a header, then the interrupt number, a count per CPU and
    // the device at the end. "eth0" occurs in rows 45 and 46, which lets the tests cover a device
    // with several interrupts.
    testkit::write_file(proc_ / "interrupts",
                        "           CPU0       CPU1\n"
                        "  9:          0          0   GICv3  25 Level     vgic\n"
                        " 45:     123456          0   GICv3  72 Level     eth0\n"
                        " 46:         17          0   GICv3  73 Level     eth0-tx\n"
                        " 60:          0          0   GICv3  80 Level     mmc0\n");
    // 46 is left out on purpose: tee can't create smp_affinity without the folder, which gives the
    // tests a write that fails.
    for (int irq : {9, 45, 60}) fs::create_directories(proc_ / "irq" / std::to_string(irq));
    // sudo records how it was called, then runs the command.
    stand_in("sudo", "echo \"$@\" >> '" + (tmp_ / "sudo.log").string() + "'\nexec \"$@\"");
  }
  // The marker keeps a file that was never written apart from one that is empty.
  std::string affinity(int irq) {
    const auto p = proc_ / "irq" / std::to_string(irq) / "smp_affinity";
    return fs::exists(p) ? testkit::read_file(p) : "<none>";
  }
};

TEST_F(IrqTest, EveryMatchingInterruptIsWrittenInOrder) {
  auto [logger, sink] = testkit::capture_logger();
  // Adds the folder that the fixture leaves out, so both eth0 rows can be written.
  fs::create_directories(proc_ / "irq" / "46");
  irq_set_affinity("eth0", 8, logger);
  EXPECT_EQ(affinity(45), "8\n");
  EXPECT_EQ(affinity(46), "8\n");
  EXPECT_EQ(affinity(60), "<none>");
  EXPECT_THAT(sink->texts(), ElementsAre("eth0's irq #45 smp_affinity to 8 SUCCESSED",
                                         "eth0's irq #46 smp_affinity to 8 SUCCESSED"));
  // One sudo call per interrupt, in table order, and only tee runs under it.
  EXPECT_EQ(testkit::read_file(tmp_ / "sudo.log"),
            "tee " + (proc_ / "irq/45/smp_affinity").string() + "\n" +
            "tee " + (proc_ / "irq/46/smp_affinity").string() + "\n");
}

TEST_F(IrqTest, AnEchoWithoutAWriteIsAFailure) {
  // irq 46 has no folder: tee repeats the mask but cannot write it.
  auto [logger, sink] = testkit::capture_logger();
  irq_set_affinity("eth0", "f", logger);
  EXPECT_EQ(affinity(45), "f\n");
  const auto lines = sink->lines();
  // The failure on 46 doesn't undo or hide the success on 45; each interrupt gets its own line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "eth0's irq #45 smp_affinity to f SUCCESSED");
  EXPECT_EQ(lines[1].level, spdlog::level::err);
  EXPECT_EQ(lines[1].text, "eth0's irq #46 smp_affinity to f FAILED");

  // A refused sudo: no output, exit status 1.
  stand_in("sudo", "exit 1");
  sink->clear();
  irq_set_affinity("mmc0", 8, logger);
  EXPECT_THAT(sink->texts(), ElementsAre("mmc0's irq #60 smp_affinity to 8 FAILED"));
  EXPECT_EQ(affinity(60), "<none>");
}

TEST_F(IrqTest, UnknownDeviceAndHostileTextsRunNothing) {
  auto [logger, sink] = testkit::capture_logger();
  irq_set_affinity("wlan7", 8, logger);
  EXPECT_THAT(sink->texts(), ElementsAre("wlan7's irq NOT found"));
  // sudo.log is created by the first sudo call, so its absence proves that none was made.
  EXPECT_FALSE(fs::exists(tmp_ / "sudo.log"));

  const auto marker = tmp_ / "pwned";
  sink->clear();
  // In a shell command line the first two names would run touch, and the third would add search
  // options that match eth0 and mmc0. Taken as plain text they occur in no row, so each must end
  // as "NOT found".
  irq_set_affinity("x /dev/null; touch " + marker.string() + "; echo 45", 8, logger);
  irq_set_affinity("$(touch " + marker.string() + ")", 8, logger);
  irq_set_affinity("-e eth0 -e mmc0 " + marker.string(), 8, logger);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(sink->texts().size(), 3u);
  for (const auto& l : sink->lines()) EXPECT_NE(l.text.find("NOT found"), std::string::npos);

  // eth0 does exist, so the mask alone causes the refusal. A sign, a 0x prefix, a space or even a
  // trailing newline is enough, and the exception must come before sudo is called.
  for (const char* bad : {"8; reboot", "8 9", "", "-8", "0x8", "8\n"})
    EXPECT_THROW(irq_set_affinity("eth0", bad, logger), vision::ValueError) << bad;
  EXPECT_THROW(irq_set_affinity("eth0", -8, logger), vision::ValueError);
  EXPECT_FALSE(fs::exists(tmp_ / "sudo.log"));
  // Comma-separated groups are the kernel's form for wide CPU masks, so they have to be accepted
  // and written unchanged.
  irq_set_affinity("vgic", "00000000,00000008", logger);
  EXPECT_EQ(affinity(9), "00000000,00000008\n");
}

// ---- shell commands --------------------------------------------------------------------

TEST(Shell, PopenReadKeepsNonEmptyLines) {
  EXPECT_THAT(do_popen_read("printf 'a\\n\\nb\\n'"), ElementsAre("a", "b"));
  // Only lines with nothing in them are dropped: a carriage return or spaces count as content, and
  // the last line needs no newline.
  EXPECT_THAT(do_popen_read("printf 'x\\r\\n  \\nlast'"), ElementsAre("x\r", "  ", "last"));
  EXPECT_TRUE(do_popen_read("true").empty());
  // Error output isn't collected, and a non-zero exit status doesn't discard the lines already
  // read.
  EXPECT_THAT(do_popen_read("echo out; echo err >&2; exit 3"), ElementsAre("out"));
  EXPECT_TRUE(do_popen_read("no-such-program-anywhere 2>/dev/null").empty());
}

TEST(Shell, SystemReturnsTheWaitStatus) {
  // This is the raw wait status: an exit code sits in the second byte, so 1 becomes 1 * 256 = 256,
  // while a killing signal is in the low bits, so signal 9 stays 9.
  EXPECT_EQ(do_system("exit 1"), 256);
  EXPECT_EQ(do_system("true"), 0);
  EXPECT_EQ(do_system("kill -9 $$"), 9);
}

TEST(Shell, RunnerFeedsInputAndKillsAtTheTimeOut) {
  CommandRequest cat;
  cat.argv = {"cat"};
  // cat writes while it is still reading. A runner that sent all the input before reading any
  // output would block once both pipes were full, with cat stuck as well.
  cat.input = std::string(200000, 'z');  // more than a pipe holds
  EXPECT_EQ(run_command(cat).out.size(), 200000u);

  CommandRequest slow;
  // The two sleeps share the shell's output. If only the shell were killed, a runner reading to
  // the end of that output would still wait for the sleeps.
  slow.argv = {"/bin/sh", "-c", "sleep 600 & sleep 600"};
  slow.text = "sleeper";
  slow.timeout = std::chrono::milliseconds(300);
  const auto t0 = std::chrono::steady_clock::now();
  try {
    run_command(slow);
    // Reached only if run_command returns, which would otherwise let the test pass without a
    // time-out.
    ADD_FAILURE() << "no time-out";
  } catch (const TimeoutExpired& e) {
    // The message uses the request's text instead of its argv, and 300 milliseconds are shown as
    // 0.3 seconds.
    EXPECT_STREQ(e.what(), "Command 'sleeper' timed out after 0.3 seconds");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(200));  // not the 600

  CommandRequest missing;
  missing.argv = {"no-such-program-anywhere"};
  // No shell is involved, so a program that can't be found is an exception and not an exit status
  // of 127.
  EXPECT_THROW(run_command(missing), std::system_error);
}

TEST(Shell, DroppedHandleIsReapedInTheBackground) {
  auto quick = spawn_background({"/bin/sh", "-c", "exit 3"}, "/dev/null");
  // Here the exit code is already decoded, unlike the raw status from do_system.
  EXPECT_EQ(quick->wait(), 3);
  pid_t pid = 0;
  {
    auto child = spawn_background({"sleep", "0.2"}, "/dev/null");
    // Kept because the handle is gone after this block, while the process still runs for a moment.
    pid = child->pid();
    EXPECT_EQ(child->poll(), std::nullopt);
  }
  // Once it ends nothing of it stays, not even a zombie.
  EXPECT_TRUE(testkit::wait_until([&] { return !fs::exists("/proc/" + std::to_string(pid)); },
                                  std::chrono::seconds(100)));
}

// ---- host probes -------------------------------------------------------------------------

TEST(Host, LanAddressFallsBackToWirelessInterfaces) {
  // There is no fixture here to put the environment back, so the test keeps a copy and installs it
  // at the end.
  const auto saved = *util_env();
  UtilEnv env = saved;
  std::vector<std::string> asked;
  env.interface_ip = [&](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    return name == "wlan1" ? std::optional<std::string>("10.0.0.7") : std::nullopt;
  };
  env.resolve_host_ip = [] { return std::string("192.168.1.20"); };
  set_util_env(env);
  EXPECT_EQ(get_lan_ip(), "192.168.1.20");
  // An address outside the loopback range is taken at once, without asking an interface.
  EXPECT_TRUE(asked.empty());

  // Some systems map their own host name to this loopback address, which is of no use to other
  // machines, so the wireless interfaces are asked in turn until one answers.
  env.resolve_host_ip = [] { return std::string("127.0.1.1"); };
  set_util_env(env);
  EXPECT_EQ(get_lan_ip(), "10.0.0.7");
  EXPECT_THAT(asked, ElementsAre("wlan0", "wlan1"));

  env.interface_ip = [](const std::string&) { return std::optional<std::string>(); };
  set_util_env(env);
  // With no interface answering, the loopback address is returned after all.
  EXPECT_EQ(get_lan_ip(), "127.0.1.1");

  // The real interface request answers for the loopback and refuses a missing name.
  env.interface_ip = nullptr;
  // The first name makes the real request fail and must be skipped; "lo" then answers.
  env.lan_interfaces = {"no-such-if0", "lo"};
  set_util_env(env);
  EXPECT_EQ(get_lan_ip(), "127.0.0.1");
  set_util_env(saved);
}

// ---- USB reset ---------------------------------------------------------------------------

class UsbTest : public util_test::StandInFixture {
 protected:
  void SetUp() override {
    StandInFixture::SetUp();
    // The four lines cover a match in mixed case, an unrelated device, an entry with no name after
    // its ID and a second "RealTek" on another bus.
    stand_in("lsusb",
             "printf '%s\\n' "
             "'Bus 001 Device 004: ID 0bda:8179 Realtek Semiconductor Corp. RTL8188EUS 802.11n'"
             " 'Bus 002 Device 003: ID 046d:0825 Logitech, Inc. Webcam C270'"
             " 'Bus 001 Device 001: ID 1d6b:0002'"
             " 'Bus 003 Device 002: ID 2bc5:0403 Orbbec RealTek camera'");
    env_ = saved_env_;
    env_.usb_root = (tmp_ / "usb").string();
    env_.clock = &clock_;
    // Takes the place of the device request: a missing node fails with a fixed text, and an
    // existing one is noted in reset_, so no hardware is touched.
    env_.reset_device = [this](const std::string& node) {
      if (!fs::exists(node)) throw std::runtime_error("[Errno 2] No such file or directory: '" + node + "'");
      reset_.push_back(node);
    };
    set_util_env(env_);
  }
  void node(const std::string& bus_dev) { testkit::write_file(tmp_ / "usb" / bus_dev, ""); }

  UtilEnv env_;
  platform::ManualClock clock_;
  std::vector<std::string> reset_;
};

TEST_F(UsbTest, MatchingDevicesAreResetOneByOne) {
  // Only the second matching device gets a node, so the first reset fails and the run has to go on
  // to the next.
  node("003/002");
  const std::string out = printed([] { resetUSB("realtek"); });
  const std::string root = (tmp_ / "usb").string();
  EXPECT_EQ(out,
            "resetting driver: realtek\n"
            "['Bus', '001', 'Device', '004:', 'ID', '0bda:8179', 'Realtek', 'Semiconductor', "
            "'Corp.', 'RTL8188EUS', '802.11n']\n"
            "failed to reset 001:004 0bda:8179 Realtek Semiconductor Corp. RTL8188EUS 802.11n - "
            "[Errno 2] No such file or directory: '" + root + "/001/004'\n"
            "['Bus', '003', 'Device', '002:', 'ID', '2bc5:0403', 'Orbbec', 'RealTek', 'camera']\n"
            "successful to reset 003:002 2bc5:0403 Orbbec RealTek camera\n"
            "all successfully, to reset realtek\n");
  EXPECT_THAT(reset_, ElementsAre(root + "/003/002"));
  // The manual clock adds up the requested sleeps, so the pause is checked without waiting for it.
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(3));
  reset_.clear();
  std::string upper = out;
  // Builds the expected text for the second run by raising the pattern in the opening and closing
  // lines only. Device names such as "Realtek" keep their own spelling, because the pattern's case
  // affects matching and not what is printed. The loop ends once neither phrase is found.
  for (std::size_t at; (at = upper.find(", to reset realtek")) != std::string::npos ||
                       (at = upper.find("driver: realtek")) != std::string::npos;)
    upper.replace(upper.find("realtek", at), 7, "REALTEK");
  EXPECT_EQ(printed([] { resetUSB("REALTEK"); }), upper);
}

TEST_F(UsbTest, NoMatchSixFieldsAndEveryDevice) {
  // Finding no device isn't a failure; the closing line is still printed.
  EXPECT_EQ(printed([] { resetUSB("nothing-like-this"); }),
            "resetting driver: nothing-like-this\nall successfully, to reset nothing-like-this\n");
  node("001/001");
  const std::string six = printed([] { resetUSB("1d6b:"); });
  // This entry has six fields and no name, which leaves a space after the ID.
  EXPECT_NE(six.find("successful to reset 001:001 1d6b:0002 \n"), std::string::npos) << six;

  const std::string all = printed([] { resetUSB(""); });
  // An opening and a closing line, plus a field list and a result for each of the four devices: 2
  // + 4 * 2 = 10 lines.
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2 + 4 * 2);
  EXPECT_NE(all.find("all successfully, to reset \n"), std::string::npos);
}

TEST_F(UsbTest, PatternIsDataNotShell) {
  const auto marker = tmp_ / "pwned";
  // Either text would run touch if it became part of a shell command. As a plain pattern it
  // matches no device, so nothing is reset.
  for (const std::string& bad : {"'; touch " + marker.string() + "; '", "$(touch " + marker.string() + ")"}) {
    const std::string out = printed([&] { resetUSB(bad); });
    EXPECT_NE(out.find("all successfully"), std::string::npos) << out;
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(reset_.empty());
}

TEST_F(UsbTest, BrokenListingStopsWithOneFailureLine) {
  stand_in("lsusb", "printf 'Bus 001 Device 005: ID 0bda:8179 ok\\nBus 001 Device\\nBus 002 Device 009: ID 0bda:1 x\\n'");
  node("001/005");
  // "bus" matches all three listed lines. The second has three fields, so its fields are printed
  // and reading the missing ones ends the whole run: the third device is never reached, and the
  // failure line names the pattern in place of the usual closing line.
  EXPECT_EQ(printed([] { resetUSB("bus"); }),
            "resetting driver: bus\n"
            "['Bus', '001', 'Device', '005:', 'ID', '0bda:8179', 'ok']\n"
            "successful to reset 001:005 0bda:8179 ok\n"
            "['Bus', '001', 'Device']\n"
            "failed to reset bus: list index out of range\n");
  EXPECT_EQ(clock_.slept(), std::chrono::seconds(3));

  // Removes the script and points the environment at a path that doesn't exist, so the listing
  // itself can't start.
  fs::remove(bin_ / "lsusb");
  env_.lsusb = (tmp_ / "missing-lsusb").string();
  set_util_env(env_);
  const std::string out = printed([] { resetUSB("x"); });
  EXPECT_EQ(out.rfind("resetting driver: x\nfailed to reset x: [Errno 2] No such file or directory", 0), 0u) << out;
}

TEST_F(UsbTest, RealResetRequestOnANodeThatIsNoDevice) {
  env_.reset_device = nullptr;  // the real open + ioctl
  set_util_env(env_);
  // An ordinary file can be opened but doesn't know the reset request, so the kernel answers with
  // error 25, ENOTTY. That counts as one failed device, and the run still reaches its closing
  // line.
  node("002/003");
  const std::string out = printed([] { resetUSB("logitech"); });
  EXPECT_NE(out.find("failed to reset 002:003 046d:0825 Logitech, Inc. Webcam C270 - [Errno 25]"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("all successfully, to reset logitech\n"), std::string::npos);
}
