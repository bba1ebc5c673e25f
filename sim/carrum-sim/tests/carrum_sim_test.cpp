// The simulated box seen from the link's side of a real pseudo-terminal.
#include "carrum/frame_text.hpp"
#include "carrum/protocol.hpp"
#include "carrum_sim/box.hpp"
#include "carrum_sim/client.hpp"
#include "testkit/child.hpp"
#include "testkit/process.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tiny_disk.hpp"
#include "testkit/wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace carrum;

namespace {

const char* kProgram = CART_BINARY_DIR "/sim/carrum-sim/carrum-sim";
const char* kFrames = CART_BINARY_DIR "/sim/carrum-sim/carrum-frames";

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The link's end of the line: raw, reads split into frames by their own length.
class Line {
 public:
  explicit Line(const std::string& device) {
    fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    tcsetattr(fd_, TCSANOW, &t);
    tcflush(fd_, TCIFLUSH);
  }
  ~Line() { ::close(fd_); }
  bool ok() const { return fd_ >= 0; }
  void write(const uint8_t* p, std::size_t n) { ASSERT_EQ(::write(fd_, p, n), static_cast<ssize_t>(n)); }
  // Next complete 0x55/0xAA frame (or run of other bytes) within the limit.
  std::vector<uint8_t> next(int limitMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      if (auto f = take()) return *f;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      uint8_t buf[2048];
      ssize_t r = ::read(fd_, buf, sizeof(buf));
      if (r > 0) buf_.insert(buf_.end(), buf, buf + r);
    }
  }
  // Next frame with this start byte and command, skipping others (status frames flow).
  std::vector<uint8_t> nextOf(uint8_t start, uint8_t cmd, int limitMs = 20000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = next(limitMs);
      if (f.size() > 1 && f[0] == start && f[1] == cmd) return f;
    }
    return {};
  }

 private:
  std::optional<std::vector<uint8_t>> take() {
    if (buf_.empty()) return std::nullopt;
    std::size_t need;
    if (buf_[0] == 0x55) {
      if (buf_.size() < 3) return std::nullopt;
      need = buf_[2];
    } else if (buf_[0] == 0xAA) {
      if (buf_.size() < 4) return std::nullopt;
      need = (std::size_t{buf_[2]} << 8) | buf_[3];
    } else {
      need = buf_.size();
    }
    if (buf_.size() < need) return std::nullopt;
    std::vector<uint8_t> f(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(need));
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(need));
    return f;
  }
  int fd_ = -1;
  std::vector<uint8_t> buf_;
};

}  // namespace

TEST(CarrumSim, AnswersVersionRequestSendsScriptedStatusAndRecordsFrames) {
  testkit::TempDir dir("carrum-sim");
  carrumsim::SimProcess sim(kProgram, dir / "box");
  ASSERT_FALSE(sim.device().empty());
  Line line(sim.device());
  ASSERT_TRUE(line.ok());

  sim.setStatus({{"modeRequest", 4}, {"speedRight", 1}, {"batVoltage", 25.5}, {"status", 1 << 13}, {"odo", 1234}});
  auto st = line.nextOf(0x55, kCarrumCmdStatus);
  // The frame may have been built before the change; the next one carries it.
  st = line.nextOf(0x55, kCarrumCmdStatus);
  ASSERT_TRUE(checkFrame(st.data(), st.size()));
  auto s = decodeStatus(st.data(), st.size());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->modeRequest, 4);
  EXPECT_EQ(s->realSpeedRight, -1);
  EXPECT_FLOAT_EQ(s->batVoltage, 25.5f);
  EXPECT_EQ(s->carrumStatus, 1u << 13);
  EXPECT_EQ(s->odo, 1234u);

  auto req = buildVersionRequestFrame({255.0f, 255.0f, 3520, 15, 24.2f, 600});
  line.write(req.data(), req.len);
  auto reply = line.nextOf(0x55, kCarrumCmdVersionReply);
  ASSERT_TRUE(checkFrame(reply.data(), reply.size()));
  EXPECT_EQ(decodeVersionReply(reply.data(), reply.size())->texts[0], "[1.0.3.12]");

  sim.sendFlag();
  auto flag = line.nextOf(0x55, kCarrumCmdFlag);
  EXPECT_EQ(flag.size(), 5u);
  sim.configure({{"status_enabled", false}});
  sim.sendText("hello box\n");
  // Whatever status frames were already under way, the text follows them.
  std::vector<uint8_t> text;
  for (int i = 0; i < 5 && (text.empty() || text[0] == 0x55); ++i) text = line.next();
  EXPECT_EQ(std::string(text.begin(), text.end()), "hello box\n");

  auto monotonicNow = [] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  const double sent = monotonicNow();
  auto hb = buildHeartBeatFrame(4, 100, -100, 0);
  line.write(hb.data(), hb.len);
  uint8_t junk[3] = {0x01, 0x02, 0x03};
  line.write(junk, 3);
  ASSERT_TRUE(testkit::wait_until([&] { return sim.frames().size() >= 3; }));
  auto frames = sim.frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].cmd(), kCarrumCmdVersionRequest);
  EXPECT_TRUE(frames[0].ok);
  EXPECT_EQ(frames[1].bytes, std::vector<uint8_t>(hb.data(), hb.data() + hb.len));
  EXPECT_FALSE(frames[2].ok);
  EXPECT_LE(frames[0].t, frames[1].t);
  // Stamped on the monotonic clock the tests use too: between the write and now.
  EXPECT_GE(frames[1].t, sent);
  EXPECT_LE(frames[1].t, monotonicNow());
  EXPECT_EQ(sim.frames(2).size(), 1u);
  std::ifstream log(dir / "box" / "frames.log");
  std::string first;
  std::getline(log, first);
  EXPECT_NE(first.find("55 03 16 "), std::string::npos);
}

