// The vision host end to end: the sample configuration with its FIFOs moved into a private
// folder, a mode digit written as rollhub writes it, and a stop by SIGTERM.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <vector>
#include <algorithm>
#include <string>

#include "testkit/child.hpp"
#include "testkit/other_user.hpp"
#include "testkit/process.hpp"
#include "testkit/fifo.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/tiny_disk.hpp"
#include "testkit/wait.hpp"
#include "vision/conf.hpp"

namespace {

const std::string kHost = CART_BINARY_DIR "/vision/loop/host/vision-host";

// The sample configuration with every FIFO path moved into `dir`.
std::filesystem::path private_copy(const testkit::TempDir& dir) {
  vision::Conf sample(CART_SOURCE_DIR "/config/vision.json");
  vision::json doc = sample.copy();
  doc.erase("settings");
  doc["settings"] = vision::json::object();
  doc["logging"]["stream"]["enable"] = true;  // the sample leaves the console off; the test reads it
  for (const char* side : {"inputs", "outputs"})
    for (auto& [name, entry] : doc["pipe"][side].items())
      entry["file"] = (dir / (std::string(side) + "_" + name)).string();
  const auto path = dir / "vision.json";
  std::ofstream(path) << doc.dump(2);
  std::ofstream(dir / "vision.d.json") << "{}";
  return path;
}

// vision-host's command line on `conf` (and `overlay` when given).
std::vector<std::string> host_command(const std::filesystem::path& conf, const std::filesystem::path& overlay = {}) {
  std::vector<std::string> args{kHost, "--conf", conf.string()};
  if (!overlay.empty()) args.insert(args.end(), {"--overlay", overlay.string()});
  return args;
}

// A run in `dir` with its output in dir/host.out, and its errors there too unless `err`
// names a file of their own.
testkit::ChildOptions in_dir(const testkit::TempDir& dir, const std::string& err = "host.out") {
  return {.cwd = dir.path(), .out = dir / "host.out", .err = dir / err};
}

// A mode digit written into the vision's input FIFO as rollhub writes it: one write, once the
// FIFO reader's worker holds the FIFO open.
bool write_mode(const testkit::TempDir& dir, const char* digit) {
  return testkit::wait_until([&] { return testkit::write_fifo(dir / "inputs_vision", digit); }, std::chrono::seconds(30));
}

// SIGTERM to the host, then its end within a minute, with status 0.
::testing::AssertionResult stops_cleanly(testkit::Child& host) {
  if (::kill(host.pid(), SIGTERM) != 0) return ::testing::AssertionFailure() << "SIGTERM not sent";
  if (!testkit::wait_until([&] { return host.ended(); }, std::chrono::seconds(60)))
    return ::testing::AssertionFailure() << "still running a minute after SIGTERM";
  if (!WIFEXITED(host.status()) || WEXITSTATUS(host.status()) != 0)
    return ::testing::AssertionFailure() << "ended with wait status " << host.status();
  return ::testing::AssertionSuccess();
}

// The vision log: the .log files of the run folders under the records folder.
std::string log_text(const std::filesystem::path& tmp) { return testkit::files_text(tmp, ".log", 1); }

// The set-up done: the runners made ("creating patrolmans objects" in the vision log) within
// a minute; else what the host printed.
::testing::AssertionResult is_set_up(const testkit::TempDir& dir) {
  if (testkit::wait_until(
          [&] { return log_text(dir / "tmp").find("creating patrolmans objects") != std::string::npos; },
          std::chrono::seconds(60)))
    return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure() << "not set up within a minute";
  for (const char* name : {"host.out", "host.err"})
    if (std::filesystem::exists(dir / name)) failure << "\n" << name << ":\n" << testkit::read_file(dir / name);
  return failure;
}

// A mode digit written as rollhub writes it (write_mode) and taken: the controller logs the
// new mode within 30 s.
::testing::AssertionResult takes_mode(const testkit::TempDir& dir, const char* digit) {
  if (!write_mode(dir, digit)) return ::testing::AssertionFailure() << "no reader took the mode digit " << digit;
  const std::string line = std::string("oculo3.controller INFO update current_cart_mode to ") + digit;
  if (testkit::wait_until([&] { return log_text(dir / "tmp").find(line) != std::string::npos; },
                          std::chrono::seconds(30)))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "never logged \"" << line << "\"\n" << log_text(dir / "tmp");
}

}  // namespace

// Started with an overlay named, and without one (then the overlay is the main file's stem +
// ".d.json" beside it, created empty).
class VisionHostRun : public ::testing::TestWithParam<bool> {};

