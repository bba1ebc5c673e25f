#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testkit/fifo.hpp"
#include "testkit/stop_sequence.hpp"
#include "testkit/stdout_capture.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/other_user.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "vision/fifofeed.hpp"

using namespace vision;

namespace {

class FifoFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VISION_WORKER_PROGRAM");
    std::tie(logger_, sink_) = testkit::capture_logger("input_pipes_procstream");
    for (auto n : {"vision", "cart_status_vision"}) ::mkfifo((dir_ / n).c_str(), 0600);
  }
  std::shared_ptr<Conf> conf(double period, json inputs = nullptr) {
    if (inputs.is_null())
      inputs = {{"vision", {{"file", (dir_ / "vision").string()}}},
                {"cart_status_vision", {{"file", (dir_ / "cart_status_vision").string()}}}};
    return Conf::from_json(json{{"pipe", {{"inputs", inputs}, {"outputs", json::object()}, {"affinity", json::array()}, {"niceness", 0}}},
                                {"max_seconds_since_input_pipe_read", period}});
  }
  std::unique_ptr<FifoFeed> start(std::shared_ptr<Conf> c) {
    auto f = std::make_unique<FifoFeed>(logger_, std::move(c));
    testkit::StdoutToFile redirect(out_);
    f->start();
    return f;
  }
  void write(const std::string& channel, const std::string& bytes) {
    // Succeeds once the worker holds the FIFO open.
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::write_fifo(dir_ / channel, bytes); }));
  }
  // Waits until the channel's entry differs from `before`, and returns it.
  std::optional<FifoFeed::Entry> next(FifoFeed& f, const std::string& channel, const std::optional<FifoFeed::Entry>& before) {
    std::optional<FifoFeed::Entry> now;
    testkit::wait_until([&] {
      now = f.read(channel).entry;
      return now != before;
    });
    return now;
  }
  std::string printed() { return testkit::read_file(out_); }

  testkit::TempDir dir_;
  std::filesystem::path out_ = dir_ / "stdout.txt";
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<testkit::CaptureSink> sink_;
};

// Exposes the reader thread's packet step.
struct OpenFeed : FifoFeed {
  using FifoFeed::FifoFeed;
  using FifoFeed::on_packet;
};

}  // namespace

TEST_F(FifoFeedTest, KeepsTheLatestMessageOfEachChannel) {
  auto f = start(conf(0.05));
  EXPECT_TRUE(sink_->contains("FifoFeed[" + std::to_string(::getpid()) + "] __init__"));
  auto r = f->read("vision");
  EXPECT_TRUE(r.ret);
  EXPECT_FALSE(r.entry);
  EXPECT_FALSE(f->read("no_such_channel").entry);

  write("vision", "2");
  auto e1 = next(*f, "vision", std::nullopt);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->first, "2");
  EXPECT_EQ(f->read("vision").entry, e1);  // reads in a row return the same entry

  write("vision", "3\r\n");
  auto e2 = next(*f, "vision", e1);
  EXPECT_EQ(e2->first, "3");
  write("vision", "  a b  ");
  auto e3 = next(*f, "vision", e2);
  EXPECT_EQ(e3->first, "a b");
  write("vision", "a b");  // the same text again is a new message with a later time
  auto e4 = next(*f, "vision", e3);
  EXPECT_EQ(e4->first, "a b");
  EXPECT_GT(e4->second, e3->second);

  write("cart_status_vision", "12,0,0,0,0,0,0,345,0\r\n");
  auto c = next(*f, "cart_status_vision", std::nullopt);
  EXPECT_EQ(c->first, "12,0,0,0,0,0,0,345,0");
  EXPECT_EQ(f->read("vision").entry, e4);  // the other channel keeps its own entry

  write("vision", "\r\n");      // only white space: no message
  write("vision", "\xff\xfe");  // not UTF-8: dropped with a printed line
  ASSERT_TRUE(testkit::wait_until([&] { return printed().find("codec can't decode") != std::string::npos; }));
  EXPECT_NE(printed().find((dir_ / "vision").string() + ": 'utf-8' codec can't decode byte 0xff in position 0"),
            std::string::npos);
  EXPECT_EQ(f->read("vision").entry, e4);

  f->qIn->put("not a command");  // dropped; the worker goes on
  f->qIn->put(7);
  write("vision", "7");
  EXPECT_EQ(next(*f, "vision", e4)->first, "7");

  // A short period: the worker takes the exit command and ends before the signal steps.
  f->stop_pause = 30.0;  // the stop waits for that end, at most this long
  f->stop();
  EXPECT_TRUE(sink_->contains("FifoFeed stop-5"));
  EXPECT_TRUE(sink_->matching("exitcode").empty());
  EXPECT_NE(printed().find("PipeInputProcess update - while - finished"), std::string::npos);
  EXPECT_NE(printed().find("] _close_pipes"), std::string::npos);
  EXPECT_EQ(f->read("vision").entry->first, "7");  // answers from the table after stop
}