// Status frames keep coming, each whole and carrying the box at rest. How far apart they
// come is a timing goal, measured by rollhub_carrum_bench.
TEST(CarrumSim, StatusFramesKeepComingWholeAndCarryingTheStatus) {
  testkit::TempDir dir("carrum-sim");
  carrumsim::SimProcess sim(kProgram, dir / "box");
  Line line(sim.device());
  ASSERT_FALSE(line.nextOf(0x55, kCarrumCmdStatus).empty());  // past whatever the open cut
  for (int i = 0; i < 10; ++i) {
    const auto f = line.next();
    ASSERT_FALSE(f.empty()) << i;
    ASSERT_EQ(f[0], 0x55) << i;  // nothing but status frames
    ASSERT_EQ(f[1], kCarrumCmdStatus) << i;
    ASSERT_TRUE(checkFrame(f.data(), f.size())) << i;
    const auto s = decodeStatus(f.data(), f.size());
    ASSERT_TRUE(s) << i;
    EXPECT_EQ(s->modeProposal, 1) << i;
    EXPECT_FLOAT_EQ(s->batVoltage, 26.5f) << i;
  }
}

TEST(CarrumSim, TakesABurnAndRebuildsTheImage) {
  testkit::TempDir dir("carrum-sim");
  carrumsim::SimProcess sim(kProgram, dir / "box");
  Line line(sim.device());
  std::vector<uint8_t> image(1500);
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 13 + 1);
  const uint32_t count = 2;
  auto start = buildBurnStartFrame(3, count);
  line.write(start.data(), start.size());
  auto ack = line.nextOf(0xAA, kBurnStartAck);
  ASSERT_TRUE(checkBurnFrame(ack.data(), ack.size()));
  std::vector<uint8_t> out(1035);
  for (uint32_t i = 0; i <= count; ++i) {
    std::size_t n = buildBurnDataFrame(i, image, 1024, out.data());
    line.write(out.data(), n);
    auto r = line.nextOf(0xAA, kBurnDataAck);
    auto N = checkBurnFrame(r.data(), r.size());
    ASSERT_TRUE(N);
    EXPECT_EQ(decodeBurnReply(r.data(), *N)->index, i);
  }
  ASSERT_TRUE(testkit::wait_until([&] { return !sim.burnState().at("done").empty(); }));
  auto st = sim.burnState();
  EXPECT_EQ(st.at("done"), carrumsim::json::array({3}));
  EXPECT_EQ(st.at("data_frames"), 3);
  std::ifstream in(dir / "box" / "burn_3.bin", std::ios::binary);
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), {});
  ASSERT_EQ(got.size(), 2048u);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), got.begin()));
  EXPECT_TRUE(std::all_of(got.begin() + 1500, got.end(), [](uint8_t b) { return b == 0xFF; }));

  // A box told to stay silent takes the frame but does not acknowledge it.
  sim.configure({{"burn_answer", false}, {"status_enabled", false}});
  line.write(start.data(), start.size());
  EXPECT_TRUE(line.nextOf(0xAA, kBurnStartAck, 500).empty());
  EXPECT_EQ(sim.burnState().at("starts"), 2);
}