TEST_P(VisionHostRun, ServesTheModeFifoAndStopsOnSigterm) {
  const bool named_overlay = GetParam();
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  if (!named_overlay) std::filesystem::remove(dir / "vision.d.json");
  testkit::Child host(named_overlay ? host_command(conf, dir / "vision.d.json") : host_command(conf),
                      in_dir(dir, "host.err"));
  ASSERT_GE(host.pid(), 0);
  auto output = [&] { return testkit::read_file(dir / "host.out") + testkit::read_file(dir / "host.err"); };

  // The set-up is done once the runners are made; rollhub's mode digit then changes the mode.
  ASSERT_TRUE(is_set_up(dir));
  EXPECT_TRUE(takes_mode(dir, "2"));

  ASSERT_TRUE(stops_cleanly(host)) << output();
  // The stop sequence ran to its end: the FIFO reader and the runners were stopped.
  const std::string log = log_text(dir / "tmp");
  EXPECT_NE(log.find("controller fullstop"), std::string::npos) << output();
  EXPECT_EQ(testkit::read_file(dir / "vision.d.json"), named_overlay ? "{}" : "{}\n");
  // The document is printed nowhere: the first load reports to the host's warning-level
  // logger (it used to print the whole sample, 25 KB, on the standard output at each start),
  // and the log's copies are debug records, below the file's level. The overlay was merged
  // all the same: the set-up, which ended, needs the "conf_d_Path" the merge sets.
  for (const std::string& text : {testkit::read_file(dir / "host.out"), log})
    EXPECT_EQ(text.find("\"conf_d_Path\":"), std::string::npos) << text.substr(0, 2000);

  // One record, one line on each handler: the stream handler writes it once to standard
  // output (propagate is off), and nothing a probe prints reaches the terminal.
  const std::string out = testkit::read_file(dir / "host.out");
  std::size_t seen = 0;
  const std::string mode_line = "oculo3.controller INFO update current_cart_mode to 2";
  for (auto at = out.find(mode_line); at != std::string::npos; at = out.find(mode_line, at + 1)) ++seen;
  EXPECT_EQ(seen, 1u) << out;
  EXPECT_EQ(testkit::read_file(dir / "host.err").find("No such file"), std::string::npos)
      << testkit::read_file(dir / "host.err");
}

INSTANTIATE_TEST_SUITE_P(Overlay, VisionHostRun, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Named" : "BesideTheMainFile"; });

// A child of `parent` that has ended and was never waited for.
bool is_zombie_child(pid_t pid, pid_t parent) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;  // gone: reaped
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid == parent && state == 'Z';
}

// The person FIFO read as rollhub reads it: without waiting, whole lines kept.
class PersonFifo {
 public:
  explicit PersonFifo(const std::filesystem::path& path) : path_(path) {}
  ~PersonFifo() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The person messages written since the last call (none before the host made the FIFO).
  std::vector<std::string> messages() {
    if (fd_ < 0 && std::filesystem::exists(path_)) fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK);
    std::vector<std::string> out;
    if (fd_ < 0) return out;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd_, chunk, sizeof chunk)) > 0;) partial_.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = partial_.find('\n')) != std::string::npos; partial_.erase(0, end + 1))
      out.push_back(partial_.substr(0, end));
    return out;
  }
  // True once a message of a person found in the frame arrives (neither null distance).
  bool measured() {
    for (const auto& m : messages()) {
      std::vector<std::string> fields;
      std::stringstream ss(m);
      for (std::string f; std::getline(ss, f, ',');) fields.push_back(f);
      if (fields.size() == 8 && fields[1] != "65534" && fields[1] != "65535") return true;
    }
    return false;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::string partial_;
};

// The capture worker killed during person following: the supervisor replaces the stream at
// once, and person messages of people found in the new stream's frames flow again. The
// freeze tests are switched off, so only the supervisor can bring the camera back.
TEST(VisionHost, AKilledCaptureWorkerIsReplacedAtOnceDuringFollowing) {
  const char* video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  if (!std::filesystem::exists(video)) GTEST_SKIP() << "opencv-doc sample video not installed";
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  vision::json doc = vision::json::parse(testkit::read_file(conf));
  doc["settings"]["board_version"] = "2.0";  // the capture worker picks its sensor by it
  auto& reset = doc["camera"]["video"]["reset"];
  reset["freezing_FPS_timeout"] = 0;
  reset["freezing_duration_timeout"] = 3600;
  testkit::write_file(conf, doc.dump(2));
  testkit::Child host(host_command(conf, dir / "vision.d.json"), in_dir(dir));
  ASSERT_GE(host.pid(), 0);
  auto log = [&] { return log_text(dir / "tmp"); };
  ASSERT_TRUE(is_set_up(dir));
  ASSERT_TRUE(write_mode(dir, "2"));
  PersonFifo person(dir / "outputs_person");
  ASSERT_TRUE(testkit::wait_until([&] { return person.measured(); }, std::chrono::seconds(90))) << log();
  std::vector<pid_t> workers;
  ASSERT_TRUE(testkit::wait_until([&] { return (workers = testkit::children_of(host.pid(), "BoardCamProcess")).size() == 1; }));
  const pid_t worker = workers.front();

  ASSERT_EQ(::kill(worker, SIGKILL), 0);
  const std::string restarted = "oculo3.controller INFO vs restarted";
  ASSERT_TRUE(testkit::wait_until([&] { return log().find(restarted) != std::string::npos; }, std::chrono::seconds(30)))
      << log();
  // What was written before the replacement came from the old stream's frames.
  person.messages();
  EXPECT_TRUE(testkit::wait_until([&] { return person.measured(); }, std::chrono::seconds(30))) << log();
  // The dead worker was waited for by the old stream's stop sequence, which found it ended.
  EXPECT_TRUE(testkit::wait_until([&] { return !is_zombie_child(worker, host.pid()); }, std::chrono::seconds(30)));
  EXPECT_TRUE(testkit::wait_until([&] { return log().find("BoardCam stop-e") != std::string::npos; }));
  const std::string text = log();
  EXPECT_LT(text.find("BoardCam stop-5"), text.find("BoardCam stop-e"));  // found ended, not forced
  EXPECT_NE(text.find("vs is down: restarting it now"), std::string::npos);
  workers = testkit::children_of(host.pid(), "BoardCamProcess");
  EXPECT_EQ(workers.size(), 1u);
  EXPECT_TRUE(std::find(workers.begin(), workers.end(), worker) == workers.end());

  ASSERT_TRUE(stops_cleanly(host)) << testkit::read_file(dir / "host.out");
}