TEST_F(FifoFeedTest, MessagesBetweenTwoPollsArriveAsOne) {
  auto f = start(conf(3.0));
  f->stop_pause = 1.0;
  ASSERT_TRUE(testkit::wait_until([&] { return printed().find("_create_pipes") != std::string::npos; }));
  // A message seen arriving marks a poll that has just happened: the next one is a whole
  // period away, so the two writes below both land before it.
  write("vision", "1");
  const auto first = next(*f, "vision", std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->first, "1");
  write("vision", "2");
  write("vision", "3");
  auto e = next(*f, "vision", first);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->first, "23");
  sink_->clear();
  f->stop();
  // A period above the stop's pause: the worker is still alive at the signal steps.
  EXPECT_EQ(sink_->texts(), testkit::stop_sequence("FifoFeed", {.reader = true, .signalled = true}));
  EXPECT_EQ(printed().find("update - while - finished"), std::string::npos);
}

// A backlog larger than one read (junk, or a writer far ahead) is emptied by one poll and
// only its newest read goes on, so a command written after it is not held up behind it.
TEST_F(FifoFeedTest, ABacklogDrainsInOnePollAndItsNewestReadGoesOn) {
  auto f = start(conf(3.0));
  f->stop_pause = 1.0;
  ASSERT_TRUE(testkit::wait_until([&] { return printed().find("_create_pipes") != std::string::npos; }));
  write("vision", "1");
  const auto first = next(*f, "vision", std::nullopt);  // a poll has just happened
  ASSERT_TRUE(first);
  ASSERT_EQ(first->first, "1");

  // Four reads' worth, then the command.
  std::string backlog(4 * platform::Pipe::kReadSize, 'x');
  backlog += "7";
  const int fd = ::open((dir_ / "vision").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(testkit::write_no_sigpipe(fd, backlog.data(), backlog.size()), static_cast<ssize_t>(backlog.size()));

  // The next poll: its message is the command and the FIFO is empty (one read a poll sent
  // the reads one by one, a period each, the command last).
  const auto drained = next(*f, "vision", first);
  int waiting = -1;
  ASSERT_EQ(::ioctl(fd, FIONREAD, &waiting), 0);
  ::close(fd);
  ASSERT_TRUE(drained);
  EXPECT_TRUE(drained->first == "7") << drained->first.substr(0, 8) << "... (" << drained->first.size() << " bytes)";
  EXPECT_EQ(waiting, 0);
  EXPECT_TRUE(testkit::wait_until([&] {
    return printed().find((dir_ / "vision").string() + ": a backlog of 16384 bytes passed over, its newest message taken") !=
           std::string::npos;
  }));
  f->stop();
}

// What the worker cannot use at one channel's path (a plain file) is that channel refused, with
// one printed line: the worker runs on and reads its other channels.
TEST_F(FifoFeedTest, AChannelWhoseFifoCannotBeUsedIsRefusedAndTheOthersAreRead) {
  testkit::write_file(dir_ / "plain", "x");
  auto f = start(conf(0.05, json{{"vision", {{"file", (dir_ / "plain").string()}}},
                                 {"cart_status_vision", {{"file", (dir_ / "cart_status_vision").string()}}}}));
  write("cart_status_vision", "1,0,0,0,0,0,0,2,0\r\n");
  const auto got = next(*f, "cart_status_vision", std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "1,0,0,0,0,0,0,2,0");
  EXPECT_TRUE(f->_proc->is_alive());
  EXPECT_FALSE(f->read("vision").entry);
  const std::string refused = "FIFO " + (dir_ / "plain").string() + " refused: a regular file is there (owner ";
  EXPECT_NE(printed().find(refused), std::string::npos) << printed();
  EXPECT_EQ(testkit::read_file(dir_ / "plain"), "x");
  f->stop_pause = 30.0;
  f->stop();
}

// A reader made after another (a reset, a restart) is handed the paths the other read: a
// channel whose new entry holds no path is read on at its old path, an entry with a path of
// its own is read there, and a channel without either is not read. What the worker tells
// about its channels reaches the front end's log too, at its level, as well as the
// standard output.
TEST_F(FifoFeedTest, AnEntryWithoutAPathKeepsThePathOfTheReaderBefore) {
  ::mkfifo((dir_ / "moved").c_str(), 0600);
  const InputPaths previous{{"vision", (dir_ / "vision").string()}, {"cart_status_vision", (dir_ / "old").string()}};
  auto f = std::make_unique<FifoFeed>(
      logger_,
      conf(0.05, json{{"vision", {{"file", 5}}},
                      {"cart_status_vision", {{"file", (dir_ / "moved").string()}}},
                      {"tape_calibration", {{"file", ""}}}}),
      json::object(), previous);
  EXPECT_EQ(f->paths(), previous);  // until it starts
  {
    testkit::StdoutToFile redirect(out_);
    f->start();
  }
  EXPECT_EQ(f->paths(), (InputPaths{{"vision", (dir_ / "vision").string()}, {"cart_status_vision", (dir_ / "moved").string()}}));
  write("vision", "y");
  const auto got = next(*f, "vision", std::nullopt);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "y");
  write("moved", "1,0,0,0,0,0,0,2,0\r\n");
  EXPECT_TRUE(next(*f, "cart_status_vision", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "old"));

  const std::string kept =
      "pipe.inputs.vision.file is 5, not a path; the channel is read on at its previous path " + (dir_ / "vision").string();
  const std::string dropped = "pipe.inputs.tape_calibration.file is \"\", not a path";
  for (const auto& line : {kept, dropped}) {
    EXPECT_TRUE(testkit::wait_until([&] { return sink_->contains(line); })) << line;
    EXPECT_NE(printed().find(line), std::string::npos) << printed();
  }
  EXPECT_EQ(sink_->matching(kept).size(), 1u);
  EXPECT_EQ(sink_->matching(kept).front().level, spdlog::level::err);
  f->stop_pause = 30.0;
  f->stop();
}