// The link a run points rollhub at (--link) leads to the box's terminal while the box runs
// and goes with it, so a reopen through it never lands on a terminal another program got;
// a link re-pointed meanwhile (an unplugged line, another box) is left alone.
TEST(CarrumSim, ItsLinkGoesWhenItEndsUnlessRepointed) {
  testkit::TempDir dir("carrum-sim");
  const auto link = dir / "carrum-tty";
  auto sim = std::make_optional<carrumsim::SimProcess>(kProgram, dir / "box",
                                                       std::vector<std::string>{"--link", link.string()});
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(link, ec), std::filesystem::path(sim->device()));
  Line line(link.string());
  ASSERT_TRUE(line.ok());
  EXPECT_FALSE(line.nextOf(0x55, kCarrumCmdStatus).empty());
  sim.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

  sim.emplace(kProgram, dir / "box", std::vector<std::string>{"--link", link.string()});
  std::filesystem::remove(link);
  std::filesystem::create_symlink(dir / "unplugged", link);
  sim.reset();
  EXPECT_EQ(std::filesystem::read_symlink(link, ec), dir / "unplugged");
}

// The heartbeats in a box's frame log (DIR/frames.log), in order.
std::vector<HeartBeat> loggedHeartbeats(const std::filesystem::path& boxDir) {
  std::vector<HeartBeat> out;
  std::ifstream in(boxDir / "frames.log");
  for (std::string text; std::getline(in, text);)
    if (const auto f = parseFramesLogLine(text); f && f->ok)
      if (const auto hb = decodeHeartBeat(f->bytes.data(), f->bytes.size())) out.push_back(*hb);
  return out;
}

// A box whose starter has died (a killed scripts/run, whose rollhub gets its parent-death
// signal at the same moment) takes a stop signal as the end of the run, not yet of the line:
// it goes on until the line's other side has closed it, so rollhub's last frame, written after
// the signal, is still recorded; then it ends and its link goes.
TEST(CarrumSim, OrphanedItEndsOnlyOnceTheLineIsClosed) {
  testkit::TempDir dir("carrum-sim");
  const auto box = dir / "box", device = dir / "device", pidFile = dir / "pid", link = dir / "carrum-tty";
  // Its starter, a shell, ends once the box has published its terminal.
  testkit::Child starter({"/bin/sh", "-c",
                          "\"$0\" --dir \"$1\" --device-file \"$2\" --link \"$3\" >/dev/null 2>&1 & echo $! >\"$4\"; "
                          "while [ ! -s \"$2\" ]; do sleep 0.01; done",
                          kProgram, box.string(), device.string(), link.string(), pidFile.string()});
  ASSERT_EQ(starter.wait(), 0);
  const pid_t pid = std::stoi(testkit::read_file(pidFile));
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{pid};
  std::string path = testkit::read_file(device);
  path.pop_back();
  auto line = std::make_optional<Line>(path);
  ASSERT_TRUE(line->ok());
  const auto driving = buildHeartBeatFrame(4, 800, 382, 0);
  line->write(driving.data(), driving.len);
  ASSERT_TRUE(testkit::wait_until([&] { return loggedHeartbeats(box).size() == 1; }));

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  // Still serving after the signal: two status frames more (the first may have been sent
  // before it).
  EXPECT_FALSE(line->nextOf(0x55, kCarrumCmdStatus).empty());
  EXPECT_FALSE(line->nextOf(0x55, kCarrumCmdStatus).empty());
  const auto standby = buildHeartBeatFrame(1, 0, 0, 1);
  line->write(standby.data(), standby.len);
  line.reset();
  // Well within its own bound (10 s) once the line is closed.
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::gone_or_zombie(pid); }, std::chrono::seconds(5)));
  const auto beats = loggedHeartbeats(box);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats.back().mode, 1);
  EXPECT_EQ(beats.back().wheelLeft, 0);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
}