TEST(VisionHost, AKilledFifoReaderWorkerIsLoggedReapedAndReplaced) {
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  testkit::Child host(host_command(conf), in_dir(dir));
  ASSERT_GE(host.pid(), 0);
  auto log = [&] { return log_text(dir / "tmp"); };
  ASSERT_TRUE(is_set_up(dir));
  std::vector<pid_t> readers;
  ASSERT_TRUE(testkit::wait_until([&] {
    readers = testkit::children_of(host.pid(), "PipeInputProcess");
    return readers.size() == 1;
  }));
  const pid_t old = readers[0];
  ASSERT_EQ(::kill(old, SIGKILL), 0);

  // Logged at once with its kind and how it ended, and reaped: no zombie is left.
  const std::string death = "oculo3.input_pipes_procstream ERROR worker PipeInputProcess (pid " +
                            std::to_string(old) + ") ended unasked: killed by signal SIGKILL";
  ASSERT_TRUE(testkit::wait_until([&] { return log().find(death) != std::string::npos; }, std::chrono::seconds(30)))
      << log();
  EXPECT_TRUE(testkit::wait_until([&] { return testkit::gone(old); }));
  // Replaced after its back-off; the new reader takes rollhub's mode digits.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return log().find("oculo3.controller INFO input_pipes_procstream restarted") != std::string::npos; },
      std::chrono::seconds(30)))
      << log();
  EXPECT_TRUE(takes_mode(dir, "2"));

  // A normal stop logs no death.
  ASSERT_TRUE(stops_cleanly(host)) << testkit::read_file(dir / "host.out");
  const std::string text = log();
  std::size_t deaths = 0;
  const std::string fragment = "worker PipeInputProcess (pid ";
  for (auto at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1)) ++deaths;
  EXPECT_EQ(deaths, 1u) << text;
}


// The vision's FIFOs deleted while it runs (a /tmp cleaner can): each input comes back within
// a second or so, made again by the FIFO reader, and a mode digit written into it takes
// effect; the fault report's output comes back at its next report and reaches a new reader.
TEST(VisionHost, DeletedFifosComeBackAndCarryMessagesAgain) {
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  testkit::Child host(host_command(conf), in_dir(dir));
  ASSERT_GE(host.pid(), 0);
  auto is_fifo = [&](const char* name) {
    struct stat st {};
    return ::lstat((dir / name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  };
  ASSERT_TRUE(is_set_up(dir));

  const char* inputs[] = {"inputs_vision", "inputs_cart_status_vision", "inputs_person_calibration",
                          "inputs_tape_calibration"};
  // Each is deleted once the FIFO reader holds it open (a writer's open then succeeds).
  auto has_reader = [&](const char* name) {
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  for (const char* name : inputs) {
    ASSERT_TRUE(testkit::wait_until([&] { return has_reader(name); }, std::chrono::seconds(30))) << name;
    ASSERT_TRUE(std::filesystem::remove(dir / name)) << name;
  }
  for (const char* name : inputs)
    EXPECT_TRUE(testkit::wait_until([&] { return is_fifo(name); }, std::chrono::seconds(30))) << name;
  EXPECT_TRUE(takes_mode(dir, "2"));
  EXPECT_NE(testkit::read_file(dir / "host.out")
                .find("FIFO " + (dir / "inputs_vision").string() + " was gone: made again and reopened"),
            std::string::npos);
  // The FIFO reader's renewals are in the vision log too.
  EXPECT_TRUE(testkit::wait_until([&] {
    return log_text(dir / "tmp").find("oculo3.input_pipes_procstream WARNING FIFO " + (dir / "inputs_vision").string() +
                                      " was gone: made again and reopened") != std::string::npos;
  }));

  // The calibration replies' FIFOs, which the vision writes only in a calibration mode, are
  // made again too, for a calibration client that opens one to wait for its reply.
  for (const char* name : {"outputs_person_calibration", "outputs_tape_calibration"}) {
    ASSERT_TRUE(testkit::wait_until([&] { return is_fifo(name); })) << name;
    ASSERT_TRUE(std::filesystem::remove(dir / name)) << name;
  }
  for (const char* name : {"outputs_person_calibration", "outputs_tape_calibration"}) {
    EXPECT_TRUE(testkit::wait_until([&] { return is_fifo(name); }, std::chrono::seconds(30))) << name;
    struct stat st {};
    EXPECT_EQ(::lstat((dir / name).c_str(), &st) == 0 ? st.st_mode & 0777 : 0u, 0660u) << name;
    EXPECT_NE(testkit::read_file(dir / "host.out").find("FIFO " + (dir / name).string() + " was gone: made again"),
              std::string::npos)
        << name;
  }

  // Nobody reads the fault reports: each report looks for a reader at the path.
  ASSERT_TRUE(testkit::wait_until([&] { return is_fifo("outputs_vision"); }));
  ASSERT_TRUE(std::filesystem::remove(dir / "outputs_vision"));
  ASSERT_TRUE(testkit::wait_until([&] { return is_fifo("outputs_vision"); }, std::chrono::seconds(30)));
  const int reader = ::open((dir / "outputs_vision").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string report;
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        char buf[64];
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) report.append(buf, static_cast<std::size_t>(n));
        return report.size() >= 11;
      },
      std::chrono::seconds(30)));
  ::close(reader);
  EXPECT_EQ(report.find_first_not_of("01"), std::string::npos) << report;

  ASSERT_TRUE(stops_cleanly(host)) << testkit::read_file(dir / "host.out");
}


