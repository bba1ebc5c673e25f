#include "vision/tape_calibration_branch.hpp"

#include "platform/camera/tape_scene.hpp"
#include "platform/pipe/pipe.hpp"
#include "tape_fixture.hpp"
#include "vision/enums.hpp"

#include <gtest/gtest.h>

using namespace vision;
using tapetest::Tape;

namespace {

constexpr std::int64_t kProjection = static_cast<std::int64_t>(MODE::TAPECALIBRATION_PROJECTION);
constexpr std::int64_t kVertical = static_cast<std::int64_t>(MODE::TAPECALIBRATION_DISTANCE_VERTICAL);
constexpr std::int64_t kHorizontal = static_cast<std::int64_t>(MODE::TAPECALIBRATION_DISTANCE_HORIZONTAL);

// The branch with its reply going through a real FIFO to a reader.
struct Branch : Tape {
  platform::Pipe reader;
  platform::Pipe writer;
  std::optional<std::string> request;
  std::int64_t null_count = 5;
  CaptureTime now = std::chrono::system_clock::now();
  CaptureTime previous;

  template <class Edit>
  explicit Branch(Edit edit)
      : Tape([&](json& d) {
          d["force_process_with_latest_image"] = {{"tape_calibration", true}};
          edit(d);
        }),
        reader(json{{"file", (dir / "reply").string()}}),
        writer(json{{"file", (dir / "reply").string()}}, nullptr, platform::Pipe::Role::output) {}
  Branch() : Branch([](json&) {}) {}

  TapeCalibrationBranchResult pass(std::int64_t mode, const cv::Mat& frame, bool with_writer = true) {
    const ReplyWriter write = [this](const std::string& text) { return writer.write(text); };
    auto r = run_tape_calibration_branch(*caler, *conf, *logger, frame, mode, request, now, previous, null_count,
                                         with_writer ? write : ReplyWriter{});
    previous = now;
    now = *now + std::chrono::milliseconds(100);
    return r;
  }
  std::string reply() { return reader.read(); }
};

cv::Mat gray() { return cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(120)); }

}  // namespace

// A request, its reply, and the new table in the configuration once it is read again.
TEST(TapeCalibrationBranch, ARequestIsAnsweredAndTheTableTakesEffectOnReload) {
  Branch b;
  b.request = "120:3000\n";
  const auto r = b.pass(kVertical, gray());
  EXPECT_TRUE(r.processed && r.ok);
  EXPECT_EQ(b.reply(), "1");
  EXPECT_FALSE(b.request);
  EXPECT_EQ(b.null_count, 0);
  EXPECT_EQ(r.image.size(), cv::Size(640, 480));
  // The overlay holds the new table; the running configuration only after a reload, so a
  // reset before it brings the old table back.
  const std::string want = "0:3480,120:3000,240:2388";
  EXPECT_EQ(b.overlay().at("camera_projection_distance_pixels_mapping").at("0").at("value"), json(want));
  EXPECT_FALSE(b.conf->get("camera_projection_distance_pixels_mapping")->contains("0"));
  b.caler->reset();
  EXPECT_EQ(b.caler->distancesV[1], 2934);
  b.request = "120:3000";
  EXPECT_TRUE(b.pass(kVertical, gray()).ok);
  EXPECT_EQ(b.reply(), "1");
  ASSERT_TRUE(b.conf->readAll());
  EXPECT_EQ(b.conf->get("camera_projection_distance_pixels_mapping")->at("0").at("value"), json(want));
  b.caler->reset();
  EXPECT_EQ(b.caler->distancesV[1], 3000);

  // Every later new frame saves again and answers.
  EXPECT_TRUE(b.pass(kVertical, gray()).ok);
  EXPECT_EQ(b.reply(), "1");
}

TEST(TapeCalibrationBranch, AFloorPositionGoesOverAsText) {
  Branch b([](json& d) {
    json table = json::array();
    for (int i = 0; i < 2; ++i) table.push_back(json::array({json::array({0, 0}), json::array({1, 1})}));
    d["camera_projection_surface_location_pixels_mapping"] = {{"enable", true},
                                                             {"horizontal_axis_pixels", {100, 300}},
                                                             {"vertical_axis_pixels", {100, 300}},
                                                             {"index", "g"},
                                                             {"g", {{"value", table}}}};
  });
  b.request = "3:35,40";
  EXPECT_TRUE(b.pass(kHorizontal, gray()).ok);
  EXPECT_EQ(b.reply(), "1");
  EXPECT_EQ(b.overlay().at("camera_projection_surface_location_pixels_mapping").at("0").at("value")[1][1],
            json::parse("[35, 40]"));
}

// A pixel or an integer value that does not read fails the pass before the calibrator runs:
// no reply, and the request stays for the next new frame.
TEST(TapeCalibrationBranch, RequestsThatDoNotReadFailThePassAndStayPending) {
  for (const std::string text : {"abc:12", "120:", "120:3x", " :5"}) {
    Branch b;
    b.request = text;
    EXPECT_THROW(b.pass(kVertical, gray()), ValueError) << text;
    EXPECT_EQ(b.reply(), "") << text;
    EXPECT_EQ(b.request, std::optional<std::string>(text)) << text;
    EXPECT_EQ(b.null_count, 0) << text;
    EXPECT_FALSE(std::filesystem::exists(b.dir / "original.png")) << text;
    EXPECT_EQ(b.overlay(), json::object()) << text;
  }
}