// A box whose starter lives ends on a stop signal at once, though the line is still held (a
// soak unplugs the box under a running rollhub so).
TEST(CarrumSim, ItsStarterAliveItEndsOnAStopSignalAtOnce) {
  testkit::TempDir dir("carrum-sim");
  testkit::Child sim({kProgram, "--dir", (dir / "box").string(), "--device-file", (dir / "device").string()},
                     {.out = dir / "sim.out"});
  ASSERT_TRUE(testkit::wait_until([&] { return std::filesystem::exists(dir / "device"); }));
  std::string path = testkit::read_file(dir / "device");
  path.pop_back();
  Line line(path);
  ASSERT_TRUE(line.ok());
  EXPECT_FALSE(line.nextOf(0x55, kCarrumCmdStatus).empty());
  EXPECT_EQ(sim.stop(SIGTERM, std::chrono::seconds(5)), 0);
}

// carrum-frames prints the box's own frame log decoded, one line a frame, from the run
// folder's carrum/ or the box's folder.
TEST(CarrumSim, CarrumFramesPrintsTheFrameLogDecoded) {
  testkit::TempDir dir("carrum-sim");
  carrumsim::SimProcess sim(kProgram, dir / "carrum");
  Line line(sim.device());
  const auto hb = buildHeartBeatFrame(4, 800, -634, 0);
  line.write(hb.data(), hb.len);
  const auto stand = buildHeartBeatFrame(1, 0, 0, 1);
  line.write(stand.data(), stand.len);
  const uint8_t junk[] = {0x01, 0x02};
  line.write(junk, 2);
  ASSERT_TRUE(testkit::wait_until([&] { return sim.frames().size() >= 3; }));
  for (const auto& where : {dir.path(), dir / "carrum"}) {
    const auto out = dir / "frames.txt";
    testkit::Child frames({kFrames, where.string()}, {.out = out});
    ASSERT_EQ(frames.wait(), 0);
    const std::string text = testkit::read_file(out);
    EXPECT_NE(text.find("  heartbeat        mode 4 VTK    L 800 R -634   flags 0x0000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("  heartbeat        mode 1 SB     L 0 R 0   flags 0x0001 (motor release)\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("  bad 01 02\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("? "), std::string::npos) << text;
  }
}

// A full disk under the box's folder: the frame log drops the lines it cannot write, says so
// once, and takes the frames again once there is room, saying how many it dropped. The disk
// is full before the box starts, so the log's first line already fails (a tmpfs would
// otherwise still take lines in the room left in the file's last page).
TEST(CarrumSim, TheFrameLogGoesOnAfterAFullDisk) {
  testkit::TempDir dir("carrum-sim");
  testkit::TinyDisk disk(dir / "disk");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const auto box = dir / "disk" / "box";
  std::filesystem::create_directories(box);
  disk.fill();
  // Its device file and its output off the tiny disk.
  const auto device = dir / "device", err = dir / "sim.err";
  testkit::Child sim({kProgram, "--dir", box.string(), "--device-file", device.string()}, {.out = err, .err = err});
  ASSERT_TRUE(testkit::wait_until([&] { return std::filesystem::exists(device) || sim.ended(); }));
  std::string name;
  std::ifstream(device) >> name;
  ASSERT_FALSE(name.empty()) << testkit::read_file(err);
  Line line(name);
  ASSERT_TRUE(line.ok());
  // Heartbeat n carries n as its left target, so each log line names its frame.
  int sent = 0;
  auto heartbeat = [&] {
    const auto hb = buildHeartBeatFrame(4, static_cast<int16_t>(sent++), 0, 0);
    line.write(hb.data(), hb.len);
  };
  auto received = [&] { return carrumsim::request(box, {{"cmd", "frames"}}).at("next").get<int>(); };
  const std::string failed = "carrum-sim: cannot write log file " + (box / "frames.log").string() +
                             ": No space left on device; its lines are dropped until it can be written again\n";
  // A frame is logged (or dropped) before the box answers a request that counts it.
  ASSERT_TRUE(testkit::wait_until([&] {
    heartbeat();
    return received() >= 10;
  }, std::chrono::seconds(30), std::chrono::milliseconds(20)));
  EXPECT_NE(testkit::read_file(err).find(failed), std::string::npos) << testkit::read_file(err);
  EXPECT_EQ(testkit::read_file(box / "frames.log"), "");
  const int dropped = received();

  disk.give_back();
  auto logged = [&] {
    std::vector<std::string> lines;
    std::istringstream in(testkit::read_file(box / "frames.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  ASSERT_TRUE(testkit::wait_until([&] {
    heartbeat();
    return logged().size() >= 10;
  }, std::chrono::seconds(30), std::chrono::milliseconds(20)))
      << testkit::read_file(err);
  ASSERT_TRUE(testkit::wait_until([&] { return received() == sent; }));
  EXPECT_EQ(sim.stop(), 0);

  // The frames from the first one after the room came back, each on a whole line of its own.
  const std::string text = testkit::read_file(err);
  EXPECT_EQ(occurrences(text, failed), 1u) << text;
  const auto lines = logged();
  const int first = sent - static_cast<int>(lines.size());
  EXPECT_GE(first, dropped);
  EXPECT_EQ(occurrences(text, "carrum-sim: log file " + (box / "frames.log").string() + " written again; " +
                                  std::to_string(first) + " lines were dropped\n"),
            1u)
      << text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto hb = buildHeartBeatFrame(4, static_cast<int16_t>(first + static_cast<int>(i)), 0, 0);
    EXPECT_NE(lines[i].find(" " + hexText(hb.data(), hb.len)), std::string::npos) << i << ": " << lines[i];
  }
  EXPECT_EQ(testkit::read_file(box / "frames.log").back(), '\n');
}

// Folders the box cannot serve or be reached in are told plainly: a control socket path
// beyond a Unix socket's limit (107 bytes and the end byte), named with its length and the
// limit; a --send to a folder where no box runs, with what --dir should name.
TEST(CarrumSim, FoldersItCannotUseAreToldPlainly) {
  testkit::TempDir dir("carrum-sim");
  const std::string base = dir.str() + "/";
  const std::string tail = "/control.sock";
  for (const std::size_t length : {107u, 108u, 140u}) {
    SCOPED_TRACE(length);
    ASSERT_LT(base.size() + tail.size(), length);
    const std::string box = base + std::string(length - base.size() - tail.size(), 'b');
    const std::string sock = box + tail;
    ASSERT_EQ(sock.size(), length);
    const auto out = dir / "out.txt";
    testkit::Child sim({kProgram, "--dir", box, "--device-file", (dir / "device").string()}, {.out = out, .err = out});
    if (length <= 107) {
      ASSERT_TRUE(testkit::wait_until([&] { return std::filesystem::exists(sock) || sim.ended(); }))
          << testkit::read_file(out);
      EXPECT_FALSE(sim.ended()) << testkit::read_file(out);
      EXPECT_NO_THROW(carrumsim::request(box, {{"cmd", "get"}}));
      EXPECT_EQ(sim.stop(), 0);
      continue;
    }
    ASSERT_EQ(sim.wait(), 1);
    const std::string why = "the control socket path " + sock + " is " + std::to_string(length) +
                            " bytes long, beyond the 107 a Unix socket's path may have: give a shorter --dir "
                            "(under scripts/run, use a shorter TMPDIR)";
    EXPECT_EQ(testkit::read_file(out), "carrum-sim: " + why + "\n");
    testkit::Child send({kProgram, "--dir", box, "--send", R"({"cmd":"get"})"}, {.out = out, .err = out});
    EXPECT_EQ(send.wait(), 1);
    EXPECT_EQ(testkit::read_file(out), "carrum-sim: " + why + "\n");
  }

  // The run folder named where the box's own folder is wanted.
  const auto out = dir / "out.txt";
  testkit::Child send({kProgram, "--dir", dir.str(), "--send", R"({"cmd":"get"})"}, {.out = out, .err = out});
  EXPECT_EQ(send.wait(), 1);
  EXPECT_EQ(testkit::read_file(out), "carrum-sim: cannot connect to " + dir.str() +
                                         "/control.sock: No such file or directory (--dir names the running box's "
                                         "own folder: DIR/carrum of a scripts/run folder DIR)\n");
}

// carrum-frames takes one folder, file or "-"; an option it does not know is refused by name
// with its usage, not read as a file.
TEST(CarrumSim, CarrumFramesRefusesUnknownOptions) {
  testkit::TempDir dir("carrum-sim");
  const auto out = dir / "out.txt";
  const struct {
    std::vector<std::string> args;
    int status;
    const char* first;  // the first line it prints
  } cases[] = {
      {{"--bogus"}, 2, "carrum-frames: unknown option --bogus"},
      {{"-x"}, 2, "carrum-frames: unknown option -x"},
      {{"--help"}, 0, "usage: carrum-frames DIR | FRAMES_LOG | -"},
      {{"-h"}, 0, "usage: carrum-frames DIR | FRAMES_LOG | -"},
      {{}, 2, "usage: carrum-frames DIR | FRAMES_LOG | -"},
      {{"a", "b"}, 2, "usage: carrum-frames DIR | FRAMES_LOG | -"},
      {{(dir / "none").string()}, 1, "carrum-frames: cannot read "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {kFrames};
    args.insert(args.end(), c.args.begin(), c.args.end());
    testkit::Child frames(args, {.out = out, .err = out});
    EXPECT_EQ(frames.wait(), c.status) << c.first;
    const std::string text = testkit::read_file(out);
    EXPECT_EQ(text.rfind(c.first, 0), 0u) << text;
    if (c.status == 2) {
      EXPECT_NE(text.find("usage: carrum-frames "), std::string::npos) << text;
    }
  }
}

TEST(CarrumSim, BadRequestsAreReportedNotFatal) {
  testkit::TempDir dir("carrum-sim");
  carrumsim::SimProcess sim(kProgram, dir / "box");
  EXPECT_THROW(sim.setStatus({{"noSuchField", 1}}), std::runtime_error);
  EXPECT_THROW(sim.request({{"cmd", "raw"}, {"hex", "5"}}), std::runtime_error);
  EXPECT_EQ(sim.request({{"cmd", "get"}}).at("device"), sim.device());
}

// Numbers in control requests are checked against the field's range before any conversion
// (an out-of-range conversion is undefined); the reply names the field.
TEST(CarrumSimBox, OutOfRangeNumbersAreRefusedWithTheirField) {
  testkit::TempDir dir;
  carrumsim::Box box(dir.path(), 100);  // not opened: nothing is sent anywhere
  struct Case {
    const char* line;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {R"({"cmd":"set","status":{"modeProposal":1e300}})", "modeProposal: not an integer from 0 to 255"},
      {R"({"cmd":"set","status":{"speedLeft":-32769}})", "speedLeft: not an integer from -32768 to 32767"},
      {R"({"cmd":"set","status":{"batVoltage":1e300}})", "batVoltage: not a finite number in range"},
      {R"({"cmd":"set","status":{"odo":"7"}})", "odo: not an integer from 0 to 4294967295"},
      {R"({"cmd":"config","period_ms":1e300})", "period_ms: not an integer from -2147483648 to 2147483647"},
      {R"({"cmd":"config","versions":[[1,2,3,256],[0,0,0,0],[0,0,0,0],[0,0,0,0]]})", "versions: not an integer from 0 to 255"},
      {R"({"cmd":"config","versions":[[1,2,3]]})", "versions: not four lists of four"},
      {R"({"cmd":"frames","since":-1})", "since: not an integer from 0 to 18446744073709551615"},
      {R"({"cmd":"set","status":{"speedLeft":-32768,"batVoltage":24,"odo":4294967295}})", nullptr},
  };
  for (const auto& c : cases) {
    const auto reply = nlohmann::json::parse(box.serveLine(c.line));
    EXPECT_EQ(reply.at("ok"), c.error == nullptr) << c.line;
    if (c.error) {
      EXPECT_EQ(reply.at("error"), c.error) << c.line;
    }
  }
  EXPECT_EQ(box.request({{"cmd", "get"}}).at("status").at("speedLeft"), -32768);
}
