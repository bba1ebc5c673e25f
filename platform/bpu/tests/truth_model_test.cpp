#include "platform/bpu/bpu.hpp"
#include "platform/bpu/truth.hpp"
#include "platform/camera/camera.hpp"

#include "testkit/temp_dir.hpp"
#include "world/pose_io.hpp"
#include "world/truth_ring.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

namespace bpu = platform::bpu;
namespace cam = platform::camera;
using json = nlohmann::ordered_json;

namespace {

double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct TrueBox {
  int walker;
  cv::Rect box;
};

// Frames of the world camera at the crossing (three walkers in view) with the truth it wrote
// for each, the cart turning a little between frames.
struct WorldFrames : ::testing::Test {
  testkit::TempDir dir{"truth-model"};
  std::vector<cam::Bytes> frames;                 // NV12 640 x 480, as the capture delivers them
  std::map<long, std::vector<TrueBox>> truth;     // by frame, visible walkers only

  void SetUp() override {
    std::ofstream(dir / "clock") << std::to_string(monotonic_now() - 13.5) << "\n";
    const json desc = {{"type", "world"},
                       {"scenario", std::string(CART_SOURCE_DIR) + "/platform/world/scenarios/crossing.json"},
                       {"pose", (dir / "pose").string()},
                       {"truth_csv", (dir / "truth.csv").string()},
                       {"truth_ring", (dir / "ring").string()},
                       {"clock_file", (dir / "clock").string()},
                       {"paced", false}};
    auto camera = cam::make_camera(desc);
    world::PoseWriter pose((dir / "pose").string());
    ASSERT_EQ(camera->open_cam(0, 0, 10, 640, 480, 1080, 1920), 0);
    for (int n = 0; n < 8; ++n) {
      pose.write({monotonic_now(), 0.1 * n, 0, (n % 2 ? 1 : -1) * 0.03 * n, 0, 0, static_cast<std::uint64_t>(n + 1)});
      auto img = camera->get_img(0, 640, 480);
      ASSERT_TRUE(img);
      frames.push_back(std::move(*img));
    }
    camera->close_cam();
    std::ifstream in(dir / "truth.csv");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      long frame;
      double t, x, y;
      int walker, followed, visible, bx, by, bw, bh;
      ASSERT_EQ(std::sscanf(line.c_str(), "%ld,%lf,%d,%d,%lf,%lf,%d,%d,%d,%d,%d", &frame, &t, &walker, &followed, &x,
                            &y, &visible, &bx, &by, &bw, &bh),
                11);
      if (visible) truth[frame].push_back({walker, {bx, by, bw, bh}});
    }
  }

  // The vision's path from the capture to the model: NV12 to a colour picture the way its
  // capture does it (OpenCV's YUV420sp to RGB, read as BGR: chroma planes and red and blue
  // swapped), stretched to the model's input, back to NV12.
  static cam::Bytes model_input(const cam::Bytes& nv12, bpu::InputShape shape) {
    const cv::Mat yuv(480 * 3 / 2, 640, CV_8UC1, const_cast<std::uint8_t*>(nv12.data()));
    cv::Mat bgr, resized;
    cv::cvtColor(yuv, bgr, cv::COLOR_YUV420sp2RGB);
    cv::resize(bgr, resized, cv::Size(shape.width, shape.height), 0, 0, cv::INTER_LINEAR);
    cam::Bytes out;
    cam::bgr_to_nv12(resized, out);
    return out;
  }

  std::string path(const std::string& layout, const std::string& options = "") const {
    return "truth:" + layout + "?ring=" + (dir / "ring").string() + options;
  }
};

