/*
 * Checks the exact JSON text the overlay functions produce and what a rewrite leaves on disk. The
 * rewrite tests share one path: put a file into a temporary folder, call rewrite with the members
 * to set and a capturing logger, then compare the return value with the file and, in the failure
 * tests, with the logged lines. Two tests also list the folder, because a leftover temporary file
 * would not show in the overlay itself. The size-limit and umask tests change settings of the
 * whole process around the call.
 */
#include "vision/overlay.hpp"

#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

using namespace vision;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  // The iteration order of a directory is unspecified, so the names are sorted before they are
  // compared. Bare file names keep the temporary folder's own path out of the expected values.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(OverlayText, IndentFourMemberOrderEscapesAndNoFinalNewline) {
  // "z" stands before "y" so that sorted members would fail the comparison. The parser turns the
  // escape into one real character, which the output must escape again; 1.0 must not shrink to 1.
  json doc = json::parse(R"({"x": 5, "b": {"z": [], "y": {}}, "r": 0.5, "one": 1.0, "tiny": 1e-05, "t": "caf\u00e9"})");
  EXPECT_EQ(overlay::overlay_text(doc),
            "{\n"
            "    \"x\": 5,\n"
            "    \"b\": {\n"
            "        \"z\": [],\n"
            "        \"y\": {}\n"
            "    },\n"
            "    \"r\": 0.5,\n"
            "    \"one\": 1.0,\n"
            "    \"tiny\": 1e-05,\n"
            "    \"t\": \"caf\\u00e9\"\n"
            "}");
}

TEST(NumpyEncoder, ArraysAndScalarsBecomePlainJson) {
  // Four rows of two columns become four inner lists of two, row by row.
  cv::Mat corners = (cv::Mat_<std::int32_t>(4, 2) << 130, 40, 281, 41, 395, 290, 12, 288);
  EXPECT_EQ(overlay::NumpyEncoder::encode(corners), json::parse("[[130, 40], [281, 41], [395, 290], [12, 288]]"));
  EXPECT_EQ(overlay::NumpyEncoder::encode(std::uint8_t{200}), json(200));
  EXPECT_EQ(overlay::NumpyEncoder::encode(0.25f).dump(), "0.25");
  // 0.1f widened to double is about 0.10000000149, so its text is longer than "0.1". 0.25 is exact
  // in binary and prints short.
  EXPECT_EQ(overlay::NumpyEncoder::encode(0.1f).get<double>(), static_cast<double>(0.1f));
  EXPECT_NE(overlay::NumpyEncoder::encode(0.1f).dump(), "0.1");
  // A matrix of one row still gives a nested list, and 2.0 keeps its fraction.
  const cv::Mat reals = (cv::Mat_<float>(1, 2) << 0.5f, 2.0f);
  EXPECT_EQ(overlay::NumpyEncoder::encode(reals).dump(), "[[0.5,2.0]]");
}

// The worked save: one member before, the new table entry after it, nine lines.
TEST(OverlayRewrite, ReplacesOrAppendsMembersAndLogsTheText) {
  testkit::TempDir dir;
  const std::string path = (dir / "calib.json").string();
  testkit::write_file(path, R"({"x": 5})");
  auto [logger, sink] = testkit::capture_logger();
  ASSERT_TRUE(overlay::rewrite(path, {{"distance_pixels_mapping", overlay::table_entry("300:50,250:100")}}, *logger));
  const std::string want =
      "{\n"
      "    \"x\": 5,\n"
      "    \"distance_pixels_mapping\": {\n"
      "        \"index\": \"0\",\n"
      "        \"0\": {\n"
      "            \"value\": \"300:50,250:100\"\n"
      "        }\n"
      "    }\n"
      "}";
  EXPECT_EQ(testkit::read_file(path), want);
  EXPECT_EQ(sink->texts(), std::vector<std::string>{want});

  // A replaced member keeps its place and loses its other entries; neighbours stay.
  testkit::write_file(path, R"({"a": 1, "m": {"index": "2", "0": {"value": "1:1"}, "2": {"value": "2:2"}}, "z": [1, 2]})");
  // One call carries both cases: "m" exists and stays between "a" and "z", while "n" is new and
  // goes to the end.
  ASSERT_TRUE(overlay::rewrite(path, {{"m", overlay::table_entry("250:100")}, {"n", 0.5}}, *logger));
  const json got = json::parse(testkit::read_file(path));
  EXPECT_EQ(got.dump(), R"({"a":1,"m":{"index":"0","0":{"value":"250:100"}},"z":[1,2],"n":0.5})");
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"calib.json"});
}

