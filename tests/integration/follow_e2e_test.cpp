// Person following end to end: rollhub drives the simulated motor box, the vision service
// watches a short clip of the pedestrian video in which only the right part of the picture
// shows, and after "ModeChange:VTK" the person messages reach rollhub with the person to the
// right, and the heartbeat frames the box receives carry wheel targets that turn right.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>

#include "e2e_run.hpp"
#include "testkit/regex.hpp"

namespace {

using namespace e2e;

const char* kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// Columns left of this one are black in the clip: whoever is found stands to the right of
// the picture's centre (column 320, bearing 0).
constexpr int kVisibleFrom = 400;

// The first 120 frames of the video at 640x480, the left part blacked out, as an MJPEG clip.
bool write_clip(const fs::path& path) {
  cv::VideoCapture in(kVideo);
  cv::VideoWriter out(path.string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(640, 480));
  if (!in.isOpened() || !out.isOpened()) return false;
  cv::Mat frame, small;
  for (int i = 0; i < 120 && in.read(frame); ++i) {
    cv::resize(frame, small, cv::Size(640, 480), 0, 0, cv::INTER_AREA);
    small(cv::Rect(0, 0, kVisibleFrom, 480)).setTo(cv::Scalar::all(0));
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
  write_rollhub_conf(dir.path(), sim.device(), [](std::string settings) {
    return replace_all(settings, "\"vision_pipe_log\": false", "\"vision_pipe_log\": true");
  });
  Child hub({kRollhub, "--dir", d}, dir.path(), dir / "rollhub.out");
  ASSERT_TRUE(testkit::wait_until([&] { return all_logs(dir / "rtlog").find("enter SB") != std::string::npos; }, 30s));

  // The vision service on the sample configuration, on the clip, on rollhub's FIFOs (the
  // same names in the same folder).
  std::string vision_conf = sample_vision_conf(dir.path());
  vision_conf = replace_all(vision_conf, kVideo, (dir / "clip.avi").string());
  testkit::write_file(dir / "vision" / "vision.json", vision_conf);
  testkit::write_file(dir / "vision" / "vision.d.json", "{}");
  Child host({kHost, "--conf", "vision.json", "--overlay", "vision.d.json"}, dir / "vision", dir / "vision" / "host.out");
  ASSERT_TRUE(testkit::wait_until([&] { return all_logs(dir / "vision").find("controller startup") != std::string::npos; },
                                  120s))
      << testkit::read_file(dir / "vision" / "host.out");

  // Person following, asked for until rollhub takes it (it needs the box's idle sign).
  const std::size_t since = sim.frames().size();
  ASSERT_TRUE(write_until(
      dir / "rollhub_pipe_input", "ModeChange:VTK",
      [&] { return all_logs(dir / "rtlog").find("enter VTK") != std::string::npos; }, 60s));

  // The vision service follows rollhub into following and sends person messages with a
  // person found in the video (a distance that is neither null value), as rollhub logs them
  // when read. Everyone in the clip stands to the right: so must every bearing.
  const std::regex message(R"(vision person buffer:(-?\d+),(\d+),-?\d+,\d+,\d+,\d+,\d+,[01])");
  auto bearings = [&] {
    std::vector<int> out;
    const std::string log = all_logs(dir / "rtlog");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), message); it != std::sregex_iterator(); ++it) {
      const int distance = std::stoi((*it)[2]);
      if (distance != 65535 && distance != 65534) out.push_back(std::stoi((*it)[1]));
    }
    return out;
  };
  EXPECT_TRUE(testkit::wait_until([&] { return !bearings().empty(); }, 90s)) << all_logs(dir / "vision").substr(0, 20000);

  // The heartbeat frames on the box carry wheel targets that follow the person: rollhub slows
  // the inner wheel, so turning right the right wheel is the slower one. Enough of them to see
  // that no turn goes the other way.
  auto turns = [&] {
    int right = 0, left = 0;
    for (auto& hb : heartbeats(sim, since)) {
      right += hb.wheelLeft > hb.wheelRight;
      left += hb.wheelLeft < hb.wheelRight;
    }
    return std::pair{right, left};
  };
  EXPECT_TRUE(testkit::wait_until([&] { return turns().first >= 10; }, 60s));
  const auto [right, left] = turns();
  EXPECT_EQ(left, 0) << right << " heartbeats turn right, " << left << " left";
  const auto seen = bearings();
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int b) { return b > 0; }))
      << fmt::format("bearings received: {}", fmt::join(seen, " "));

  EXPECT_EQ(host.stop(), 0) << testkit::read_file(dir / "vision" / "host.out");
  EXPECT_EQ(hub.stop(), 0);
}

}  // namespace