// What a FIFO path holds that the vision cannot use (a plain file at rollhub's command FIFO, a
// link at the person FIFO, a folder at the line FIFO): each is one channel refused with one
// error line naming the path, its owner and its mode, and left alone; the host runs on and
// serves its other channels. Removing the file lets the channel come back.
TEST(VisionHost, AChannelWhosePathIsNoFifoIsRefusedAndTheHostRunsOn) {
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  testkit::write_file(dir / "outputs_mode_change", "someone's file");
  std::filesystem::create_symlink(dir / "elsewhere", dir / "outputs_person");
  std::filesystem::create_directory(dir / "outputs_tape");
  testkit::Child host(host_command(conf), in_dir(dir));
  ASSERT_GE(host.pid(), 0);
  auto log = [&] { return log_text(dir / "tmp"); };
  ASSERT_TRUE(is_set_up(dir));
  EXPECT_TRUE(takes_mode(dir, "2")) << testkit::read_file(dir / "host.out");
  EXPECT_FALSE(host.ended());
  const std::string text = log();
  for (const auto& [name, kind] : {std::pair{"outputs_mode_change", "a regular file"},
                                   std::pair{"outputs_person", "a symbolic link"}, std::pair{"outputs_tape", "a folder"}}) {
    const std::string line = "ERROR FIFO " + (dir / name).string() + " refused: " + kind + " is there (owner ";
    EXPECT_NE(text.find(line), std::string::npos) << name << "\n" << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << name;  // once, though the main loop writes on
  }
  EXPECT_EQ(testkit::read_file(dir / "outputs_mode_change"), "someone's file");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  // The way back: remove the file; the next message written makes the FIFO again.
  ASSERT_TRUE(std::filesystem::remove(dir / "outputs_person"));
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        struct stat st {};
        return ::lstat((dir / "outputs_person").c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
      },
      std::chrono::seconds(30)));
  ASSERT_TRUE(stops_cleanly(host)) << testkit::read_file(dir / "host.out");
}


// The private copy at `conf` moved onto the synthetic camera, which needs no video file; its
// document.
vision::json on_synthetic_camera(const std::filesystem::path& conf) {
  vision::json doc = vision::json::parse(testkit::read_file(conf));
  doc["settings"]["board_version"] = "2.0";  // the capture worker picks its sensor by it
  doc["camera"]["index"] = "synthetic";
  testkit::write_file(conf, doc.dump(2));
  return doc;
}

