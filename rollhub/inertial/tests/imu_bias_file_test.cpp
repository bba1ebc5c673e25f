#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "rollhub/common.hpp"
#include "rollhub/imu_bias_file.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/deep_json.hpp"
#include "testkit/temp_dir.hpp"

using namespace rollhub;

namespace {
struct BiasFileTest : testing::Test {
  testkit::TempDir dir;
  std::string path = (dir / "imuBias.json").string();
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<testkit::CaptureSink> sink;
  void SetUp() override { std::tie(logger, sink) = testkit::capture_logger("bias"); }
};
}  // namespace

TEST_F(BiasFileTest, ANewFileHoldsTheMembersInOrderAndReadsBack) {
  EXPECT_FALSE(read_imu_bias_file(path, *logger).parsed);
  EXPECT_TRUE(sink->lines().empty());  // a missing file is not logged
  const double values[8] = {1.5, -0.25, 0.0, 1e-7, -2.0, 0.1, 123456.789, -0.0};
  for (size_t i = 0; i < 8; ++i) EXPECT_TRUE(modify_imu_bias_file(path, kImuBiasKeys[i], values[i], *logger));
  EXPECT_EQ(testkit::read_file(path),
            R"({"pitch":1.5,"roll":-0.25,"accX":0.0,"accY":1e-7,"accZ":-2.0,"gyroX":0.1,)"
            R"("gyroY":123456.789,"gyroZ":-0.0})");
  EXPECT_TRUE(sink->contains(spdlog::level::debug, "create imu bias json pitch:1.5"));
  EXPECT_TRUE(sink->contains(spdlog::level::debug, "insert imu bias roll:-0.25"));
  sink->clear();

  ImuBiasRead r = read_imu_bias_file(path, *logger);
  ASSERT_TRUE(r.complete());
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(*r.values[i], values[i]);
  EXPECT_EQ(sink->texts().at(0), "open imu bias json:" + path);
  EXPECT_TRUE(sink->contains(spdlog::level::info, "imu bias pitch :1.5"));
  EXPECT_TRUE(sink->contains(spdlog::level::info, "imu bias gyroY :123456.789"));
}

TEST_F(BiasFileTest, AnIntegerMemberIsMissingAndIsReplacedInItsPlace) {
  testkit::write_file(path, R"({"pitch":0,"note":"keep me","roll":2.0})");
  ImuBiasRead r = read_imu_bias_file(path, *logger);
  EXPECT_TRUE(r.parsed);
  EXPECT_FALSE(r.values[0]);
  EXPECT_EQ(r.values[1], 2.0);
  EXPECT_FALSE(r.complete());

  EXPECT_TRUE(modify_imu_bias_file(path, "pitch", 3.25, *logger));
  EXPECT_TRUE(modify_imu_bias_file(path, "roll", -1.0, *logger));
  EXPECT_TRUE(modify_imu_bias_file(path, "accX", 0.5, *logger));
  EXPECT_EQ(testkit::read_file(path), R"({"pitch":3.25,"note":"keep me","roll":-1.0,"accX":0.5})");
  EXPECT_TRUE(sink->contains("modify imu bias pitch:3.25"));
  EXPECT_TRUE(sink->contains("insert imu bias accX:0.5"));
  EXPECT_EQ(read_imu_bias_file(path, *logger).values[0], 3.25);  // read back at the next start
}

TEST_F(BiasFileTest, UnparsableFilesAreReset) {
  for (const std::string& text : {std::string("not json"), std::string("[1.0, 2.0]"), std::string(R"({"pitch":1.0} x)"),
                                   std::string(), testkit::deep_json(160000, R"("pitch": 1.0)")}) {
    testkit::write_file(path, text);
    ImuBiasRead r = read_imu_bias_file(path, *logger);
    EXPECT_FALSE(r.complete()) << text.substr(0, 40);
    sink->clear();
    EXPECT_TRUE(modify_imu_bias_file(path, "pitch", 4.0, *logger));
    EXPECT_TRUE(sink->contains("reset imu bias json pitch:4")) << text.substr(0, 40);
    EXPECT_EQ(testkit::read_file(path), R"({"pitch":4.0})");
  }
}