TEST_F(FifoFeedTest, NoInputsPollsNothing) {
  auto f = start(conf(0.05, json::object()));
  ASSERT_TRUE(testkit::wait_until([&] { return printed().find("_create_pipes") != std::string::npos; }));
  EXPECT_TRUE(f->_proc->is_alive());
  EXPECT_FALSE(f->read("vision").entry);
  f->stop();
}

TEST_F(FifoFeedTest, PacketOfWrongLengthIsAnErrorAndChangesNothing) {
  OpenFeed f(logger_, conf(0.05));
  f.on_packet(json::array({"vision", "2", "t1"}));
  EXPECT_THROW(f.on_packet(json::array({"vision", "3"})), ValueError);
  try {
    f.on_packet(json::array({"vision", "3", "t2", "x"}));
    FAIL() << "a packet of four values was taken";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "too many values to unpack (expected 3)");
  }
  EXPECT_EQ(f.read("vision").entry, (FifoFeed::Entry{"2", "t1"}));
}

// An input FIFO deleted under the running worker (a /tmp cleaner), or replaced by someone
// else's: within a second or so the worker reads the FIFO at the path, made again as at its
// start, and says so once.
TEST_F(FifoFeedTest, ADeletedOrReplacedInputFifoIsMadeAgainAndRead) {
  auto f = start(conf(0.05));
  for (const std::string channel : {"vision", "cart_status_vision"}) {
    const auto path = dir_ / channel;
    const auto is_fifo = [&] {
      struct stat st {};
      return ::lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && (st.st_mode & 0777) == 0660;
    };
    write(channel, "1");  // once the worker holds it open
    auto before = next(*f, channel, std::nullopt);
    ASSERT_TRUE(std::filesystem::remove(path));
    ASSERT_TRUE(testkit::wait_until(is_fifo)) << channel;
    write(channel, "4");
    auto got = next(*f, channel, before);
    ASSERT_TRUE(got) << channel;
    EXPECT_EQ(got->first, "4");
    const std::string gone = "FIFO " + path.string() + " was gone: made again and reopened";
    EXPECT_TRUE(testkit::wait_until([&] { return printed().find(gone) != std::string::npos; })) << printed();
    EXPECT_EQ(printed().find(gone), printed().rfind(gone));

    ASSERT_TRUE(std::filesystem::remove(path));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const std::string replaced = "FIFO " + path.string() + " was replaced: the FIFO now there is used";
    ASSERT_TRUE(testkit::wait_until([&] { return printed().find(replaced) != std::string::npos; })) << printed();
    write(channel, "5");
    got = next(*f, channel, got);
    ASSERT_TRUE(got) << channel;
    EXPECT_EQ(got->first, "5");
  }
  f->stop_pause = 30.0;
  f->stop();
}

