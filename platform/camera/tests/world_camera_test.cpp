#include "platform/camera/camera.hpp"

#include "testkit/temp_dir.hpp"
#include "world/pose_io.hpp"
#include "world/truth_ring.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <time.h>

#include <cmath>
#include <fstream>
#include <sstream>

namespace cam = platform::camera;
using json = nlohmann::ordered_json;

namespace {

const std::string kScenarios = std::string(CART_SOURCE_DIR) + "/platform/world/scenarios";

struct Row {
  long frame;
  double t;
  int walker, followed;
  double x, y;
  int visible, bx, by, bw, bh, present;
};

std::vector<Row> read_csv(const std::filesystem::path& path, std::string* header = nullptr) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  if (header) *header = line;
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    Row r{};
    EXPECT_EQ(std::sscanf(line.c_str(), "%ld,%lf,%d,%d,%lf,%lf,%d,%d,%d,%d,%d,%d", &r.frame, &r.t, &r.walker,
                          &r.followed, &r.x, &r.y, &r.visible, &r.bx, &r.by, &r.bw, &r.bh, &r.present),
              12)
        << line;
    rows.push_back(r);
  }
  return rows;
}

double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct WorldCamera : ::testing::Test {
  testkit::TempDir dir{"world-camera"};
  json desc(const char* scenario = "short") {
    return {{"type", "world"},
            {"scenario", kScenarios + "/" + scenario + ".json"},
            {"pose", (dir / "pose").string()},
            {"truth_csv", (dir / "truth.csv").string()},
            {"truth_ring", (dir / "ring").string()},
            {"paced", false}};
  }
};

TEST_F(WorldCamera, RendersFromThePoseRecordAndWritesTheTruthOfEveryFrame) {
  auto camera = cam::make_camera(desc());
  ASSERT_EQ(camera->open_cam(0, 0, 10, 640, 480, 1080, 1920), 0);
  // No pose record yet (the motor box not started): the view from the start.
  ASSERT_TRUE(camera->get_img(0, 640, 480));
  {
    world::PoseWriter pose((dir / "pose").string());
    // Turned 20 degrees to the left: the person straight ahead now stands to the right.
    pose.write({monotonic_now(), 0, 0, 20 * M_PI / 180, 0, 0, 1});
    auto img = camera->get_img(0, 640, 480);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->size(), 640u * 480 * 3 / 2);
    ASSERT_TRUE(camera->get_img(0, 320, 240));  // the size asked for, with its boxes
  }
  ASSERT_EQ(camera->close_cam(), 0);

  std::string header;
  const auto rows = read_csv(dir / "truth.csv", &header);
  EXPECT_EQ(header, "frame,t,walker,followed,x,y,visible,bx,by,bw,bh,present");
  ASSERT_EQ(rows.size(), 3u) << "one walker, three frames";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].frame, static_cast<long>(i));
    EXPECT_EQ(rows[i].followed, 1);
    EXPECT_EQ(rows[i].visible, 1);
    EXPECT_NEAR(rows[i].x, 3.0, 0.05);  // waiting at its start for 3 s
    EXPECT_NEAR(rows[i].y, 0.0, 1e-9);
    if (i) {
      EXPECT_GE(rows[i].t, rows[i - 1].t);
    }
  }
  EXPECT_NEAR(rows[0].bx + rows[0].bw / 2.0, 320, 2.0);
  EXPECT_GT(rows[1].bx + rows[1].bw / 2.0, 480) << "turned left, the person moves right";
  EXPECT_NEAR(rows[2].bx + rows[2].bw / 2.0, (rows[1].bx + rows[1].bw / 2.0) / 2, 2.0);
  EXPECT_NEAR(rows[2].by + rows[2].bh, (rows[1].by + rows[1].bh) / 2.0, 2.0);

  // The ring holds the same boxes, newest first, each with its picture's thumbnail.
  world::TruthRingReader ring((dir / "ring").string());
  const auto entries = ring.entries();
  ASSERT_EQ(entries.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto& e = entries[k];
    const auto& r = rows[2 - k];
    EXPECT_EQ(e.frame, static_cast<std::uint64_t>(r.frame));
    ASSERT_EQ(e.count, 1);
    EXPECT_EQ(e.boxes[0].x, r.bx);
    EXPECT_EQ(e.boxes[0].h, r.bh);
    EXPECT_EQ(e.boxes[0].followed, 1);
    EXPECT_DOUBLE_EQ(e.boxes[0].seen, 1.0);
  }
  EXPECT_EQ(entries[0].width, 320);
  EXPECT_EQ(entries[1].width, 640);
}