// A signed pixel reads, and a value holding "," goes to the calibrator unchanged: the
// vertical table has no such row and takes no text, so each step saves the table as it stands.
TEST(TapeCalibrationBranch, SignedPixelsAndPositionTextsReachTheCalibrator) {
  for (const std::string text : {"-5:10", "120:1,x", "+120: 35 \n"}) {
    Branch b;
    b.request = text;
    EXPECT_TRUE(b.pass(kVertical, gray()).ok) << text;
    EXPECT_EQ(b.reply(), "1") << text;
    EXPECT_FALSE(b.request) << text;
    EXPECT_EQ(b.caler->distancesV[1], text[0] == '+' ? 35 : 2934) << text;
  }
}

TEST(TapeCalibrationBranch, RequestsWithoutExactlyOneColonCarryNoValues) {
  Branch b;
  b.request = "120:1:2";
  EXPECT_TRUE(b.pass(kVertical, gray()).ok);  // the table is saved as it stands
  EXPECT_EQ(b.reply(), "1");
  EXPECT_EQ(b.caler->distancesV[1], 2934);
}

TEST(TapeCalibrationBranch, TheProjectionModeNeverReadsTheRequest) {
  Branch b;
  b.request = "-5:x";
  const auto miss = b.pass(kProjection, gray());
  EXPECT_TRUE(miss.processed);
  EXPECT_FALSE(miss.ok);
  EXPECT_EQ(b.reply(), "0");
  EXPECT_EQ(b.request, std::optional<std::string>("-5:x"));
  EXPECT_TRUE(b.errors().empty());
  // The tape in view: stored, answered, and the pending text is cleared.
  EXPECT_TRUE(b.pass(kProjection, platform::camera::tape_scene_frame(0, 640, 480)).ok);
  EXPECT_EQ(b.reply(), "1");
  EXPECT_FALSE(b.request);
  EXPECT_TRUE(b.overlay().at("camera_projection_rect_points").contains("0"));
}

TEST(TapeCalibrationBranch, ARepeatedFrameAndAMissingChannel) {
  Branch b;
  b.request = "120:3000";
  b.previous = b.now;  // same capture time as the pass before
  const auto r = b.pass(kVertical, gray());
  EXPECT_FALSE(r.processed);
  EXPECT_EQ(b.null_count, 5);
  EXPECT_EQ(b.reply(), "");
  ASSERT_EQ(b.errors().size(), 1u);
  EXPECT_EQ(b.errors()[0].rfind("NOTLATEST: ", 0), 0u);
  EXPECT_EQ(b.caler->distancesV[1], 2934);

  // Without a reply channel the step runs but the request stays.
  EXPECT_TRUE(b.pass(kVertical, gray(), /*with_writer=*/false).ok);
  EXPECT_EQ(b.request, std::optional<std::string>("120:3000"));
  EXPECT_EQ(b.caler->distancesV[1], 3000);
}

TEST(NewFrameRule, OnlyTheBooleansCount) {
  const auto t0 = std::chrono::system_clock::now();
  const CaptureTime a = t0, b = t0 + std::chrono::seconds(1);
  auto conf = Conf::from_json(
      json::parse(R"({"force_process_with_latest_image": {"f": false, "t": true, "one": 1, "s": "true"}})"));
  EXPECT_TRUE(counts_as_new_frame(*conf, "f", a, a));
  EXPECT_FALSE(counts_as_new_frame(*conf, "t", a, a));
  EXPECT_TRUE(counts_as_new_frame(*conf, "t", b, a));
  EXPECT_FALSE(counts_as_new_frame(*conf, "one", b, a));
  EXPECT_FALSE(counts_as_new_frame(*conf, "s", b, a));
  EXPECT_ANY_THROW(counts_as_new_frame(*conf, "missing", b, a));
}

// The opening of a branch's pass: a new frame sets the stale-frame count to 0; a repeated one
// runs the branch's stale step before its "NOTLATEST" line. Shortened, a run of identical
// lines is logged once and once more with its count when a new frame ends it; plain, every
// pass logs its own line.
TEST(NewFrameRule, TheOpeningLogsOrShortensTheRunOfRepeatedFrames) {
  const auto t0 = std::chrono::system_clock::now();
  const CaptureTime a = t0, b = t0 + std::chrono::seconds(1);
  auto conf = Conf::from_json(json::parse(R"({"force_process_with_latest_image": {"k": true}})"));
  auto [logger, sink] = testkit::capture_logger("opening");
  for (const bool shortened : {true, false}) {
    sink->clear();
    NotLatestRun run;
    std::int64_t count = 7;
    std::vector<std::string> order;
    auto stale = [&] { order.push_back("stale"); };
    for (int i = 0; i < 3; ++i) {
      EXPECT_FALSE(open_branch_pass(*conf, "k", a, a, *logger, count, shortened ? &run : nullptr, stale));
      order.push_back(sink->lines().back().text);
    }
    EXPECT_EQ(count, 7);
    EXPECT_EQ(order.front(), "stale");
    EXPECT_EQ(order[1].rfind("NOTLATEST: ", 0), 0u);
    EXPECT_EQ(sink->matching("NOTLATEST: ").size(), shortened ? 1u : 3u);
    EXPECT_TRUE(open_branch_pass(*conf, "k", b, a, *logger, count, shortened ? &run : nullptr, stale));
    EXPECT_EQ(count, 0);
    const auto lines = sink->matching("NOTLATEST: ");
    ASSERT_EQ(lines.size(), shortened ? 2u : 3u);
    if (shortened) {
      EXPECT_EQ(lines.back().text, lines.front().text + " (3 times in a row)");
    }
  }
}
