#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "world/pose_io.hpp"

namespace {

namespace fs = std::filesystem;

struct WorldPoseFile : ::testing::Test {
  fs::path dir;
  std::string path;
  void SetUp() override {
    char tmpl[] = "/tmp/world-pose-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = (dir / "pose").string();
  }
  void TearDown() override { fs::remove_all(dir); }
};

// Every field derives from k, so a sample mixing two writes shows.
world::PoseSample sample(std::uint64_t k) {
  double d = static_cast<double>(k);
  return {d * 0.01, d, -2 * d, 3 * d, 4 * d, -5 * d, k};
}

void expect_whole(const world::PoseSample& s) {
  double d = static_cast<double>(s.steps);
  ASSERT_EQ(s.t, d * 0.01);
  ASSERT_EQ(s.x, d);
  ASSERT_EQ(s.y, -2 * d);
  ASSERT_EQ(s.heading, 3 * d);
  ASSERT_EQ(s.v_left, 4 * d);
  ASSERT_EQ(s.v_right, -5 * d);
}

TEST_F(WorldPoseFile, ReaderSeesNothingUntilTheWriterWritesThenTheNewestSample) {
  world::PoseReader reader(path);
  EXPECT_FALSE(reader.read()) << "no file yet";
  {
    std::ofstream(path) << "not a pose record";
    EXPECT_FALSE(reader.read()) << "a short foreign file";
  }
  fs::resize_file(path, world::kPoseRecordBytes + 100);
  EXPECT_FALSE(reader.read()) << "a file without the record's magic";

  world::PoseWriter writer(path);
  EXPECT_EQ(fs::file_size(path), world::kPoseRecordBytes);
  EXPECT_FALSE(reader.read()) << "created, nothing written";
  writer.write(sample(7));
  writer.write(sample(8));
  auto s = reader.read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->steps, 8u);
  expect_whole(*s);
}

// The turn rate a gyroscope on the cart reads: the heading change between the samples seen,
// the short way round where the heading passes from +pi to -pi.
TEST_F(WorldPoseFile, TheTurnRateIsTheHeadingChangeBetweenTheSamplesSeen) {
  world::TurnRateReader rate(path);
  EXPECT_EQ(rate.radians_per_second(), 0) << "no file";
  world::PoseWriter writer(path);
  EXPECT_EQ(rate.radians_per_second(), 0) << "no sample";
  writer.write({5.0, 0, 0, 1.0, 0, 0, 1});
  EXPECT_EQ(rate.radians_per_second(), 0) << "one sample: no change yet";
  writer.write({5.2, 0, 0, 1.1, 0, 0, 41});
  EXPECT_NEAR(rate.radians_per_second(), 0.5, 1e-9);
  EXPECT_NEAR(rate.radians_per_second(), 0.5, 1e-9) << "the same sample: the same rate";
  writer.write({5.3, 0, 0, 3.1, 0, 0, 61});
  EXPECT_NEAR(rate.radians_per_second(), 2.0 / 0.1, 1e-9);
  writer.write({5.4, 0, 0, -3.1, 0, 0, 81});  // 0.083 rad on to the left, past +pi
  EXPECT_NEAR(rate.radians_per_second(), (2 * M_PI - 6.2) / 0.1, 1e-9);
  // A sample the reader did not see: the change to the newest, 0.9 rad to the right in 0.3 s.
  writer.write({5.5, 0, 0, -3.0, 0, 0, 101});
  writer.write({5.7, 0, 0, 2 * M_PI - 4.0, 0, 0, 141});
  EXPECT_NEAR(rate.radians_per_second(), -0.9 / 0.3, 1e-9);
  // A writer started anew: its first sample is no turn.
  world::PoseWriter again(path);
  again.write({9.0, 0, 0, 2.0, 0, 0, 1});
  EXPECT_EQ(rate.radians_per_second(), 0);
  again.write({9.1, 0, 0, 1.9, 0, 0, 21});
  EXPECT_NEAR(rate.radians_per_second(), -1.0, 1e-9);
}

