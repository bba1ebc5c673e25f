#include "vision/person_calibration_branch.hpp"

#include "person_fixture.hpp"
#include "platform/bpu/fake.hpp"
#include "platform/bpu/hog.hpp"
#include "platform/pipe/pipe.hpp"
#include "testkit/wait.hpp"

#include <gtest/gtest.h>

using namespace vision;
using persontest::Person;
namespace bpu = platform::bpu;

namespace {

util::PixelMapPtr identity_map() { return std::make_shared<util::PixelMap>(std::vector<double>{1, 0}, 1e9, -1e9); }

std::string unique_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("person-branch.") + info->name();
}

// The person calibration branch with a real detector on a scripted model, the calibrator
// on files in a temporary folder and the reply going through a real FIFO.
struct Branch : Person {
  std::string model_name = unique_name();
  std::shared_ptr<bpu::ScriptedModel> model = std::make_shared<bpu::ScriptedModel>(bpu::InputShape{512, 512});
  std::shared_ptr<spdlog::logger> detector_logger;
  std::shared_ptr<testkit::CaptureSink> detector_sink;
  std::unique_ptr<Figurer> figurer;
  platform::Pipe reader;
  platform::Pipe writer;
  std::optional<std::string> request;
  std::int64_t null_count = 3;
  CaptureTime now = std::chrono::system_clock::now();
  CaptureTime previous;

  Branch()
      : Person(
            [this](json& d) {
              d["force_process_with_latest_image"] = {{"person_calibration", true}};
              d.update(json::parse(R"({
                "person": {"name": "person", "index": "m",
                  "m": {"model": "", "image_resolution": [512, 512], "model_resolution": [512, 512],
                        "postprocess_module": "fcos_postprocess", "score_threshold": 0.5,
                        "nms_iou_threshold": 0.6, "matchID": 0},
                  "chamfering_distance": false,
                  "iou": {"enable": false, "intersection_within_return": "min", "overlay_ratio": 0.9}},
                "distance_between_target_and_camera_parameters": {
                  "index": "c", "c": {"focal_length": 3.6, "target_height": 1700, "camera_height": 2.7},
                  "min_person_height_width_ratio": 1.0, "min_person_height_top_to_border_ratio": 0.0,
                  "min_person_height_bottom_to_border_ratio": 0.0},
                "min_person_width_ratio": 0.05, "max_person_width_ratio": 0.9,
                "min_person_height_ratio": 0.1, "max_person_height_ratio": 0.99,
                "min_person_height_width_ratio": 1.2
              })"));
              d["person"]["m"]["model"] = "fake:" + unique_name();
            },
            {512, 512}),
        reader(json{{"file", (dir / "reply").string()}}),
        writer(json{{"file", (dir / "reply").string()}}, nullptr, platform::Pipe::Role::output) {
    std::tie(detector_logger, detector_sink) = testkit::capture_logger("figurer");
    bpu::set_fake_loader(model_name, [m = model](const std::string&) { return bpu::ModelList{m}; });
    figurer = std::make_unique<Figurer>(conf, conf->get("person"), detector_logger, identity_map(), identity_map(),
                                        identity_map());
    EXPECT_TRUE(testkit::wait_until([&] { return figurer->load_finished(); }));
  }
  ~Branch() { bpu::clear_fake_loader(model_name); }

  // One pass on a frame in which the model sees these people (boxes in 512 x 512 pixels).
  PersonCalibrationBranchResult pass(const std::vector<bpu::PersonBox>& people) {
    model->push(bpu::encode_persons(bpu::Layout::fcos, people));
    cv::Mat frame(512, 512, CV_8UC3, cv::Scalar::all(90));
    PersonCalibrationBranchResult r;
    try {
      r = run_person_calibration_branch(*figurer, *caler, *conf, *logger, frame, {0, 0}, {512, 512}, request, now,
                                        previous, null_count, [this](const std::string& t) { return writer.write(t); });
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "; detector: " << fmt::format("{}", fmt::join(detector_sink->texts(), " | "));
    }
    previous = now;
    now = *now + std::chrono::milliseconds(100);
    for (const auto& l : detector_sink->lines())
      if (l.level == spdlog::level::err) ADD_FAILURE() << "detector: " << l.text;
    detector_sink->clear();
    return r;
  }
  std::string reply() { return reader.read(); }
};

}  // namespace