TEST_F(WorldFrames, EveryFrameGivesBackItsOwnBoxesInEitherLayout) {
  ASSERT_EQ(frames.size(), 8u);
  ASSERT_GE(truth[0].size(), 3u) << "the crossing shows three walkers at 13.5 s";
  for (const char* layout : {"yolov3", "fcos"}) {
    SCOPED_TRACE(layout);
    const std::string log = (dir / (std::string(layout) + ".log")).string();
    auto models = bpu::load(path(layout, "&min_seen=0&log=" + log));
    ASSERT_EQ(models.size(), 1u);
    auto* model = dynamic_cast<bpu::TruthPersonModel*>(models[0].get());
    ASSERT_NE(model, nullptr);
    const auto shape = model->input_shape();
    const double sx = shape.width / 640.0, sy = shape.height / 480.0;
    // Out of order, as a detector lagging behind the camera would see them.
    for (int n : {5, 0, 7, 2, 6, 1, 4, 3}) {
      SCOPED_TRACE(n);
      const auto people = model->people(model_input(frames[static_cast<std::size_t>(n)], shape));
      const auto& want = truth[n];
      ASSERT_EQ(people.size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_NEAR(people[k].x1, want[k].box.x * sx, 1e-3);
        EXPECT_NEAR(people[k].y1, want[k].box.y * sy, 1e-3);
        EXPECT_NEAR(people[k].x2, want[k].box.br().x * sx, 1e-3);
        EXPECT_NEAR(people[k].y2, want[k].box.br().y * sy, 1e-3);
        EXPECT_DOUBLE_EQ(people[k].score, 0.9);
      }
    }
    {
      // The log names the frame each call matched.
      std::ifstream in(log);
      for (int n : {5, 0, 7, 2, 6, 1, 4, 3}) {
        long frame = -2, boxes = -1;
        double distance = -1;
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        ASSERT_EQ(std::sscanf(line.c_str(), "%ld,%lf,%ld", &frame, &distance, &boxes), 3) << line;
        EXPECT_EQ(frame, n);
        EXPECT_LT(distance, 1.0);
        EXPECT_EQ(boxes, static_cast<long>(truth[n].size()));
      }
    }
    // The tensors carry them: for YOLOv3 one positive objectness per separate person.
    if (std::string(layout) == "yolov3") {
      const auto out = model->forward(model_input(frames[0], shape));
      ASSERT_EQ(out.size(), 3u);
      int on = 0;
      for (const auto& t : out)
        for (int i = 0; i < t.height(); ++i)
          for (int j = 0; j < t.width(); ++j)
            for (int a = 0; a < 3; ++a) on += t.at(0, i, j, a * 85 + 4) > 0;
      EXPECT_EQ(on, static_cast<int>(truth[0].size()));
    } else {
      EXPECT_EQ(model->forward(model_input(frames[0], shape)).size(), 15u);
    }
  }
}

TEST_F(WorldFrames, FaultsFollowTheirSettingsAndTheSeed) {
  const auto shape = bpu::layout_input_shape(bpu::Layout::yolov3);
  const auto input = model_input(frames[3], shape);
  const std::size_t all = truth[3].size();
  auto people = [&](const std::string& options, int calls) {
    auto m = bpu::load(path("yolov3", options));
    auto* model = dynamic_cast<bpu::TruthPersonModel*>(m[0].get());
    std::vector<std::vector<bpu::PersonBox>> out;
    for (int i = 0; i < calls; ++i) out.push_back(model->people(input));
    return out;
  };
  for (const auto& p : people("&min_seen=0&miss=1", 5)) EXPECT_TRUE(p.empty());
  // Misses: about half of the people over many frames, the same ones for the same seed.
  const auto half = people("&min_seen=0&miss=0.5&seed=7", 60);
  std::size_t seen = 0;
  for (const auto& p : half) seen += p.size();
  EXPECT_GT(seen, all * 60 * 3 / 10);
  EXPECT_LT(seen, all * 60 * 7 / 10);
  const auto again = people("&min_seen=0&miss=0.5&seed=7", 60);
  for (std::size_t i = 0; i < half.size(); ++i) ASSERT_EQ(half[i].size(), again[i].size());
  // The seed decides every fault: the same seed repeats each box, edge for edge; another seed
  // gives other faults.
  auto faults = [&](unsigned seed) {
    std::vector<double> edges;
    for (const auto& p : people("&min_seen=0&miss=0.5&jitter=2&false_rate=1&seed=" + std::to_string(seed), 30)) {
      edges.push_back(-1);  // where a frame begins
      for (const auto& b : p) edges.insert(edges.end(), {b.x1, b.y1, b.x2, b.y2});
    }
    return edges;
  };
  EXPECT_EQ(faults(7), faults(7));
  EXPECT_NE(faults(7), faults(8));
  // Jitter moves the edges by a few pixels, not more.
  const auto exact = people("&min_seen=0", 1)[0];
  double moved = 0;
  for (const auto& p : people("&min_seen=0&jitter=2", 20)) {
    ASSERT_EQ(p.size(), exact.size());
    for (std::size_t k = 0; k < p.size(); ++k) {
      const double d = std::abs(p[k].x1 - exact[k].x1) / (416.0 / 640);
      EXPECT_LT(d, 10.0);
      moved += d;
    }
  }
  EXPECT_GT(moved, 0.0);
  // False people: about the rate per frame, each of a standing person's shape.
  std::size_t extra = 0;
  for (const auto& p : people("&min_seen=0&miss=1&false_rate=2", 100)) {
    extra += p.size();
    for (const auto& b : p) {
      EXPECT_GT(b.y2 - b.y1, b.x2 - b.x1);
      EXPECT_GE(b.x1, 0);
      EXPECT_LE(b.x2, 416);
    }
  }
  EXPECT_GT(extra, 150u);
  EXPECT_LT(extra, 250u);
}