// A link at the path is neither read nor written through: its offsets would steer the cart,
// and what it reaches would land in the bias file. The file written is rollhub's own (0600),
// whatever the creation mask.
TEST_F(BiasFileTest, ALinkAtThePathIsRefusedAndReplacedNotFollowed) {
  const auto target = dir / "elsewhere.json";
  testkit::write_file(target, R"({"pitch":1.0})");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  EXPECT_FALSE(read_imu_bias_file(path, *logger).parsed);
  EXPECT_EQ(sink->matching("imu bias json " + path + " refused: a link, never followed (owner ").size(), 1u);
  const mode_t mask = ::umask(0);
  EXPECT_TRUE(modify_imu_bias_file(path, "roll", 2.0, *logger));
  ::umask(mask);
  EXPECT_EQ(testkit::read_file(target), R"({"pitch":1.0})");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(testkit::read_file(path), R"({"roll":2.0})");
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
  // No temporary file is left beside it.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++files;
  EXPECT_EQ(files, 2);
  // Its own file, which every user could write, is refused the same way.
  std::filesystem::permissions(path, std::filesystem::perms(0666));
  EXPECT_FALSE(read_imu_bias_file(path, *logger).parsed);
  EXPECT_EQ(sink->matching("imu bias json " + path + " refused: writable by every user (").size(), 1u);
}

// A folder at the path is told at each use, in one line naming it, and left as it is (it used
// to be passed over without a word).
TEST_F(BiasFileTest, AFolderAtThePathIsToldAndLeftAsItIs) {
  std::filesystem::create_directory(path);
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  EXPECT_FALSE(read_imu_bias_file(path, *logger).parsed);
  const std::string line = "imu bias json " + path + " refused: a folder, not a regular file (owner ";
  EXPECT_EQ(sink->texts().size(), 1u);
  EXPECT_EQ(sink->matching(line).size(), 1u);
  EXPECT_EQ(sink->matching(line)[0].level, spdlog::level::err);
  EXPECT_FALSE(modify_imu_bias_file(path, "pitch", 1.0, *logger));
  EXPECT_EQ(sink->matching(line).size(), 2u);
  EXPECT_TRUE(std::filesystem::is_directory(path));
}

// The names in a folder, so a leftover temporary file shows.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(BiasFileTest, AFailedRewriteReportsFalseAndKeepsTheFile) {
  const std::string in_missing_dir = (dir / "no" / "imuBias.json").string();
  EXPECT_FALSE(modify_imu_bias_file(in_missing_dir, "pitch", 1.0, *logger));

  // A write that the file-size limit cuts short (root passes every permission check, so a
  // limit is what makes the write itself fail): the old file stays whole and no temporary
  // file is left beside it.
  const std::string old_text = R"({"pitch":1.0,"roll":2.0})";
  testkit::write_file(path, old_text);
  auto rewrite_under_a_small_limit = [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit small{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::_exit(modify_imu_bias_file(path, "accX", 0.5, *logger) ? 1 : 0);
  };
  EXPECT_EXIT(rewrite_under_a_small_limit(), testing::ExitedWithCode(0), "");
  EXPECT_EQ(testkit::read_file(path), old_text);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"imuBias.json"});
}

// The shared rewrite itself, where the rename fails: the target is a folder.
TEST(AtomicRewrite, AFailedRenameLeavesNoTemporaryFile) {
  testkit::TempDir dir;
  const auto target = dir / "runTime.txt";
  std::filesystem::create_directory(target);
  testkit::write_file(target / "inside", "kept");
  EXPECT_FALSE(write_file_atomic(target.string(), "1"));
  EXPECT_EQ(testkit::read_file(target / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"runTime.txt"});
}
