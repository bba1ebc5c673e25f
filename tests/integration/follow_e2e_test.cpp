// Person following end to end: rollhub drives the simulated motor box, the vision service
// watches a short clip of the pedestrian video, and after "ModeChange:VTK" the person
// messages reach rollhub and the heartbeat frames the box receives carry wheel targets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <filesystem>
#include <regex>
#include <string>

#include "carrum_sim/client.hpp"
#include "rollhub/carrum_protocol.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
const std::string kRollhub = CART_BINARY_DIR "/rollhub/rollhub";
const std::string kSim = CART_BINARY_DIR "/sim/carrum-sim/carrum-sim";
const std::string kHost = CART_BINARY_DIR "/vision/host/vision-host";

// A program started in `cwd` with its output in `out`; killed and reaped if still running.
struct Child {
  pid_t pid = -1;
  Child(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& out) {
    pid = ::fork();
    if (pid != 0) return;
    if (::chdir(cwd.c_str()) != 0) ::_exit(120);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // SIGTERM, then waits; the exit status (-1 when it had to be killed).
  int stop() {
    if (pid <= 0) return -1;
    ::kill(pid, SIGTERM);
    int status = 0;
    const bool ended = testkit::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60s);
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    pid = -1;
    return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::string all_logs(const fs::path& folder) {
  std::string all;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return all;
  for (auto& f : fs::recursive_directory_iterator(folder, ec))
    if (f.is_regular_file() && f.path().extension() == ".log") all += testkit::read_file(f.path());
  return all;
}

// The first 120 frames of the video at 640x480, as an MJPEG clip.
bool write_clip(const fs::path& path) {
  cv::VideoCapture in(kVideo);
  cv::VideoWriter out(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(640, 480));
  if (!in.isOpened() || !out.isOpened()) return false;
  cv::Mat frame, small;
  for (int i = 0; i < 120 && in.read(frame); ++i) {
    cv::resize(frame, small, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    out.write(small);
  }
  return true;
}

TEST(FollowEndToEnd, PersonMessagesFromTheVideoDriveTheWheels) {
  if (!fs::exists(kVideo)) GTEST_SKIP() << "opencv-doc sample video not installed";
  testkit::TempDir dir("follow-e2e");
  const std::string d = dir.str();
  fs::create_directories(dir / "init");
  fs::create_directories(dir / "vision");
  ASSERT_TRUE(write_clip(dir / "clip.avi"));

  // The motor box, and rollhub with its shipped configuration placed in the folder as
  // scripts/run places it (person messages logged).
  carrumsim::SimProcess sim(kSim, dir / "box");
  auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
      text.replace(at, from.size(), to);
    return text;
  };
  std::string config = testkit::read_file(CART_SOURCE_DIR "/rollhub/files/init/config.json");
  config = replace_all(config, "@DIR@", d);
  config = replace_all(config, "@CARRUM_DEVICE@", sim.device());
  config = replace_all(config, "@IMU_ENABLE@", "false");
  config = replace_all(config, "@IMU_BUS@", "sim");
  testkit::write_file(dir / "init" / "config.json", config);
  testkit::write_file(dir / "init" / "settings.json",
                      replace_all(testkit::read_file(CART_SOURCE_DIR "/rollhub/files/init/settings.json"),
                                  "\"vision_pipe_log\": false", "\"vision_pipe_log\": true"));
  Child hub({kRollhub, "--dir", d}, dir.path(), dir / "rollhub.out");
  ASSERT_TRUE(testkit::wait_until([&] { return all_logs(dir / "rtlog").find("enter SB") != std::string::npos; }, 30s));

  // The vision service on the sample configuration, on the clip, on rollhub's FIFOs (the
  // same names in the same folder).
  std::string vision_conf = testkit::read_file(CART_SOURCE_DIR "/config/vision.json");
  vision_conf = replace_all(vision_conf, "\"/tmp/", "\"" + d + "/");
  vision_conf = replace_all(vision_conf, kVideo, (dir / "clip.avi").string());
  testkit::write_file(dir / "vision" / "vision.json", vision_conf);
  testkit::write_file(dir / "vision" / "vision.d.json", "{}");
  Child host({kHost, "--conf", "vision.json", "--overlay", "vision.d.json"}, dir / "vision", dir / "vision" / "host.out");
  ASSERT_TRUE(testkit::wait_until([&] { return all_logs(dir / "vision").find("controller startup") != std::string::npos; },
                                  120s))
      << testkit::read_file(dir / "vision" / "host.out");

  // Person following, asked for until rollhub takes it (it needs the box's idle sign).
  const std::size_t since = sim.frames().size();
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        const int fd = ::open((dir / "rollhub_pipe_input").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
          [[maybe_unused]] auto n = ::write(fd, "ModeChange:VTK", 14);
          ::close(fd);
        }
        return testkit::wait_until([&] { return all_logs(dir / "rtlog").find("enter VTK") != std::string::npos; }, 500ms);
      },
      60s));

  // The vision service follows rollhub into following and sends person messages with a
  // person found in the video (a distance that is neither null value).
  const std::regex found(R"(vision person buffer:-?\d+,(\d+),-?\d+,\d+,\d+,\d+,\d+,[01])");
  auto person_found = [&] {
    const std::string log = all_logs(dir / "rtlog");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), found); it != std::sregex_iterator(); ++it) {
      const int distance = std::stoi((*it)[1]);
      if (distance != 65535 && distance != 65534) return true;
    }
    return false;
  };
  EXPECT_TRUE(testkit::wait_until(person_found, 90s)) << all_logs(dir / "vision").substr(0, 20000);

  // The heartbeat frames on the box carry wheel targets that follow the person.
  auto moving = [&] {
    for (auto& f : sim.frames(since)) {
      if (!f.ok || f.cmd() != rollhub::kCarrumCmdHeartBeat) continue;
      if (auto hb = rollhub::decodeHeartBeat(f.bytes.data(), f.bytes.size()))
        if (hb->wheelLeft != 0 || hb->wheelRight != 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(testkit::wait_until(moving, 60s));

  EXPECT_EQ(host.stop(), 0) << testkit::read_file(dir / "vision" / "host.out");
  EXPECT_EQ(hub.stop(), 0);
}

}  // namespace