TEST(OverlayRewrite, FailuresAreLoggedAndLeaveTheFileAsItWas) {
  testkit::TempDir dir;
  auto [logger, sink] = testkit::capture_logger();
  struct Case {
    std::string name;
    std::optional<std::string> content;  // nothing: no file
  };
  const Case cases[] = {
      {"missing", std::nullopt},
      {"comment", "{\"a\": 1 // note\n}"},
      {"trailing comma", R"({"a": 1,})"},
      {"not an object", "[1, 2]"},
  };
  for (const auto& c : cases) {
    // Without this the count of one line below would include the errors of earlier cases.
    sink->clear();
    // c refers into the array, so the pointer difference is the case's index: the first case uses
    // "o-0.json". With a path per case, no case finds a file left by another.
    const std::string path = (dir / ("o-" + std::to_string(&c - cases) + ".json")).string();
    if (c.content) testkit::write_file(path, *c.content);
    EXPECT_FALSE(overlay::rewrite(path, {{"k", 1}}, *logger)) << c.name;
    ASSERT_EQ(sink->lines().size(), 1u) << c.name;
    EXPECT_EQ(sink->lines()[0].level, spdlog::level::err) << c.name;
    if (c.content) {
      EXPECT_EQ(testkit::read_file(path), *c.content) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(path)) << c.name;
      EXPECT_TRUE(sink->contains(spdlog::level::err, "[Errno 2] No such file or directory: '" + path + "'"));
    }
  }
}

// A write that fails half-way (here: the file size limit) leaves the old overlay whole and
// no temporary file behind.
TEST(OverlayRewrite, AFailedWriteKeepsTheOldFileWhole) {
  testkit::TempDir dir;
  const std::string path = (dir / "calib.json").string();
  const std::string old = R"({"keep": "me"})";
  testkit::write_file(path, old);
  auto [logger, sink] = testkit::capture_logger();

  // The default action of SIGXFSZ ends the process. Once it is ignored, the write that passes the
  // limit fails with an error code that rewrite can report.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, since an ordinary process may raise it again up to the hard
  // one. 64 bytes hold the old 14-byte text but not the 4096 letters of the new member.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool ok = overlay::rewrite(path, {{"big", std::string(4096, 'x')}}, *logger);
  // The limit goes back before the checks, so that files written later in this process are not cut
  // off by it.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);

  EXPECT_FALSE(ok);
  EXPECT_EQ(testkit::read_file(path), old);
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"calib.json"});
  ASSERT_FALSE(sink->matching("File too large").empty());
  EXPECT_EQ(sink->matching("File too large")[0].level, spdlog::level::err);
}

// A link at the path, or an overlay every user can write, is neither read nor written: what a
// link reaches would be merged into the overlay written, and such a file is not the vision's.
TEST(OverlayRewrite, ALinkOrAFileAllCanWriteIsRefused) {
  testkit::TempDir dir;
  const auto target = dir / "elsewhere.json";
  testkit::write_file(target, R"({"secret": 1})");
  const auto link = dir / "calib.json";
  fs::create_symlink(target, link);
  auto [logger, sink] = testkit::capture_logger();
  EXPECT_FALSE(overlay::rewrite(link.string(), {{"k", 1}}, *logger));
  // Replacing the path by a new file would leave the target intact but turn the link into a
  // regular file, so both are checked.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(testkit::read_file(target), R"({"secret": 1})");
  EXPECT_EQ(sink->matching("'" + link.string() + "' is a link, never followed (owner ").size(), 1u);

  const auto open = dir / "open.json";
  testkit::write_file(open, "{}");
  // The mode is set explicitly because a umask would normally strip the write bit for others when
  // the file is created. The 0664 file of the next test lacks that bit and is accepted.
  fs::permissions(open, fs::perms(0666));
  EXPECT_FALSE(overlay::rewrite(open.string(), {{"k", 1}}, *logger));
  EXPECT_EQ(testkit::read_file(open), "{}");
  EXPECT_EQ(sink->matching("'" + open.string() + "' is writable by every user (").size(), 1u);
}

// The new file takes the old one's access rights, whatever the process's umask would give.
TEST(OverlayRewrite, TheOldFilesPermissionBitsAreKept) {
  testkit::TempDir dir;
  const auto path = dir / "vision.d.json";
  auto [logger, sink] = testkit::capture_logger();
  for (const auto mode : {fs::perms(0600), fs::perms(0664)}) {
    testkit::write_file(path, "{}");
    fs::permissions(path, mode);
    // umask returns the previous mask, which is kept to be put back. With a mask of 0 nothing is
    // stripped at creation, so a file made with the usual 0666 would match neither tested mode.
    const mode_t mask = ::umask(0);
    ASSERT_TRUE(overlay::rewrite(path.string(), {{"k", 1}}, *logger));
    ::umask(mask);
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, mode);
  }
}