// A request, the reply, and the configuration holding the new table after the save.
TEST(PersonCalibrationBranch, RecordSaveAndTheReloadedTable) {
  Branch b;
  b.request = "300";
  auto r = b.pass({{100, 100, 200, 400, 0.9}});
  ASSERT_TRUE(r.processed && r.ok);
  ASSERT_TRUE(r.person);
  const int feet = r.person->endY;
  EXPECT_NEAR(feet, 400, 2);
  EXPECT_EQ(b.reply(), fmt::format("300:{}", feet));
  EXPECT_FALSE(b.request);
  EXPECT_EQ(b.null_count, 0);
  EXPECT_EQ(r.canvas.size(), cv::Size(512, 512));

  b.request = "0";
  r = b.pass({});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(b.reply(), "0:0");
  // The table is in the overlay; the running configuration takes it when read again, and a
  // reset before that still starts from the old tables.
  const std::string table = fmt::format("512:50,{}:300", feet);
  EXPECT_FALSE(b.conf->get("distance_pixels_mapping")->contains("0"));
  ASSERT_TRUE(b.conf->readAll());
  EXPECT_EQ(b.conf->get("distance_pixels_mapping")->at("0").at("value"), json(table));
  EXPECT_EQ(b.conf->get("distance_pixels_mapping")->at("index"), json("0"));
  EXPECT_EQ(b.conf->get("angle_pixels_map_horizontal")->at("pixel_shift"), json(0));
}

// With nobody in view the request waits, unanswered, and the next frame with a person
// carries it out.
TEST(PersonCalibrationBranch, NoPersonKeepsTheRequestPending) {
  Branch b;
  b.request = "250";
  auto r = b.pass({});
  EXPECT_TRUE(r.processed);
  EXPECT_FALSE(r.ok || r.person);
  EXPECT_EQ(b.reply(), "");
  EXPECT_EQ(b.request, std::optional<std::string>("250"));
  r = b.pass({{150, 50, 230, 350, 0.9}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(b.reply(), fmt::format("250:{}", r.person->endY));
}

TEST(PersonCalibrationBranch, TheLargestOfTwoPeopleIsMeasured) {
  Branch b;
  b.request = "-1";  // the shift of the measured person from the bearing-0 column (200)
  const auto r = b.pass({{20, 200, 80, 350, 0.95}, {300, 60, 420, 420, 0.8}});
  ASSERT_TRUE(r.ok && r.person);
  EXPECT_NEAR(r.person->startX, 300, 2);
  EXPECT_EQ(b.reply(), fmt::format("0:{}", r.person->centerX - 200));
  EXPECT_EQ(b.caler->angle_pixels_map_horizontal_pixel_shift, r.person->centerX - 200);
  EXPECT_EQ(b.overlay().at("angle_pixels_map_horizontal").at("pixel_shift"), json(r.person->centerX - 200));
  // The save that follows answers "0:0", as every save does, and stores that same shift.
  b.request = "0";
  EXPECT_TRUE(b.pass({}).ok);
  EXPECT_EQ(b.reply(), "0:0");
  EXPECT_EQ(b.overlay().at("angle_pixels_map_horizontal").at("pixel_shift"), json(r.person->centerX - 200));
  b.caler->reset();  // no reload: the configuration's shift comes back
  EXPECT_EQ(b.caler->angle_pixels_map_horizontal_pixel_shift, 0);
}

// A request that can never be carried out is answered once and dropped.
TEST(PersonCalibrationBranch, AnInvalidRequestIsAnsweredOnceAndCleared) {
  Branch b;
  b.request = "far";
  EXPECT_FALSE(b.pass({{100, 100, 200, 400, 0.9}}).ok);
  EXPECT_EQ(b.reply(), "-1:-1");
  EXPECT_FALSE(b.request);
  EXPECT_FALSE(b.pass({{100, 100, 200, 400, 0.9}}).ok);
  EXPECT_EQ(b.reply(), "");
  // A save that fails is answered the same way, not retried.
  std::filesystem::remove(b.overlay_file);
  b.request = "0";
  EXPECT_FALSE(b.pass({}).ok);
  EXPECT_EQ(b.reply(), "-1:-1");
  EXPECT_FALSE(b.request);
}

// The answer has nowhere to go: the pass fails (the main loop's guard logs it), and the
// request, already carried out, is cleared.
TEST(PersonCalibrationBranch, WithoutAReplyChannelThePassFails) {
  Branch b;
  b.request = "300";
  b.model->push(bpu::encode_persons(bpu::Layout::fcos, {{100, 100, 200, 400, 0.9}}));
  cv::Mat frame(512, 512, CV_8UC3, cv::Scalar::all(90));
  EXPECT_THROW(run_person_calibration_branch(*b.figurer, *b.caler, *b.conf, *b.logger, frame, {0, 0}, {512, 512},
                                             b.request, b.now, b.previous, b.null_count, ReplyWriter{}),
               std::runtime_error);
  EXPECT_FALSE(b.request);
  EXPECT_EQ(b.reply(), "");
}

TEST(PersonCalibrationBranch, ARepeatedFrameIsSkipped) {
  Branch b;
  b.request = "300";
  b.previous = b.now;
  const auto r = b.pass({{100, 100, 200, 400, 0.9}});
  EXPECT_FALSE(r.processed);
  EXPECT_EQ(b.null_count, 3);
  EXPECT_EQ(b.reply(), "");
  ASSERT_EQ(b.errors().size(), 1u);
  EXPECT_EQ(b.errors()[0].rfind("NOTLATEST: ", 0), 0u);
  EXPECT_EQ(b.model->forward_count(), 0u);
}