TEST_F(WorldPoseFile, ANewWriterResetsTheRecordAndTheReaderFollowsAReplacedFile) {
  world::PoseReader reader(path);
  {
    world::PoseWriter first(path);
    first.write(sample(5));
    ASSERT_TRUE(reader.read());
  }
  world::PoseWriter second(path);
  EXPECT_FALSE(reader.read()) << "the previous run's pose is not the new run's";
  second.write(sample(1));
  EXPECT_EQ(reader.read()->steps, 1u);

  // Removed and created again: another inode, which the reader must map anew.
  fs::remove(path);
  EXPECT_FALSE(reader.read());
  world::PoseWriter third(path);
  third.write(sample(42));
  ASSERT_TRUE(reader.read());
  EXPECT_EQ(reader.read()->steps, 42u);
  // Replaced between two reads: the reader still maps the old file, and must notice.
  fs::remove(path);
  world::PoseWriter fourth(path);
  fourth.write(sample(7));
  ASSERT_TRUE(reader.read());
  EXPECT_EQ(reader.read()->steps, 7u);
}

TEST_F(WorldPoseFile, ConcurrentReadersNeverSeeATornSample) {
  // The writer keeps writing, as fast as it can, until both readers have taken this many
  // whole samples mid-stream.
  constexpr std::uint64_t kReads = 20000;
  // A read that finds the writer inside an update too often gives up and returns nothing:
  // under load that happens now and then, and is no torn sample. A reader only waits for its
  // next whole sample; none for this long means the writer stopped inside an update.
  constexpr auto kNoProgress = std::chrono::seconds(60);
  world::PoseWriter writer(path);
  writer.write(sample(1));

  // One reader in this process (a thread), one in a child process.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    world::PoseReader r(path);
    std::uint64_t last = 0;
    auto progress = std::chrono::steady_clock::now();
    for (std::uint64_t n = 0; n < kReads;) {
      auto s = r.read();
      if (!s) {
        if (std::chrono::steady_clock::now() - progress > kNoProgress) ::_exit(2);
        continue;
      }
      double d = static_cast<double>(s->steps);
      if (s->x != d || s->y != -2 * d || s->heading != 3 * d || s->v_left != 4 * d ||
          s->v_right != -5 * d || s->t != d * 0.01 || s->steps < last)
        ::_exit(1);
      last = s->steps;
      progress = std::chrono::steady_clock::now();
      ++n;
    }
    ::_exit(0);
  }

  std::atomic<bool> thread_done{false};
  std::uint64_t none = 0;  // reads that returned nothing, for the record
  std::thread reader([&] {
    world::PoseReader r(path);
    std::uint64_t seen = 0;
    auto progress = std::chrono::steady_clock::now();
    for (std::uint64_t n = 0; n < kReads && !::testing::Test::HasFailure();) {
      auto s = r.read();
      if (!s) {
        ++none;
        if (std::chrono::steady_clock::now() - progress > kNoProgress) {
          ADD_FAILURE() << "no whole sample for " << kNoProgress.count() << " s";
          break;
        }
        continue;
      }
      expect_whole(*s);
      EXPECT_GE(s->steps, seen);
      seen = s->steps;
      progress = std::chrono::steady_clock::now();
      ++n;
    }
    thread_done = true;
  });
  int status = 0;
  pid_t ended = 0;
  std::uint64_t k = 2;
  while (!thread_done.load() || ended == 0) {
    writer.write(sample(k++));
    if (ended == 0) ended = ::waitpid(child, &status, WNOHANG);
    if (ended < 0) break;
  }
  reader.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child process saw a torn sample (status 1) or none for a long time (2): status " << status;
  std::cout << "reads that found the writer inside an update and returned nothing: " << none << "\n";
}

}  // namespace
