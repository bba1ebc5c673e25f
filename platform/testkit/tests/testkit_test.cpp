#include "testkit/capture_sink.hpp"
#include "testkit/child.hpp"
#include "testkit/fifo.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "testkit/xvfb.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <thread>

TEST(CaptureSink, KeepsExactTextsLevelsAndLoggerNames) {
  auto [logger, sink] = testkit::capture_logger("conf");
  logger->info("read {} ok", "config.json");
  logger->error("bad value {}", 3);
  auto lines = sink->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "read config.json ok");
  EXPECT_EQ(lines[0].logger, "conf");
  EXPECT_TRUE(sink->contains(spdlog::level::err, "bad value 3"));
  EXPECT_FALSE(sink->contains(spdlog::level::info, "bad value 3"));
  EXPECT_EQ(sink->matching("value").size(), 1u);
}

TEST(TempDir, IsRemovedWithItsContents) {
  std::filesystem::path kept;
  {
    testkit::TempDir dir;
    kept = dir.path();
    testkit::write_file(dir / "a/b.txt", "hello");
    EXPECT_EQ(testkit::read_file(dir / "a/b.txt"), "hello");
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(WaitUntil, SeesAnotherThreadsChange) {
  std::atomic<bool> flag{false};
  std::jthread t([&] { flag = true; });
  EXPECT_TRUE(testkit::wait_until([&] { return flag.load(); }));
}

TEST(Child, RunsWithItsFolderEnvironmentAndOutputFiles) {
  testkit::TempDir dir("child");
  const std::string script = "pwd; echo \"$CHILD_WORD $0\"; echo oops >&2; exit 3";
  struct Case {
    std::string err;  // "" inherited, "out" the output's file, else a file of its own
    std::string out_text, err_text;
  };
  const std::string folder = dir.str();
  for (const Case& c : {Case{"out", folder + "\nhello named\noops\n", ""},
                        Case{"err", folder + "\nhello named\n", "oops\n"}}) {
    testkit::Child::Options o;
    o.cwd = dir.path();
    o.out = dir / "out";
    o.err = dir / c.err;
    o.env = {{"CHILD_WORD", "hello"}, {"HOME", "/nowhere"}};
    o.argv0 = "named";
    testkit::Child child({"/bin/sh", "-c", script}, o);
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(child.wait(), 3) << c.err;
    EXPECT_TRUE(WIFEXITED(child.status()));
    EXPECT_EQ(testkit::read_file(dir / "out"), c.out_text) << c.err;
    if (c.err != "out") {
      EXPECT_EQ(testkit::read_file(dir / "err"), c.err_text);
    }
  }
}

TEST(Child, HandsOverOnlyTheDescriptorsItIsGiven) {
  testkit::TempDir dir("child");
  testkit::write_file(dir / "in", "from the file\n");
  int spare[2];
  ASSERT_EQ(::pipe(spare), 0);  // open in the test, not close-on-exec
  // "sh" from PATH reads its input, writes on the descriptor handed over (its 3) and lists
  // the descriptors it has: 0, 1, 2 and 3, nothing of the test's.
  testkit::Child child({"sh", "-c", "read line; echo \"$line\" >&3; ls /proc/$$/fd"},
                       {.out = dir / "out", .in = dir / "in", .pass_fds = {spare[1]}, .close_other_fds = true,
                        .search_path = true});
  ::close(spare[1]);
  EXPECT_EQ(child.wait(), 0);
  char buf[64] = {};
  EXPECT_EQ(::read(spare[0], buf, sizeof buf - 1), 14);
  EXPECT_STREQ(buf, "from the file\n");
  ::close(spare[0]);
  EXPECT_EQ(testkit::read_file(dir / "out"), "0\n1\n2\n3\n");
}

TEST(Child, StopSignalsThenKillsAfterTheGraceAndAlwaysReaps) {
  testkit::TempDir dir("child");
  {
    testkit::Child polite({"/bin/sleep", "30"});
    EXPECT_FALSE(polite.ended());
    EXPECT_EQ(polite.stop(), 128 + SIGTERM);
    EXPECT_TRUE(polite.ended());
  }
  // One that ignores SIGTERM (it says so once the trap is set) is killed after the grace.
  testkit::Child stubborn({"/bin/sh", "-c", "trap '' TERM; echo ready; while :; do sleep 0.05; done"},
                          {.out = dir / "out"});
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::read_file(dir / "out") == "ready\n"; }));
  const pid_t pid = stubborn.pid();
  EXPECT_EQ(stubborn.stop(SIGTERM, std::chrono::milliseconds(200)), -1);
  EXPECT_NE(::kill(pid, 0), 0);  // reaped, not a zombie
  pid_t left = -1;
  {
    testkit::Child dropped({"/bin/sleep", "30"});
    left = dropped.pid();
  }
  EXPECT_NE(::kill(left, 0), 0);
  testkit::Child missing({(dir / "no-such-program").string()});
  EXPECT_EQ(missing.pid(), -1);
  EXPECT_EQ(missing.wait(), -1);
}

TEST(Xvfb, ServesItsOwnDisplayUntilItGoes) {
  pid_t server = -1;
  {
    testkit::Xvfb x;
    server = x.pid();
    ASSERT_EQ(x.display().rfind(':', 0), 0u);
    int status = -2;
    testkit::run_x_tool(x.display(), {"xset", "q"}, &status);
    EXPECT_EQ(status, 0);
  }
  // Its server is stopped and reaped. (Not judged by its display: another suite's server may
  // take the freed display number at once.)
  EXPECT_NE(::kill(server, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

// A writer whose reader has gone gets EPIPE, not SIGPIPE, and the test goes on.
TEST(FifoWrite, AReaderGoneIsABrokenPipeNotADeath) {
  testkit::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0600), 0);
  EXPECT_FALSE(testkit::write_fifo(dir / "f", "x"));  // no reader yet
  int reader = ::open((dir / "f").c_str(), O_RDONLY | O_NONBLOCK);
  const int writer = ::open((dir / "f").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  EXPECT_TRUE(testkit::write_fifo(dir / "f", "y"));
  ::close(reader);
  errno = 0;
  EXPECT_EQ(testkit::write_no_sigpipe(writer, "z", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(writer);
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_FALSE(::sigismember(&pending, SIGPIPE));
}

// A peer in a blocking open is met by any open of the other side, even one closed at once
// (its write then finds no reader), and by none when nobody opens that side.
TEST(BlockedPeer, TellsWhetherTheOtherSideEverOpened) {
  testkit::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "f").c_str(), 0600), 0);
  {
    testkit::BlockedPeer writer(dir / "f", O_WRONLY);
    ASSERT_TRUE(writer.waiting());
    ::close(::open((dir / "f").c_str(), O_RDONLY | O_NONBLOCK));
    EXPECT_TRUE(writer.met());
    EXPECT_EQ(writer.write("x"), EPIPE);
  }
  {
    testkit::BlockedPeer writer(dir / "f", O_WRONLY);
    ASSERT_TRUE(writer.waiting());
    EXPECT_FALSE(writer.met());
    EXPECT_EQ(writer.write("x"), -1);
  }
  const int reader = ::open((dir / "f").c_str(), O_RDONLY | O_NONBLOCK);
  testkit::BlockedPeer writer(dir / "f", O_WRONLY);
  EXPECT_FALSE(writer.waiting());  // a reader is there: its open goes through
  EXPECT_TRUE(writer.met());
  EXPECT_EQ(writer.write("hello"), 0);
  char buf[8];
  EXPECT_EQ(::read(reader, buf, sizeof buf), 5);
  ::close(reader);
}