// Faults as a real detector makes them: a missed person stays missed for a run of frames, and
// a false box stays at one place for a while.
TEST_F(WorldFrames, MissesComeInRunsAndFalseBoxesStayAtTheirPlace) {
  const auto shape = bpu::layout_input_shape(bpu::Layout::yolov3);
  const auto input = model_input(frames[3], shape);
  const double x1 = truth[3].at(0).box.x * shape.width / 640.0;
  // Over many frames (calls): the share of frames the first walker goes unreported and the
  // mean length of those runs.
  auto misses = [&](const std::string& options) {
    auto m = bpu::load(path("yolov3", "&min_seen=0" + options));
    auto* model = dynamic_cast<bpu::TruthPersonModel*>(m[0].get());
    int missed = 0, runs = 0;
    bool before = false;
    const int calls = 4000;
    for (int i = 0; i < calls; ++i) {
      const auto p = model->people(input);
      const bool gone = std::none_of(p.begin(), p.end(), [&](const auto& b) { return std::abs(b.x1 - x1) < 1e-3; });
      missed += gone;
      runs += gone && !before;
      before = gone;
    }
    return std::pair{static_cast<double>(missed) / calls, runs ? static_cast<double>(missed) / runs : 0.0};
  };
  const auto [alone_share, alone_run] = misses("&miss=0.2&seed=3");
  EXPECT_NEAR(alone_share, 0.2, 0.03);
  EXPECT_NEAR(alone_run, 1.25, 0.15);  // each frame on its own: 1 / (1 - 0.2)
  const auto [share, run] = misses("&miss=0.2&miss_run=4&seed=3");
  EXPECT_NEAR(share, 0.2, 0.04);
  EXPECT_NEAR(run, 4.0, 0.6);
  const auto [single_share, single_run] = misses("&miss=0.3&miss_run=1&seed=3");
  EXPECT_NEAR(single_share, 0.3, 0.03);
  EXPECT_DOUBLE_EQ(single_run, 1.0);
  const auto [all_share, all_run] = misses("&miss=1&miss_run=3");
  EXPECT_DOUBLE_EQ(all_share, 1.0);
  // Runs of 1 cannot miss more than every other frame.
  EXPECT_THROW(bpu::load(path("yolov3", "&miss=0.6&miss_run=1")), bpu::BpuError);
  EXPECT_THROW(bpu::load(path("yolov3", "&miss=0.1&miss_run=0.5")), bpu::BpuError);

  // False boxes on frames 0.1 s apart (no people in them), the cart turning left 0.02 rad a
  // frame: each stays on the part of the background where it appeared for the frames within
  // `false_hold` of its first, so it moves right by the turn, then is gone; without
  // `false_hold`, one frame.
  const std::string ring = (dir / "false-ring").string();
  world::TruthRingWriter writer(ring);
  constexpr double kFocal = 554.3, kTurn = 0.02;
  std::vector<cam::Bytes> pictures;
  for (int k = 0; k < world::kTruthRingSize; ++k) {
    cv::Mat picture(480, 640, CV_8UC3);
    cv::randu(picture, 0, 255);
    world::TruthFrame f;
    f.frame = static_cast<std::uint64_t>(k);
    f.t = 100 + 0.1 * k;
    f.width = 640;
    f.height = 480;
    f.heading = kTurn * k;
    f.focal = kFocal;
    f.thumb = world::thumbnail(picture);
    writer.publish(f);
    cv::Mat resized;
    cv::resize(picture, resized, {416, 416});
    pictures.emplace_back();
    cam::bgr_to_nv12(resized, pictures.back());
  }
  struct Seen {
    int frame;
    bpu::PersonBox box;
  };
  // Each false box (by its rows, which a turn leaves alone): the frames it was in.
  auto shown = [&](const std::string& options) {
    auto m = bpu::load("truth:yolov3?ring=" + ring + options);
    auto* model = dynamic_cast<bpu::TruthPersonModel*>(m[0].get());
    std::map<std::pair<long, long>, std::vector<Seen>> in;
    for (int k = 0; k < world::kTruthRingSize; ++k)
      for (const auto& b : model->people(pictures[static_cast<std::size_t>(k)]))
        in[{std::lround(b.y1 * 1000), std::lround(b.y2 * 1000)}].push_back({k, b});
    return in;
  };
  const double sx = 416.0 / 640;
  auto bearing = [&](const bpu::PersonBox& b) { return std::atan(((b.x1 + b.x2) / 2 / sx - 320) / kFocal); };
  const auto held = shown("&false_rate=0.3&false_hold=0.35&seed=5");
  ASSERT_GE(held.size(), 2u);
  int moved = 0;
  for (const auto& [rows, seen] : held) {
    const int first = seen.front().frame;
    SCOPED_TRACE(first);
    const bool edge = std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return s.box.x1 <= 0 || s.box.x2 >= 416; });
    if (!edge) {
      EXPECT_EQ(static_cast<int>(seen.size()), std::min(4, world::kTruthRingSize - first));
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].frame, first + static_cast<int>(i));
      if (edge) continue;
      EXPECT_NEAR(bearing(seen[i].box) - bearing(seen[0].box), kTurn * static_cast<double>(i), 1e-6);
      moved += i > 0;
    }
  }
  EXPECT_GT(moved, 0);
  const auto once = shown("&false_rate=0.3&seed=5");
  ASSERT_EQ(once.size(), held.size()) << "the same boxes appear for the same seed";
  for (const auto& [rows, seen] : once) EXPECT_EQ(seen.size(), 1u);
}