// A backlog of a whole number of reads: the read after the last full one is empty, and the
// message is the newest read that holds one; only what came before it is passed over (and
// said). Each backlog is one write, so one poll finds all of it.
TEST_F(FifoFeedTest, ABacklogOfWholeReadsHandsOnItsNewestMessage) {
  auto f = start(conf(0.05));
  const std::size_t R = platform::Pipe::kReadSize;
  struct Row {
    const char* what;
    std::string bytes;
    const char* message;
    std::size_t passed;  // bytes said passed over; 0: nothing said
  };
  const std::vector<Row> rows = {
      {"one full read: blanks, then a digit", std::string(R - 1, ' ') + "8", "8", 0},
      {"two full reads, the digit last", std::string(R, 'x') + std::string(R - 1, ' ') + "8", "8", R},
      {"two full reads, the digit ending the first", std::string(R - 1, 'x') + "8" + std::string(R, ' '), "x8", 0},
      {"a full read and one byte", std::string(R, 'x') + "8", "8", R},
      {"a full read ending in the digit, a line end after it", std::string(R - 1, ' ') + "8\n", "8", 0},
  };
  std::optional<FifoFeed::Entry> before;
  int marks = 0;
  for (const Row& r : rows) {
    // A poll has just taken this mark, so the backlog is all in the FIFO at the next.
    const std::string mark = "mark" + std::to_string(++marks);
    write("vision", mark);
    before = next(*f, "vision", before);
    ASSERT_TRUE(before && before->first == mark) << r.what;
    const std::string said_before = printed();
    write("vision", r.bytes);
    const auto got = next(*f, "vision", before);
    ASSERT_TRUE(got) << r.what;
    const std::string text = got->first;
    EXPECT_EQ(text.size() > 8 ? text.substr(text.size() - 2) : text, r.message) << r.what << " (" << text.size() << " bytes)";
    before = got;
    const std::string said = printed().substr(said_before.size());
    if (r.passed > 0) {
      EXPECT_NE(said.find(fmt::format("{}: a backlog of {} bytes passed over, its newest message taken",
                                      (dir_ / "vision").string(), r.passed)),
                std::string::npos)
          << r.what << ": " << said;
    } else {
      EXPECT_EQ(said.find("passed over"), std::string::npos) << r.what << ": " << said;
    }
  }
  f->stop_pause = 30.0;
  f->stop();
}

