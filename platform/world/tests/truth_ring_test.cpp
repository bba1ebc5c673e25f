/*
 * Exercises the ring file from both ends: a writer publishes frames, and a reader on the same path
 * lists them newest first or finds one by its thumbnail. The first test fills frames with
 * numbered() and rechecks them with whole(), so those two must derive the fields from the frame
 * number in the same way. The second publishes thumbnails of rendered scenes and looks each up
 * through a resized copy of its picture.
 */
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <thread>

#include "testkit/temp_dir.hpp"
#include "world/render.hpp"
#include "world/truth_ring.hpp"

namespace {

// A frame whose every value derives from its number, so a torn copy shows.
world::TruthFrame numbered(std::uint64_t n) {
  world::TruthFrame f;
  f.frame = n;
  f.t = static_cast<double>(n) * 0.1;
  f.width = 640;
  f.height = 480;
  // The count cycles through 0 to 4, yet every box slot is filled, so whole() can check slots
  // beyond the count too.
  f.count = static_cast<int>(n % 5);
  for (int i = 0; i < world::kTruthMaxBoxes; ++i)
    f.boxes[static_cast<std::size_t>(i)] = {static_cast<float>(n), static_cast<float>(i), 10, 20, 1, i, i == 0, 0};
  // The cast wraps at 256: frame 300 fills the thumbnail with 44, and whole() wraps alike.
  f.thumb.fill(static_cast<std::uint8_t>(n));
  return f;
}

bool whole(const world::TruthFrame& f) {
  if (f.t != static_cast<double>(f.frame) * 0.1 || f.count != static_cast<int>(f.frame % 5)) return false;
  for (const auto& b : f.boxes)
    if (b.x != static_cast<float>(f.frame)) return false;
  for (auto v : f.thumb)
    if (v != static_cast<std::uint8_t>(f.frame)) return false;
  return true;
}

TEST(WorldTruthRing, KeepsTheNewestFramesWholeWhileTheWriterGoesOn) {
  testkit::TempDir dir("world-ring");
  const std::string path = (dir / "ring").string();
  // Built before the file exists; this same reader must later notice the writer's file, and its
  // emptying at the end.
  world::TruthRingReader reader(path);
  EXPECT_TRUE(reader.entries().empty()) << "no file yet";
  world::TruthRingWriter writer(path);
  EXPECT_TRUE(reader.entries().empty()) << "nothing published";
  for (std::uint64_t n = 0; n < 40; ++n) writer.publish(numbered(n));
  auto e = reader.entries();
  ASSERT_EQ(e.size(), static_cast<std::size_t>(world::kTruthRingSize));
  EXPECT_EQ(e.front().frame, 39u);
  EXPECT_EQ(e.back().frame, 40u - world::kTruthRingSize);
  for (const auto& f : e) EXPECT_TRUE(whole(f)) << f.frame;

  // A reader in another thread while the writer keeps publishing: never a torn frame.
  std::atomic<bool> stop{false};
  // Counts frames compared, not passes, and ends the publishing loop below once the thread has
  // checked 20000.
  std::atomic<long> checked{0};
  std::thread t([&] {
    world::TruthRingReader r(path);
    while (!stop.load()) {
      for (const auto& f : r.entries()) {
        EXPECT_TRUE(whole(f)) << f.frame;
        ++checked;
      }
    }
  });
  for (std::uint64_t n = 40; checked.load() < 20000; ++n) writer.publish(numbered(n));
  stop = true;
  t.join();

  // A new writer (the camera opened again) empties the ring.
  world::TruthRingWriter again(path);
  EXPECT_TRUE(reader.entries().empty());
}

TEST(WorldTruthRing, ThePictureFindsItsOwnFrameAfterResizingAndNothingWhenForeign) {
  testkit::TempDir dir("world-ring");
  const std::string path = (dir / "ring").string();
  world::TruthRingWriter writer(path);
  world::TruthRingReader reader(path);
  // Frames of the world with the cart turning a little each time: alike, not equal.
  const world::Renderer renderer(world::load_scenario(std::string(CART_SOURCE_DIR) + "/platform/world/scenarios/crossing.json"));
  std::vector<cv::Mat> pictures;
  for (int n = 0; n < world::kTruthRingSize; ++n) {
    // Declared inside the loop because copying a cv::Mat shares its pixels; one reused image would
    // leave every stored picture showing the last render.
    cv::Mat img;
    renderer.render({0.05 * n, 0, 0.02 * n}, 12 + 0.1 * n, 640, 480, img);
    world::TruthFrame f;
    f.frame = static_cast<std::uint64_t>(n);
    f.thumb = world::thumbnail(img);
    writer.publish(f);
    pictures.push_back(img);
  }
  for (int n = 0; n < world::kTruthRingSize; ++n) {
    cv::Mat model_input;
    // Squeezing 640x480 into a square changes the proportions, and the lookup must still tell
    // neighbouring frames apart.
    cv::resize(pictures[static_cast<std::size_t>(n)], model_input, {416, 416}, 0, 0, cv::INTER_LINEAR);
    auto f = reader.nearest(world::thumbnail(model_input));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frame, static_cast<std::uint64_t>(n));
  }
  cv::Mat foreign(416, 416, CV_8UC3, cv::Scalar(20, 200, 20));
  EXPECT_FALSE(reader.nearest(world::thumbnail(foreign)));
}

}  // namespace