TEST_F(WorldCamera, AClockFileSetsTheScenarioTimeAcrossRestartsAndWhileRunning) {
  // A first capture started ten seconds ago: the person (3 s wait, then 0.7 m/s) has walked on.
  std::ofstream(dir / "clock") << std::to_string(monotonic_now() - 10) << "\n";
  auto d = desc();
  d["clock_file"] = (dir / "clock").string();
  auto camera = cam::make_camera(d);
  ASSERT_EQ(camera->open_cam(0, 0, 10, 640, 480, 1080, 1920), 0);
  ASSERT_TRUE(camera->get_img(0, 640, 480));
  camera->close_cam();
  // The capture started again: same clock, the CSV goes on under its one header.
  auto again = cam::make_camera(d);
  ASSERT_EQ(again->open_cam(0, 0, 10, 640, 480, 1080, 1920), 0);
  ASSERT_TRUE(again->get_img(0, 640, 480));
  again->close_cam();
  std::string header;
  const auto rows = read_csv(dir / "truth.csv", &header);
  EXPECT_EQ(header, "frame,t,walker,followed,x,y,visible,bx,by,bw,bh,present");
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& r : rows) {
    EXPECT_GT(r.x, 3 + 0.7 * 7 - 0.05);
    EXPECT_LT(r.x, 10.0);
  }
  EXPECT_GE(rows[1].x, rows[0].x);

  // Set to a time to come, the clock holds the walkers at their starts until then.
  std::ofstream(dir / "clock", std::ios::trunc) << std::to_string(monotonic_now() + 100) << "\n";
  ASSERT_EQ(again->open_cam(0, 0, 10, 640, 480, 1080, 1920), 0);
  ASSERT_TRUE(again->get_img(0, 640, 480));
  // Rewritten while the camera runs: the next frame follows it.
  std::ofstream(dir / "clock", std::ios::trunc) << std::to_string(monotonic_now() - 10) << "\n";
  ASSERT_TRUE(again->get_img(0, 640, 480));
  again->close_cam();
  const auto more = read_csv(dir / "truth.csv");
  ASSERT_EQ(more.size(), 4u);
  EXPECT_DOUBLE_EQ(more[2].x, 3.0);
  EXPECT_GT(more[3].x, 3 + 0.7 * 7 - 0.05);
}

// A walker before it appears or after it vanishes is written at a parked point, marked not present.
TEST_F(WorldCamera, TheTruthSaysWhichWalkersAreInTheWorld) {
  // "crossing": the person from the start; the crossers appear at 8 s (right, gone at its
  // path's end, 17.2 s) and 15 s (left), the oncoming walker at 10 s.
  auto d = desc("crossing");
  d["clock_file"] = (dir / "clock").string();
  const struct {
    double at;
    std::vector<int> present;
  } cases[] = {{0.5, {1, 0, 0, 0}}, {12, {1, 1, 0, 1}}, {16, {1, 1, 1, 1}}, {20, {1, 0, 1, 1}}};
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "truth.csv");
    std::ofstream(dir / "clock", std::ios::trunc) << std::to_string(monotonic_now() - c.at) << "\n";
    auto camera = cam::make_camera(d);
    ASSERT_EQ(camera->open_cam(0, 0, 10, 640, 480, 1080, 1920), 0);
    ASSERT_TRUE(camera->get_img(0, 640, 480));
    camera->close_cam();
    const auto rows = read_csv(dir / "truth.csv");
    ASSERT_EQ(rows.size(), c.present.size()) << "at " << c.at;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].walker, static_cast<int>(i));
      EXPECT_EQ(rows[i].present, c.present[i]) << "walker " << i << " at " << c.at << " s";
      if (!rows[i].present) {
        EXPECT_EQ(rows[i].visible, 0);
      }
    }
  }
}

TEST_F(WorldCamera, RefusesAMissingOrUnreadableScenario) {
  auto d = desc();
  d.erase("scenario");
  EXPECT_THROW(cam::make_camera(d), std::invalid_argument);
  d["scenario"] = (dir / "none.json").string();
  EXPECT_THROW(cam::make_camera(d), std::invalid_argument);
  testkit::write_file(dir / "bad.json", R"({"walkers": []})");
  d["scenario"] = (dir / "bad.json").string();
  EXPECT_THROW(cam::make_camera(d), std::invalid_argument);
}

}  // namespace