// A plain file moved to an input's path: refused with one line, however many looks the
// worker makes at it (one every second), the FIFO it held kept; removed, the FIFO is made
// again and read.
TEST_F(FifoFeedTest, APlainFileAtAnInputsPathIsToldOnceAndItsRemovalBringsTheFifoBack) {
  auto f = start(conf(0.05));
  const auto path = dir_ / "vision";
  const auto other = dir_ / "cart_status_vision";
  write("vision", "1");
  auto got = next(*f, "vision", std::nullopt);
  ASSERT_TRUE(got);
  testkit::write_file(dir_ / "plain.new", "someone's file");
  ASSERT_EQ(::rename((dir_ / "plain.new").c_str(), path.c_str()), 0);
  const std::string refused = "FIFO " + path.string() + " refused: a regular file is there";
  ASSERT_TRUE(testkit::wait_until([&] { return printed().find(refused) != std::string::npos; })) << printed();
  // Three more looks: each makes the other channel's deleted FIFO again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::filesystem::remove(other));
    ASSERT_TRUE(testkit::wait_until([&] {
      struct stat st {};
      return ::lstat(other.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }));
  }
  const std::string out = printed();
  EXPECT_EQ(out.find(refused), out.rfind(refused)) << out;
  EXPECT_EQ(testkit::read_file(path), "someone's file");

  ASSERT_TRUE(std::filesystem::remove(path));  // the way back: remove the file
  write("vision", "5");
  got = next(*f, "vision", got);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "5");
  EXPECT_NE(printed().find("FIFO " + path.string() + " was gone: made again and reopened"), std::string::npos);
  f->stop_pause = 30.0;
  f->stop();
}

// Another user's FIFO at an input's path is never read: the channel is refused with one line
// naming its owner and its mode, what that user writes into it stays there, and the other
// channel is read.
TEST_F(FifoFeedTest, AnotherUsersFifoAtAnInputsPathIsRefused) {
  TESTKIT_SKIP_UNLESS_ROOT();
  const auto shared = testkit::shared_folder(dir_.path());
  const auto theirs = shared / "vision";
  testkit::UserProcess other([&] {
    ::umask(0);
    if (::mkfifo(theirs.c_str(), 0666) != 0) return false;
    const int fd = ::open(theirs.c_str(), O_RDWR | O_NONBLOCK);
    return fd >= 0 && ::write(fd, "q", 1) == 1;
  });
  ASSERT_TRUE(other.ready());
  auto f = start(conf(0.05, json{{"vision", {{"file", theirs.string()}}},
                                 {"cart_status_vision", {{"file", (dir_ / "cart_status_vision").string()}}}}));
  std::optional<FifoFeed::Entry> status;
  for (const char* line : {"1,0,0,0,0,0,0,2,0", "3,0,0,0,0,0,0,4,0"}) {  // two polls at least
    write("cart_status_vision", line);
    status = next(*f, "cart_status_vision", status);
    ASSERT_TRUE(status && status->first == line);
  }
  EXPECT_FALSE(f->read("vision").entry);
  EXPECT_NE(printed().find("FIFO " + theirs.string() + " refused: owner nobody (uid 65534), mode 0666"), std::string::npos)
      << printed();
  const int fd = ::open(theirs.c_str(), O_RDONLY | O_NONBLOCK);
  int waiting = -1;
  ASSERT_GE(fd, 0);
  ::ioctl(fd, FIONREAD, &waiting);
  ::close(fd);
  EXPECT_EQ(waiting, 1);
  f->stop_pause = 30.0;
  f->stop();
}