TEST_F(WorldFrames, HiddenPeopleAndForeignPicturesGiveNoBoxes) {
  // By default a person mostly hidden behind a nearer one is not seen; min_seen=0 sees it.
  const std::string ring = (dir / "hidden-ring").string();
  world::TruthRingWriter writer(ring);
  cv::Mat picture(480, 640, CV_8UC3);
  cv::randu(picture, 0, 255);
  world::TruthFrame f;
  f.width = 640;
  f.height = 480;
  f.count = 2;
  f.boxes[0] = {100, 100, 50, 150, 1.0f, 0, 1, 0};
  f.boxes[1] = {120, 80, 40, 120, 0.1f, 1, 0, 0};
  f.thumb = world::thumbnail(picture);
  writer.publish(f);
  cv::Mat resized;
  cv::resize(picture, resized, {416, 416});
  cam::Bytes input;
  cam::bgr_to_nv12(resized, input);
  auto people = [&](const std::string& options) {
    auto m = bpu::load("truth:yolov3?ring=" + ring + options);
    return dynamic_cast<bpu::TruthPersonModel*>(m[0].get())->people(input);
  };
  ASSERT_EQ(people("").size(), 1u);
  EXPECT_NEAR(people("")[0].x1, 100 * 416.0 / 640, 1e-3);
  EXPECT_EQ(people("&min_seen=0.05").size(), 2u);
  auto strict = bpu::load(path("yolov3"));
  auto* model = dynamic_cast<bpu::TruthPersonModel*>(strict[0].get());
  cam::Bytes grey;
  cam::bgr_to_nv12(cv::Mat(416, 416, CV_8UC3, cv::Scalar(30, 200, 30)), grey);
  EXPECT_TRUE(model->people(grey).empty());
  EXPECT_THROW(model->people(cam::Bytes(10)), bpu::BpuError);
}

TEST(BpuTruth, MalformedPathsAreRefused) {
  for (const char* p : {"truth:yolov3", "truth:ssd?ring=/x", "truth:yolov3?ring=/x&miss=2", "truth:fcos?ring=/x&jitter=-1",
                        "truth:fcos?ring=/x&blur=1", "truth:fcos?ring=/x&seed", "truth:fcos?ring=/x&miss=a",
                        "truth:fcos?ring=/x&miss_run=0", "truth:fcos?ring=/x&false_hold=-1"})
    EXPECT_THROW(bpu::load(p), bpu::BpuError) << p;
  EXPECT_EQ(bpu::load("truth:fcos?ring=/nonexistent/ring&seed=3")[0]->input_shape().width, 512);
}

}  // namespace