// A killed host cannot unlink its frame blocks (the capture worker's frame of 640 x 480 x 3
// bytes among them); the next host's start removes them, and a host that stops cleanly
// leaves none. Every host start on the machine sweeps every dead maker's blocks, so another
// run's host may take the block first: the test judges by the block being gone once the
// second host has started its own camera (its sweep comes before that), not by whose
// "removed the frame block" line says so.
TEST(VisionHost, FrameBlocksAKilledHostLeftGoAtTheNextStart) {
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  on_synthetic_camera(conf);
  auto blocks_of = [](pid_t pid) { return testkit::shm_blocks("cart-boardcam-" + std::to_string(pid) + "-"); };
  auto exists = [](const std::string& block) {
    struct stat st {};
    return ::stat(("/dev/shm/" + block).c_str(), &st) == 0;
  };
  // What a failure shows: the second host's messages and what shared memory holds.
  auto evidence = [&] {
    std::string listing;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev/shm", ec)) listing += " " + e.path().filename().string();
    return "host.err:\n" + testkit::read_file(dir / "host.err") + "\n/dev/shm:" + listing;
  };

  std::vector<std::string> left;
  {
    testkit::Child first(host_command(conf, dir / "vision.d.json"), in_dir(dir));
    ASSERT_GE(first.pid(), 0);
    ASSERT_TRUE(testkit::wait_until([&] { return !(left = blocks_of(first.pid())).empty(); }, std::chrono::seconds(60)))
        << testkit::read_file(dir / "host.out");
    ASSERT_EQ(left.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/shm/" + left[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 640 * 480 * 3);
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    ASSERT_TRUE(testkit::wait_until([&] { return first.ended(); }, std::chrono::seconds(30)));
  }
  // Left behind, unless another host's start on this machine has swept it already.
  if (!exists(left[0])) std::cout << "the block " << left[0] << " was swept before the second host started\n";

  testkit::Child second(host_command(conf, dir / "vision.d.json"), in_dir(dir, "host.err"));
  ASSERT_GE(second.pid(), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return !blocks_of(second.pid()).empty(); }, std::chrono::seconds(60)))
      << evidence();
  EXPECT_FALSE(exists(left[0])) << left[0] << " is still there\n" << evidence();
  ASSERT_EQ(::kill(second.pid(), SIGTERM), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return second.ended(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(blocks_of(second.pid()).empty()) << evidence();
}

// How often `text` occurs in `in`.
std::size_t occurrences(const std::string& in, const std::string& text) {
  std::size_t n = 0;
  for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

// A wrong value in the running configuration and the reset word: the set-up fails, and its
// error line says which setting holds what. The FIFO reader still runs, so the corrected
// file and a second reset word bring every worker back, and the host then serves rollhub's
// mode digits and stops cleanly (the stop sequence stops again what the failed reset had
// stopped).
struct BadSetting {
  const char* name;
  std::function<void(vision::json&)> spoil;
  const char* error;  // the controller's error line after the failed reset
};

void PrintTo(const BadSetting& b, std::ostream* os) { *os << b.name; }

class VisionHostReset : public ::testing::TestWithParam<BadSetting> {};

TEST_P(VisionHostReset, AFailedSetUpStillTakesTheCorrectedFileAndTheNextReset) {
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  const vision::json good = on_synthetic_camera(conf);
  testkit::Child host(host_command(conf, dir / "vision.d.json"), in_dir(dir));
  ASSERT_GE(host.pid(), 0);
  auto log = [&] { return log_text(dir / "tmp"); };
  const std::string built = "creating patrolmans objects";
  ASSERT_TRUE(testkit::wait_until([&] { return log().find(built) != std::string::npos; }, std::chrono::seconds(60)))
      << testkit::read_file(dir / "host.out");

  vision::json bad = good;
  GetParam().spoil(bad);
  testkit::write_file(conf, bad.dump(2));
  ASSERT_TRUE(write_mode(dir, "y"));
  const std::string error = std::string("oculo3.controller ERROR ") + GetParam().error;
  ASSERT_TRUE(testkit::wait_until([&] { return log().find(error) != std::string::npos; }, std::chrono::seconds(90)))
      << log();
  EXPECT_EQ(occurrences(log(), built), 1u);

  testkit::write_file(conf, good.dump(2));
  ASSERT_TRUE(write_mode(dir, "y"));
  ASSERT_TRUE(testkit::wait_until([&] { return occurrences(log(), built) == 2; }, std::chrono::seconds(90))) << log();
  // The new set-up's workers, and no more: those the failed reset had stopped have ended.
  const std::pair<const char*, std::size_t> workers[] = {
      {"PipeInputProcess", 1}, {"MovieProcess", 1}, {"BoardCamProcess", 1}, {"CommandProcess", 4}};
  for (const auto& [kind, count] : workers)
    EXPECT_TRUE(testkit::wait_until([&] { return testkit::children_of(host.pid(), kind).size() == count; },
                                    std::chrono::seconds(30)))
        << kind << ": " << testkit::children_of(host.pid(), kind).size();
  EXPECT_TRUE(takes_mode(dir, "2"));

  ASSERT_TRUE(stops_cleanly(host)) << testkit::read_file(dir / "host.out");
  EXPECT_NE(log().find("Exhibitor was stopped already"), std::string::npos);
  EXPECT_EQ(log().find("controller thread ended by an error"), std::string::npos) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Settings, VisionHostReset,
    ::testing::Values(
        BadSetting{"CameraIndexNumber", [](vision::json& c) { c["camera"]["index"] = 7; },
                   "camera.index is 7, which names no entry of camera"},
        BadSetting{"CameraIndexUnknown", [](vision::json& c) { c["camera"]["index"] = "nosuch"; },
                   "camera.index is 'nosuch', which names no entry of camera"},
        BadSetting{"FifoPathNumber", [](vision::json& c) { c["pipe"]["outputs"]["person"] = {{"file", 5}}; },
                   "pipe.outputs.person.file is 5, not a path"}),
    [](const auto& info) { return std::string(info.param.name); });

// The vision's own input entry spoiled, then the reset word: the FIFO reader reads that
// channel on at the path it had, so the corrected file's reset word, and rollhub's mode
// digits after it, still arrive (the channel used to be dropped: only a restart helped).
// The line saying so is in the vision log as well as on the standard output.
TEST(VisionHost, AResetWithABadEntryForItsOwnInputKeepsReadingThatFifo) {
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  const vision::json good = on_synthetic_camera(conf);
  testkit::Child host(host_command(conf, dir / "vision.d.json"), in_dir(dir));
  ASSERT_GE(host.pid(), 0);
  auto log = [&] { return log_text(dir / "tmp"); };
  auto out = [&] { return testkit::read_file(dir / "host.out"); };
  const std::string built = "creating patrolmans objects";
  ASSERT_TRUE(is_set_up(dir));

  vision::json bad = good;
  bad["pipe"]["inputs"]["vision"] = {{"file", 5}};
  testkit::write_file(conf, bad.dump(2));
  ASSERT_TRUE(write_mode(dir, "y"));
  ASSERT_TRUE(testkit::wait_until([&] { return occurrences(log(), built) == 2; }, std::chrono::seconds(90))) << log();
  const std::string kept = "pipe.inputs.vision.file is 5, not a path; the channel is read on at its previous path " +
                           (dir / "inputs_vision").string();
  EXPECT_TRUE(testkit::wait_until([&] { return log().find("input_pipes_procstream ERROR " + kept) != std::string::npos; },
                                  std::chrono::seconds(30)))
      << log();
  EXPECT_EQ(occurrences(out(), "\n" + kept + "\n"), 1u) << out();  // the worker's own line (the log's goes there too)

  testkit::write_file(conf, good.dump(2));
  ASSERT_TRUE(write_mode(dir, "y"));
  ASSERT_TRUE(testkit::wait_until([&] { return occurrences(log(), built) == 3; }, std::chrono::seconds(90))) << log();
  EXPECT_TRUE(takes_mode(dir, "2"));
  ASSERT_TRUE(stops_cleanly(host)) << out();
}

// A wrong-typed setting at the start: its error names the key, the value and the file, in
// host.out (the standard output and error) and in the vision log. A setting of the capture
// worker ends that worker at its set-up (its own line, and the front end's line of its end
// in the log; the supervisor then starts it again and again); one of the host's own ends
// the controller. They used to be told in the JSON library's words only, and a worker's in
// host.out only.
struct WrongSetting {
  const char* name;
  std::function<void(vision::json&)> spoil;
  const char* setting;  // key and value, as the error names them
  const char* words;    // the library's words
  bool worker;          // the capture worker's setting, not the host's
};

void PrintTo(const WrongSetting& w, std::ostream* os) { *os << w.name; }

class VisionHostWrongSetting : public ::testing::TestWithParam<WrongSetting> {};

TEST_P(VisionHostWrongSetting, IsNamedWithItsFileKeyAndValueInHostOutAndTheLog) {
  const WrongSetting& w = GetParam();
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  vision::json doc = on_synthetic_camera(conf);
  w.spoil(doc);
  testkit::write_file(conf, doc.dump(2));
  testkit::Child host(host_command(conf, dir / "vision.d.json"), in_dir(dir));
  ASSERT_GE(host.pid(), 0);
  auto log = [&] { return log_text(dir / "tmp"); };
  auto out = [&] { return testkit::read_file(dir / "host.out"); };
  const std::string named = std::string(w.setting) + " in '" + conf.string() + "': " + w.words;
  if (w.worker) {
    EXPECT_TRUE(testkit::wait_until([&] { return out().find("Process BoardCamProcess: " + named + "\n") != std::string::npos; },
                                    std::chrono::seconds(60)))
        << out();
    EXPECT_TRUE(testkit::wait_until([&] { return log().find(") ended unasked: exited with 1: " + named + "\n") != std::string::npos; },
                                    std::chrono::seconds(60)))
        << log();
    ASSERT_TRUE(stops_cleanly(host)) << out();
  } else {
    host.wait(std::chrono::seconds(60));
    ASSERT_TRUE(WIFEXITED(host.status()));
    EXPECT_EQ(WEXITSTATUS(host.status()), 1);
    EXPECT_NE(out().find("vision-host: the controller ended by an error: " + named + "\n"), std::string::npos) << out();
    EXPECT_NE(log().find("oculo3.controller CRITICAL controller thread ended by an error: " + named + "\n"), std::string::npos)
        << log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, VisionHostWrongSetting,
    ::testing::Values(
        WrongSetting{"CameraFramerate", [](vision::json& c) { c["camera"]["synthetic"]["framerate"] = "ten"; },
                     "camera.synthetic.framerate is 'ten'", "type must be number, but is string", true},
        WrongSetting{"CameraResolution", [](vision::json& c) { c["camera"]["synthetic"]["resolution"] = "640x480"; },
                     "camera.synthetic.resolution is '640x480'", "cannot use at() with string", true},
        WrongSetting{"CameraAffinity", [](vision::json& c) { c["camera"]["synthetic"]["affinity"] = "all"; },
                     "camera.synthetic.affinity is 'all'", "type must be array, but is string", true},
        WrongSetting{"HostAffinity", [](vision::json& c) { c["affinity"] = "all"; }, "affinity is 'all'",
                     "type must be array, but is string", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Input channels whose entries hold no path: each is refused once, with a line naming its
// key and value, and the FIFO reader reads the others (its worker used to end at its start
// and be restarted for ever, so no input at all was read).
TEST(VisionHost, AnInputEntryWithoutAPathIsOneRefusedChannel) {
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  vision::json doc = on_synthetic_camera(conf);
  auto& inputs = doc["pipe"]["inputs"];
  inputs["cart_status_vision"] = {{"file", 5}};
  inputs["person_calibration"] = "nosuch";
  inputs["tape_calibration"] = {{"path", "x"}};
  testkit::write_file(conf, doc.dump(2));
  testkit::Child host(host_command(conf, dir / "vision.d.json"), in_dir(dir, "host.err"));
  ASSERT_GE(host.pid(), 0);
  auto log = [&] { return log_text(dir / "tmp"); };
  auto out = [&] { return testkit::read_file(dir / "host.out"); };
  ASSERT_TRUE(is_set_up(dir));
  EXPECT_TRUE(takes_mode(dir, "2")) << out();
  ASSERT_TRUE(stops_cleanly(host)) << testkit::read_file(dir / "host.err");

  // Printed by the worker, and in the vision log (whose console handler writes there too).
  for (const std::string line : {"pipe.inputs.cart_status_vision.file is 5, not a path",
                                 "pipe.inputs.person_calibration is \"nosuch\", not a FIFO entry with a \"file\" path",
                                 "pipe.inputs.tape_calibration has no \"file\" path"}) {
    EXPECT_EQ(occurrences(out(), "\n" + line + "\n"), 1u) << line << "\n" << out();
    EXPECT_EQ(occurrences(log(), "oculo3.input_pipes_procstream ERROR " + line + "\n"), 1u) << line << "\n" << log();
  }
  EXPECT_EQ(log().find("worker PipeInputProcess (pid "), std::string::npos) << log();
}

// A full log disk: the records folder lies on a tiny disk, full from before the host's start.
// The host tells the failure once on its standard error and, with room again, the recovery
// once; it follows meanwhile (person messages come), takes mode digits after, and no line of
// the log comes out torn. (Filled while the host ran, the disk would still take lines in the
// room left in the log file's last page, which a tmpfs counts as used: the log would then
// fail and recover by turns, and rightly say so each time.)
TEST(VisionHost, AFullLogDiskIsToldOnceEachWay) {
  testkit::TempDir dir;
  testkit::TinyDisk disk(dir / "tmp");
  if (!disk.mounted()) GTEST_SKIP() << disk.reason();
  const auto conf = private_copy(dir);
  on_synthetic_camera(conf);
  disk.fill();
  testkit::Child host(host_command(conf, dir / "vision.d.json"), in_dir(dir, "host.err"));
  ASSERT_GE(host.pid(), 0);
  auto log = [&] { return log_text(dir / "tmp"); };
  auto err = [&] { return testkit::read_file(dir / "host.err"); };

  const std::string failed = "vision-host: cannot write log file tmp/";
  ASSERT_TRUE(testkit::wait_until([&] { return err().find(failed) != std::string::npos; }, std::chrono::seconds(60)))
      << err();
  // Person following is taken and served while the log cannot be written (the digit again
  // each second until the set-up, which the log cannot show, is done).
  PersonFifo person(dir / "outputs_person");
  EXPECT_TRUE(testkit::write_until(dir / "inputs_vision", "2", [&] { return !person.messages().empty(); },
                                   std::chrono::seconds(90), std::chrono::seconds(1)))
      << err();
  disk.give_back();
  ASSERT_TRUE(testkit::wait_until([&] { return err().find("vision-host: log file ") != std::string::npos; },
                                  std::chrono::seconds(30)))
      << err();
  EXPECT_TRUE(takes_mode(dir, "0"));
  ASSERT_TRUE(stops_cleanly(host)) << err();

  EXPECT_EQ(occurrences(err(), "vision-host: cannot write log file "), 1u) << err();
  EXPECT_EQ(occurrences(err(), "vision-host: log file "), 1u) << err();
  EXPECT_EQ(err().find("LOG ERROR"), std::string::npos) << err();
  const std::string text = log();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) EXPECT_EQ(line.rfind("20", 0), 0u) << line.substr(0, 120);
}

TEST(VisionHost, ExitsWithOneWhenTheControllerFails) {
  // A configuration the set-up cannot finish (no second person detector): the controller's
  // thread ends by that error, and the host says so and exits 1 without being asked to stop.
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  vision::json doc = vision::json::parse(testkit::read_file(conf));
  doc.erase("person2");
  testkit::write_file(conf, doc.dump(2));
  testkit::Child host(host_command(conf, dir / "vision.d.json"),
                      {.cwd = dir.path(), .out = dir / "out.txt", .err = dir / "err.txt"});
  host.wait(std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(host.status()));
  EXPECT_EQ(WEXITSTATUS(host.status()), 1);
  EXPECT_NE(testkit::read_file(dir / "err.txt").find("vision-host: the controller ended by an error: "),
            std::string::npos)
      << testkit::read_file(dir / "err.txt");
}

// Under a creation mask of 0 the vision's files are its own: the records folder 0700 and the
// log 0600 (it holds the whole configuration), the default overlay 0600. A mask of 0
// used to leave them 0777, 0666 and 0644: any user read the log or wrote into the folder.
TEST(VisionHost, ItsFilesKeepTheirModesUnderAMaskOfZero) {
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  std::filesystem::remove(dir / "vision.d.json");
  const mode_t mask = ::umask(0);
  testkit::Child host(host_command(conf), in_dir(dir, "host.err"));
  ::umask(mask);
  ASSERT_TRUE(is_set_up(dir));
  const auto records = std::filesystem::directory_iterator(dir / "tmp")->path();
  EXPECT_EQ(testkit::mode_of(dir / "tmp"), 0700u);
  EXPECT_EQ(testkit::mode_of(records), 0700u);
  std::vector<std::filesystem::path> logs;
  for (const auto& e : std::filesystem::directory_iterator(records)) logs.push_back(e.path());
  ASSERT_FALSE(logs.empty());
  for (const auto& log : logs) EXPECT_EQ(testkit::mode_of(log), 0600u) << log;
  EXPECT_EQ(testkit::mode_of(dir / "vision.d.json"), 0600u);
  if (const auto other = testkit::other_user()) {
    ::chmod(dir.str().c_str(), 0755);
    const std::string log = logs.front().string();
    EXPECT_EQ(testkit::as_user(*other, [&] { return ::open(log.c_str(), O_RDONLY) < 0 ? 1 : 0; }), 1);
  }
  ASSERT_TRUE(stops_cleanly(host));
}

// A link at the overlay's path, to an overlay only root reads, and another user's main
// configuration: neither is read (the link's target used to be merged into the document and
// printed with it), the error names the file, its owner and its mode, and the host ends as
// with any overlay it cannot load.
TEST(VisionHost, ALinkOrAnotherUsersConfigurationIsNotRead) {
  testkit::TempDir dir;
  const auto conf = private_copy(dir);
  testkit::write_file(dir / "secret.json", R"({"secret_section": {"word": "s3cr3t-17"}})");
  ::chmod((dir / "secret.json").c_str(), 0600);
  std::filesystem::remove(dir / "vision.d.json");
  std::filesystem::create_symlink(dir / "secret.json", dir / "vision.d.json");
  testkit::Child host(host_command(conf, dir / "vision.d.json"), in_dir(dir, "host.err"));
  host.wait(std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(host.status()));
  EXPECT_EQ(WEXITSTATUS(host.status()), 1);
  const std::string out = testkit::read_file(dir / "host.out");
  EXPECT_NE(out.find("'" + (dir / "vision.d.json").string() + "' is a link, never followed (owner "), std::string::npos)
      << out;
  EXPECT_EQ(out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(testkit::read_file(dir / "host.err").find("s3cr3t"), std::string::npos);
  EXPECT_EQ(log_text(dir / "tmp").find("s3cr3t"), std::string::npos);

  const auto other = testkit::other_user();
  if (!other) GTEST_SKIP() << "acting as a second user needs root";
  ::chmod(conf.c_str(), 0644);
  testkit::give_to(conf, *other);
  testkit::Child theirs(host_command(conf, dir / "secret.json"), {.cwd = dir.path(), .out = dir / "out.txt", .err = dir / "err.txt"});
  theirs.wait(std::chrono::seconds(60));
  ASSERT_TRUE(WIFEXITED(theirs.status()));
  EXPECT_EQ(WEXITSTATUS(theirs.status()), 1);
  EXPECT_NE(testkit::read_file(dir / "out.txt")
                .find("'" + conf.string() + "' is owned by another user than this program's or root (owner uid " +
                      std::to_string(other->uid) + ", mode 0644); not read"),
            std::string::npos)
      << testkit::read_file(dir / "out.txt");
}

TEST(VisionHost, RefusesBadArguments) {
  for (const auto& args : std::vector<std::vector<std::string>>{{},
                                                                 {"--conf"},
                                                                 {"--bogus", "x"},
                                                                 {"--conf", "c.json", "--max-config-bytes"},
                                                                 {"--conf", "c.json", "--max-config-bytes", "0"},
                                                                 {"--conf", "c.json", "--max-config-bytes", "1M"}}) {
    std::vector<std::string> command{kHost};
    command.insert(command.end(), args.begin(), args.end());
    testkit::Child host(command, {.out = "/dev/null", .err = "/dev/null"});
    host.wait();
    ASSERT_TRUE(WIFEXITED(host.status()));
    EXPECT_EQ(WEXITSTATUS(host.status()), 2) << ::testing::PrintToString(args);
  }
}
