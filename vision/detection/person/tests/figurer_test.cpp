/*
 * Exercises person detection from configuration and background model load through to finished
 * records, mostly with scripted models so that boxes and failures are known in advance. A loader
 * is registered under a name built from the running test, a JSON document points at that name, and
 * the harness builds a Figurer that loads on its own. Tests wait for the load to finish before
 * calling process() or _build_mark(), since a frame given earlier returns empty. The fault word is
 * shared by the whole process, so tests mask out the bits they care about and raise or clear them
 * before relying on them.
 */
#include "vision/figurer.hpp"

#include "platform/bpu/fake.hpp"
#include "platform/bpu/hog.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/wait.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <condition_variable>
#include <filesystem>
#include <latch>
#include <limits>

using namespace vision;
namespace bpu = platform::bpu;

namespace {

using Marks = std::vector<std::shared_ptr<FigureMark>>;

// Mask 4 + 8 = 12. Comparing with the whole mask, and not just with nonzero, demands that a failed
// load raises both bits.
constexpr std::uint32_t kLoadBits = (1u << 2) | (1u << 3);
constexpr std::uint32_t kInferenceBit = 1u << 5;

// Reads through a new Faulter at each call. A bit raised through one temporary is seen through the
// next, so the word also carries over from one test to another.
std::uint32_t word() { return Faulter().value(); }

// A single coefficient is a polynomial of degree zero, so the map answers v at whatever position
// it is asked.
util::PixelMapPtr constant_map(double v) {
  return std::make_shared<util::PixelMap>(std::vector<double>{v}, 1e9, -1e9);
}
// Coefficients run from the highest power down: {1, 0} is 1 * x + 0. The map returns the position
// it was asked, which lets a test read that position from the record.
util::PixelMapPtr identity_map() { return std::make_shared<util::PixelMap>(std::vector<double>{1, 0}, 1e9, -1e9); }

// A configuration with one detector section "person" whose model entry "m" names `model`.
json base_document(const std::string& model) {
  // The model name is spliced into JSON text for the patch, so it must not hold quotes or
  // backslashes. The replace operation needs the path to exist already, hence the empty "model" in
  // the base text.
  return json::parse(R"({
    "person": {
      "name": "person-1", "index": "m",
      "m": {"model": "", "image_resolution": [512, 512], "model_resolution": [512, 512],
            "postprocess_module": "fcos_postprocess", "score_threshold": 0.5, "nms_iou_threshold": 0.6,
            "matchID": 0},
      "chamfering_distance": false,
      "iou": {"enable": true, "intersection_within_return": "min", "overlay_ratio": 0.9}
    },
    "distance_between_target_and_camera_parameters": {
      "index": "c", "c": {"focal_length": 3.6, "target_height": 1700, "camera_height": 2.7},
      "min_person_height_width_ratio": 1.0,
      "min_person_height_top_to_border_ratio": 0.05, "min_person_height_bottom_to_border_ratio": 0.05
    },
    "distance_pixels_mapping": {"extra_distance": 0},
    "min_person_width_ratio": 0.07, "max_person_width_ratio": 0.9,
    "min_person_height_ratio": 0.1, "max_person_height_ratio": 0.99,
    "min_person_height_width_ratio": 1.5
  })")
      .patch(json::parse(R"([{"op": "replace", "path": "/person/m/model", "value": ")" + model + R"("}])"));
}

// Works only while a test is running, SetUp included; outside one, current_test_info() is null.
// Suite plus test name keeps the loaders of different tests apart.
std::string unique_name() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}

// Members are destroyed in reverse order, so figurer goes first, while the logger, sink and
// configuration are still there. Keep it last.
struct Detector {
  std::shared_ptr<Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<testkit::CaptureSink> sink;
  std::unique_ptr<Figurer> figurer;

  // Anything the Figurer constructor throws leaves through here, which the construction-failure
  // test relies on. Loading problems do not: they show up later in the log and the fault word.
  explicit Detector(json doc, util::PixelMapPtr distance = identity_map(), util::PixelMapPtr horz = identity_map(),
                    util::PixelMapPtr vert = identity_map(), const std::string& section = "person") {
    conf = Conf::from_json(std::move(doc));
    std::tie(logger, sink) = testkit::capture_logger("figurer");
    figurer = std::make_unique<Figurer>(conf, conf->get(section), logger, distance, horz, vert);
  }
  // True means that the load has ended, not that it worked. After a failed load this still returns
  // true while model() is null.
  bool finish() { return testkit::wait_until([&] { return figurer->load_finished(); }); }
  std::vector<std::string> texts() const { return sink->texts(); }
};

// A scripted model of the FCOS layout registered for this test.
std::shared_ptr<bpu::ScriptedModel> register_model(const std::string& name) {
  auto model = std::make_shared<bpu::ScriptedModel>(bpu::InputShape{512, 512});
  // The lambda holds the model by shared_ptr, so the loader keeps it alive and each load under
  // this name gets the same object. Registering a name again replaces its loader, which lets a
  // test swap the fixture's model before building a detector.
  bpu::set_fake_loader(name, [model](const std::string&) { return bpu::ModelList{model}; });
  return model;
}

// The encoding must agree with "postprocess_module" in the document; the base document selects the
// FCOS one. Each box is left, top, right, bottom, score, in pixels of the model input.
std::vector<bpu::Tensor> people(std::vector<bpu::PersonBox> boxes) {
  return bpu::encode_persons(bpu::Layout::fcos, boxes);
}

// The pixels are noise because the scripted output decides what is found. The size matters: it has
// to equal image_resolution or the frame is not searched.
cv::Mat frame512() {
  cv::Mat img(512, 512, CV_8UC3);
  cv::randu(img, 0, 255);
  return img;
}

}  // namespace

// ---- set-up and loading ------------------------------------------------------------------------

TEST(FigurerLoad, ConstructionReturnsAtOnceAndFramesWaitForTheModel) {
  const std::string name = unique_name();
  auto model = std::make_shared<bpu::ScriptedModel>(bpu::InputShape{512, 512});
  // Holds the loader back until count_down(), so the checks in between see a detector without a
  // model. If construction waited for the load, the test would hang at the Detector line.
  std::latch release(1);
  // Captures locals by reference, which works because the latch is released and the load awaited
  // before the test leaves its scope.
  bpu::set_fake_loader(name, [&](const std::string&) {
    release.wait();
    return bpu::ModelList{model};
  });
  Detector d(base_document("fake:" + name));
  EXPECT_EQ(d.figurer->name, "person-1");
  EXPECT_EQ(d.figurer->FOCAL_LENGTH, json(3.6));
  EXPECT_EQ(d.figurer->distance_target_camera_index, json("c"));
  EXPECT_EQ(d.figurer->model(), nullptr);
  // Raised beforehand so that leaving the bit alone can be told from clearing it. A frame that
  // completes would clear it.
  Faulter().update_error_code(ERROR_BITPOS::INFERENCE, true);
  const auto early = d.figurer->process(frame512(), {0, 0}, {512, 512});
  EXPECT_FALSE(early.ret_result);
  EXPECT_TRUE(early.ret_bboxs.empty());
  EXPECT_FALSE(early.ret_frame || early.ret_frame_original);
  EXPECT_EQ(early.ret_timeexecuted, 0.0);
  EXPECT_EQ(word() & kInferenceBit, kInferenceBit);  // untouched
  release.count_down();
  ASSERT_TRUE(d.finish());
  EXPECT_EQ(d.figurer->model(), model);
  // No image: the same early return, even with a model.
  EXPECT_FALSE(d.figurer->process(std::nullopt, {0, 0}, {512, 512}).ret_result);
  EXPECT_EQ(model->forward_count(), 0u);
  bpu::clear_fake_loader(name);
}

TEST(FigurerLoad, LimitsAreTruncatedAndPublishedWithTheModel) {
  const std::string name = unique_name();
  register_model(name);
  json doc = base_document("fake:" + name);
  // Unequal sides show which one each limit uses: widths scale with 640 (0.9 * 640 = 576) and
  // heights with 480 (0.1 * 480 = 48).
  doc["person"]["m"]["image_resolution"] = {640, 480};
  Detector d(doc);
  ASSERT_TRUE(d.finish());
  const auto l = d.figurer->loaded();
  ASSERT_TRUE(l && l->model);
  EXPECT_EQ(l->MIN_PERSON_WIDTH_X, 44);  // 44.8, not rounded
  EXPECT_EQ(l->MAX_PERSON_WIDTH_X, 576);
  EXPECT_EQ(l->MIN_PERSON_HEIGHT_Y, 48);
  EXPECT_EQ(l->MAX_PERSON_HEIGHT_Y, 475);  // 475.2
  EXPECT_EQ(l->MIN_PERSON_HEIGHT_WIDTH_RATION, json(1.5));
  // The second line holds a measured time, so it is compared with itself. What this checks is the
  // first line and that exactly two lines were logged; the fixed start of the second is checked
  // next.
  EXPECT_EQ(d.texts(), (std::vector<std::string>{"--------------- Figurer:_load_model ---------------",
                                                 d.texts().at(1)}));
  EXPECT_EQ(d.texts().at(1).rfind("Model(fake:" + name + ") loading time: ", 0), 0u);
  bpu::clear_fake_loader(name);
}

// These gaps are reported by a throw from the constructor, unlike a bad model entry or a missing
// ratio, which fail the load. The document is rebuilt for each case so that only one key is
// missing at a time.
TEST(FigurerLoad, ConstructionFailsOnAnIncompleteSectionOrPinholeTable) {
  json doc = base_document("fake:x");
  doc["person"].erase("name");
  EXPECT_ANY_THROW(Detector{doc});
  doc = base_document("fake:x");
  doc.erase("distance_between_target_and_camera_parameters");
  EXPECT_ANY_THROW(Detector{doc});
  doc = base_document("fake:x");
  doc["distance_between_target_and_camera_parameters"]["c"].erase("camera_height");
  EXPECT_ANY_THROW(Detector{doc});
}

// The fault word across load outcomes: each detector's own load decides its share of the
// two bits, and a success never clears another detector's failure.
TEST(FigurerLoad, FaultWordFollowsEachDetectorsOwnLoad) {
  const std::string name = unique_name();
  register_model(name);
  const std::string good = "fake:" + name;

  {  // A success clears bits left from before.
    // Raised directly and not by a failing detector, so no detector has a failure standing and the
    // first success may clear both bits.
    Faulter().update_error_code(ERROR_BITPOS::X3BPU, true);
    Faulter().update_error_code(ERROR_BITPOS::X3BPULOADNETWORK, true);
    Detector ok(base_document(good));
    ASSERT_TRUE(ok.finish());
    EXPECT_EQ(word() & kLoadBits, 0u);
  }

  struct Outcome {
    const char* what;
    // Applied to a document that would otherwise load, so the edit is the sole cause of the
    // failure.
    std::function<void(json&)> edit;
    std::string error;   // the error line, or empty when only its presence is checked
    // False just for the index that names no entry. The missing ratio still logs its time, and
    // model() stays null even though its loader returned a model: a load publishes everything or
    // nothing.
    bool timing_log;
  };
  const Outcome failures[] = {
      {"missing file", [](json& d) { d["person"]["m"]["model"] = "/nonexistent/person.bin"; },
       "model file not found: /nonexistent/person.bin", true},
      {"empty load", [&](json& d) { d["person"]["m"]["model"] = "fake:" + name + ".empty"; },
       "no model loaded from fake:" + name + ".empty", true},
      {"index names no entry", [](json& d) { d["person"]["index"] = "nothing"; }, "", false},
      {"missing ratio", [](json& d) { d.erase("max_person_height_ratio"); },
       "'max_person_height_ratio' is missing from the configuration", true},
  };
  // This loader returns normally but with an empty list, which has to count as a failure just as a
  // missing file does.
  bpu::set_fake_loader(name + ".empty", [](const std::string&) { return bpu::ModelList{}; });
  for (const auto& f : failures) {
    json doc = base_document(good);
    f.edit(doc);
    Detector bad(doc);
    ASSERT_TRUE(bad.finish()) << f.what;
    EXPECT_EQ(bad.figurer->model(), nullptr) << f.what;
    EXPECT_EQ(word() & kLoadBits, kLoadBits) << f.what;
    const auto errors = bad.sink->lines();
    const auto err = std::find_if(errors.begin(), errors.end(),
                                  [](const testkit::LogLine& l) { return l.level == spdlog::level::err; });
    // Must stop the test here, because the checks below dereference err.
    ASSERT_NE(err, errors.end()) << f.what;
    if (!f.error.empty()) {
      EXPECT_EQ(err->text, f.error) << f.what;
    }
    EXPECT_EQ(bad.sink->matching("loading time").size(), f.timing_log ? 1u : 0u) << f.what;

    // Another detector's success, later, leaves this detector's failure standing...
    Detector other(base_document(good));
    ASSERT_TRUE(other.finish());
    EXPECT_EQ(word() & kLoadBits, kLoadBits) << f.what;
    // ...until the failed detector is replaced by one whose model really loads.
    bad.figurer.reset();
    Detector again(base_document(good));
    ASSERT_TRUE(again.finish());
    EXPECT_EQ(word() & kLoadBits, 0u) << f.what;
  }
  bpu::clear_fake_loader(name);
  bpu::clear_fake_loader(name + ".empty");
}

// ---- per-frame numerics --------------------------------------------------------------------

class FigurerMark : public ::testing::Test {
 protected:
  // Registers a default 512 x 512 model. Tests that need to script outputs register again under
  // name_ and keep the returned handle.
  void SetUp() override {
    name_ = unique_name();
    register_model(name_);
  }
  void TearDown() override { bpu::clear_fake_loader(name_); }
  std::unique_ptr<Detector> make(json doc, util::PixelMapPtr distance = identity_map(),
                                 util::PixelMapPtr horz = identity_map(), util::PixelMapPtr vert = identity_map()) {
    auto d = std::make_unique<Detector>(std::move(doc), distance, horz, vert);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(d->finish());
    return d;
  }
  json doc() { return base_document("fake:" + name_); }
  std::string name_;
};

// Corners and the percentage lose their fractions, so 110.9 becomes 110. A person from 50.2 to
// 50.9 has both edges at 50 and width 0. It throws on the height-to-width ratio and is not quietly
// dropped by the minimum width of 35, so the record is built before the limits are applied.
TEST_F(FigurerMark, TruncatesCornersAndConfidence) {
  auto d = make(doc());
  const auto l = d->figurer->loaded();
  auto p = d->figurer->_build_mark({10.7, 20.2, 110.9, 260.8, 0.87, 0}, *l, {0, 0}, {512, 512});
  ASSERT_TRUE(p);
  EXPECT_EQ(std::tie(p->startX, p->startY, p->endX, p->endY), std::make_tuple(10, 20, 110, 260));
  EXPECT_EQ(std::tie(p->w, p->h, p->area, p->confidence), std::make_tuple(100, 240, std::int64_t{24000}, 87));
  EXPECT_EQ(p->r, 2.4);
  EXPECT_EQ(p->resolution, (FigureMark::Pair{512, 512}));
  // 0.29 * 100 is 28.999999999999996 in double arithmetic, so truncation gives 28 where rounding
  // would give 29.
  EXPECT_EQ(d->figurer->_build_mark({10.7, 20.2, 110.9, 260.8, 0.29, 0}, *l, {0, 0}, {512, 512})->confidence, 28);
  // Another class never becomes a record, even one whose width is zero.
  EXPECT_EQ(d->figurer->_build_mark({10, 20, 110, 260, 0.9, 1}, *l, {0, 0}, {512, 512}), nullptr);
  EXPECT_EQ(d->figurer->_build_mark({50.2, 20, 50.9, 260, 0.9, 1}, *l, {0, 0}, {512, 512}), nullptr);
  // A person of width zero, or a score that is no number, fails instead of giving infinities.
  EXPECT_THROW(d->figurer->_build_mark({50.2, 20, 50.9, 260, 0.9, 0}, *l, {0, 0}, {512, 512}), ZeroDivisionError);
  // Converting NaN to int is undefined in C++, so the score must be checked before the confidence
  // is computed.
  EXPECT_THROW(d->figurer->_build_mark({10, 20, 110, 260, std::nan(""), 0}, *l, {0, 0}, {512, 512}), ValueError);
}

TEST_F(FigurerMark, LimitsAreInclusive) {
  json dd = doc();
  // Lowered from 1.5 so that the width limit can be reached alone. At width 460 a ratio of 1.5
  // would need height 690, above the maximum of 506.
  dd["min_person_height_width_ratio"] = 0.5;
  auto d = make(dd);  // 512 x 512: width 35..460, height 51..506, ratio >= 0.5
  const auto l = d->figurer->loaded();
  struct Case {
    Row det;
    bool kept;
  };
  // The limits are truncated before comparing: 0.07 * 512 = 35.84 becomes 35, so width 35 is kept
  // and 34 is not. At the ratio limit, 100 / 200 = 0.5 is kept and 100 / 201 = 0.498 is dropped.
  const Case cases[] = {
      {{0, 0, 35, 100, 0.9, 0}, true},   {{0, 0, 34, 100, 0.9, 0}, false}, {{0, 0, 460, 300, 0.9, 0}, true},
      {{0, 0, 461, 300, 0.9, 0}, false}, {{0, 0, 40, 51, 0.9, 0}, true},   {{0, 0, 40, 50, 0.9, 0}, false},
      {{0, 0, 300, 506, 0.9, 0}, true},  {{0, 0, 300, 507, 0.9, 0}, false}, {{0, 0, 200, 100, 0.9, 0}, true},
      {{0, 0, 201, 100, 0.9, 0}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d->figurer->_build_mark(c.det, *l, {0, 0}, {512, 512}) != nullptr, c.kept)
        << c.det[0] << "," << c.det[1] << "," << c.det[2] << "," << c.det[3];
}

TEST_F(FigurerMark, PixelMapsAreAskedAtFullFramePositions) {
  json dd = doc();
  dd["distance_pixels_mapping"]["extra_distance"] = 7;
  auto d = make(dd);
  // The box is given in the searched image, whose top left corner lies at (64, 30) in the 800 x
  // 600 outer frame. Unequal offsets would expose swapped axes.
  auto p = d->figurer->_build_mark({200, 100, 260, 300, 0.9, 0}, *d->figurer->loaded(), {64, 30}, {800, 600});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->distance0, 330 + 7);  // bottom edge 300 + 30, plus the extra distance
  EXPECT_EQ(p->angle0, 230);         // centre row 200 + 30
  EXPECT_EQ(p->angle, 294);          // centre column 230 + 64
  EXPECT_EQ(p->outer_lefttop_delta, (FigureMark::Pair{64, 30}));
  EXPECT_EQ(p->outer_resolution, (FigureMark::Pair{800, 600}));
}

TEST_F(FigurerMark, LateralOffsetAndChamferedDistance) {
  struct Case {
    double angle;
    bool chamfer;
    int angle_distance, distance;
  };
  // At distance 1000 and 30 degrees the sideways offset is 1000 * tan(30) = 577.35 and the slant
  // distance 1154.7, both truncated. At 45 and 60 degrees the exact answers are 1000 and 2000, but
  // the computed values fall just short, giving 999 and 1999. Negative offsets truncate toward
  // zero.
  const Case cases[] = {
      {30, false, 577, 1000}, {-30, false, -577, 1000}, {45, false, 999, 1000}, {0, false, 0, 1000},
      {30, true, 577, 1154},  {60, true, 1732, 1999},   {-60, true, -1732, 1999},
  };
  for (const auto& c : cases) {
    json dd = doc();
    // The switch goes by truthiness: a non-empty string turns it on and 0 turns it off. The
    // "enable" flag of the iou section is stricter and accepts only true.
    dd["person"]["chamfering_distance"] = c.chamfer ? json("yes") : json(0);
    auto d = make(dd, constant_map(1000), constant_map(c.angle), identity_map());
    auto p = d->figurer->_build_mark({200, 100, 260, 300, 0.9, 0}, *d->figurer->loaded(), {0, 0}, {512, 512});
    ASSERT_TRUE(p);
    EXPECT_EQ(p->angle, static_cast<int>(c.angle)) << c.angle;
    EXPECT_EQ(p->angle_distance, c.angle_distance) << c.angle;
    EXPECT_EQ(p->distance, c.distance) << c.angle << " " << c.chamfer;
    // The straight distance is kept beside the chamfered one, which goes into `distance` alone.
    EXPECT_EQ(p->distance0, 1000);
  }
}

TEST_F(FigurerMark, PinholeDistanceOnlyForBoxesClearOfTheBorders) {
  json dd = doc();
  dd["person"]["m"]["image_resolution"] = {640, 480};
  auto d = make(dd);
  const auto l = d->figurer->loaded();
  // Dereferences the result at once, so each box passed in must satisfy the size limits. These are
  // 100 x 240, ratio 2.4.
  auto distance2 = [&](Row det) { return d->figurer->_build_mark(det, *l, {0, 0}, {640, 480})->distance2; };
  // The margins are 0.05 * 480 = 24 rows, so a box must lie within rows 24 to 456, both included.
  // Otherwise distance2 stays 0. Here 2937600 / 648 = 4533.3 is truncated.
  EXPECT_EQ(distance2({100, 24, 200, 264, 0.9, 0}), 4533);  // 3.6 * 1700 * 480 / (240 * 2.7)
  EXPECT_EQ(distance2({100, 23, 200, 263, 0.9, 0}), 0);     // touches the top margin
  EXPECT_EQ(distance2({100, 216, 200, 456, 0.9, 0}), 4533);
  EXPECT_EQ(distance2({100, 217, 200, 457, 0.9, 0}), 0);    // touches the bottom margin
  // A zero height passes construction, where a missing one would throw, and shows up only when a
  // box reaches the division.
  dd["distance_between_target_and_camera_parameters"]["c"]["camera_height"] = 0;
  auto zero = make(dd);
  EXPECT_THROW(zero->figurer->_build_mark({100, 24, 200, 264, 0.9, 0}, *zero->figurer->loaded(), {0, 0}, {640, 480}),
               ZeroDivisionError);
}

// ---- frames through the scripted model ---------------------------------------------------------------

TEST_F(FigurerMark, FrameRunsThroughNv12InferenceAndDecoding) {
  auto model = std::make_shared<bpu::ScriptedModel>(bpu::InputShape{416, 416});
  bpu::set_fake_loader(name_, [model](const std::string&) { return bpu::ModelList{model}; });
  json dd = doc();
  dd["person"]["m"]["image_resolution"] = {640, 480};
  dd["person"]["m"]["model_resolution"] = {416, 416};
  dd["person"]["m"]["postprocess_module"] = "yolov3_postprocess";
  auto d = make(dd);
  // One person at (160.5, 60.5)-(246.5, 299.5) of the frame, in pixels of the 416 input.
  model->push(bpu::encode_persons(bpu::Layout::yolov3,
                                  {{160.5 * 0.65, 60.5 * 416 / 480, 246.5 * 0.65, 299.5 * 416 / 480, 0.905}}));
  cv::Mat image(480, 640, CV_8UC3);
  cv::randu(image, 0, 255);
  // A plain cv::Mat copy would share the pixels and change along with them. The clone is what lets
  // the later comparison notice a write into the caller's image.
  const cv::Mat before = image.clone();
  const auto res = d->figurer->process(image, {0, 0}, {640, 480});
  ASSERT_TRUE(res.ret_result);
  ASSERT_EQ(res.ret_bboxs.size(), 1u);
  const auto& p = *res.ret_bboxs[0];
  // The model works in 416 x 416, so x was scaled by 416 / 640 = 0.65 and y by 416 / 480, and
  // decoding scales them back. Edges ending in .5 keep rounding error in that round trip from
  // crossing a whole number.
  EXPECT_EQ(std::tie(p.startX, p.startY, p.endX, p.endY), std::make_tuple(160, 60, 246, 299));
  EXPECT_EQ(p.confidence, 90);
  EXPECT_EQ(cv::norm(image, before, cv::NORM_INF), 0);
  ASSERT_TRUE(res.ret_frame && res.ret_frame_original);
  EXPECT_EQ(cv::norm(*res.ret_frame, image, cv::NORM_INF), 0);
  // Equal pixels in a different buffer: the result owns a copy, so later changes to the input do
  // not reach it.
  EXPECT_NE(res.ret_frame->data, image.data);
  EXPECT_GT(res.ret_timeexecuted, 0.0);
  cv::Mat resized;
  cv::resize(image, resized, cv::Size(416, 416), 0, 0, cv::INTER_LINEAR);
  // Exact byte equality ties the detector to this order of work: a linear resize to the model
  // size, then conversion to NV12.
  EXPECT_EQ(model->inputs().at(0), bgr2nv12_opencv(resized));
  EXPECT_TRUE(d->sink->contains(spdlog::level::debug, p.to_string()));
  EXPECT_TRUE(d->sink->contains(spdlog::level::info, "bboxs: 1"));
}

TEST_F(FigurerMark, InferenceBitFollowsEachFrameOutcome) {
  auto model = register_model(name_);
  auto d = make(doc());
  // A frame of another size is not searched, and completes with no records.
  auto res = d->figurer->process(cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(9)), {0, 0}, {640, 480});
  // A frame that was skipped for its size counts as completed. The caller sees success with no
  // records, and the model is never run.
  EXPECT_TRUE(res.ret_result);
  EXPECT_TRUE(res.ret_bboxs.empty());
  EXPECT_EQ(model->forward_count(), 0u);
  EXPECT_TRUE(d->sink->contains(spdlog::level::debug, "bboxs: 0"));
  EXPECT_TRUE(d->sink->contains(spdlog::level::info, "bboxs: 0"));

  // Scripts the next forward call to fail. The detector must turn that into an empty result, an
  // error line and the inference bit.
  model->push_failure("accelerator fell over");
  res = d->figurer->process(frame512(), {0, 0}, {512, 512});
  EXPECT_FALSE(res.ret_result);
  EXPECT_TRUE(res.ret_bboxs.empty());
  EXPECT_FALSE(res.ret_frame || res.ret_frame_original);
  // A frame that fails in inference still reports its time, unlike one turned away before loading,
  // which reports 0.0.
  EXPECT_GT(res.ret_timeexecuted, 0.0);
  EXPECT_EQ(word() & kInferenceBit, kInferenceBit);
  EXPECT_TRUE(d->sink->contains(spdlog::level::err, "accelerator fell over"));

  // An output without people is still a success, and that alone clears the bit the failed frame
  // raised.
  model->push(people({}));
  res = d->figurer->process(frame512(), {0, 0}, {512, 512});
  EXPECT_TRUE(res.ret_result);
  EXPECT_EQ(word() & kInferenceBit, 0u);
}

TEST_F(FigurerMark, UnknownDecodingFailsTheFrame) {
  json dd = doc();
  // Module names are matched by case. The wrong spelling is charged to the frame, through the
  // inference bit, and does not stop construction.
  dd["person"]["m"]["postprocess_module"] = "FCOS_postprocess";
  auto d = make(dd);
  const auto res = d->figurer->process(frame512(), {0, 0}, {512, 512});
  EXPECT_FALSE(res.ret_result);
  EXPECT_EQ(word() & kInferenceBit, kInferenceBit);
  EXPECT_TRUE(d->sink->contains(spdlog::level::err, "postprocess_module \"FCOS_postprocess\" names no decoding"));
}

// ---- containment suppression ------------------------------------------------------------------------

TEST_F(FigurerMark, ContainmentKeepsOneRecordOfANestedPair) {
  struct Case {
    std::string within;
    json enable;
    std::vector<int> want_starts;  // startX of the records returned, in order
  };
  // "min" keeps the smaller box of the pair and "max" the larger. "Max" acts like "min", so the
  // match is by case. The number 1 is not JSON true, so suppression stays off and both records
  // return.
  const Case cases[] = {{"min", true, {10}}, {"max", true, {0}}, {"Max", true, {10}}, {"max", 1, {0, 10}}};
  for (const auto& c : cases) {
    json dd = doc();
    dd["person"]["iou"]["intersection_within_return"] = c.within;
    dd["person"]["iou"]["enable"] = c.enable;
    auto model = register_model(name_);
    auto d = make(dd);
    // The second box lies wholly inside the first, so it is fully covered, above the overlay ratio
    // of 0.9. Its IoU is only 3600 / 20000 = 0.18, below the NMS threshold of 0.6, so both reach
    // the containment step.
    model->push(people({{0, 0, 100, 200, 0.9}, {10, 10, 50, 100, 0.8}}));
    const auto res = d->figurer->process(frame512(), {0, 0}, {512, 512});
    ASSERT_TRUE(res.ret_result) << c.within;
    std::vector<int> starts;
    for (const auto& p : res.ret_bboxs) starts.push_back(p->startX);
    std::sort(starts.begin(), starts.end());  // the decoder's row order is not fixed
    EXPECT_EQ(starts, c.want_starts) << c.within << " " << c.enable;
    if (c.enable == json(true) && c.within == "min") {
      const auto texts = d->texts();
      const auto at = std::find(texts.begin(), texts.end(), "(0, 1): True");
      // Guards the two reads that follow, which expect their lines directly after this one.
      ASSERT_NE(at, texts.end());
      EXPECT_EQ(*(at + 1), "-0");
      EXPECT_EQ(*(at + 2), "-1");
    }
  }
}

TEST_F(FigurerMark, ThreeNestedBoxesYieldOneRecordEach) {
  for (const std::string within : {"min", "max"}) {
    json dd = doc();
    dd["person"]["iou"]["intersection_within_return"] = within;
    auto model = register_model(name_);
    // Constant maps give all four records the same distance and angle, so only the boxes can
    // decide which survive.
    auto d = make(dd, constant_map(1000), constant_map(5));
    // A holds B, B holds C; plus D, apart from them all.
    model->push(people({{0, 0, 200, 400, 0.9}, {20, 20, 150, 350, 0.8}, {60, 100, 120, 320, 0.7},
                        {300, 50, 400, 300, 0.6}}));
    // B is both inside A and around C, so it takes part in two pairs. The chain must still shrink
    // to one record: C, starting at 60, for "min", or A, starting at 0, for "max". D starts at 300
    // and survives either way.
    const auto res = d->figurer->process(frame512(), {0, 0}, {512, 512});
    ASSERT_TRUE(res.ret_result);
    std::vector<int> starts;
    for (const auto& p : res.ret_bboxs) starts.push_back(p->startX);
    std::sort(starts.begin(), starts.end());
    EXPECT_EQ(starts, (std::vector<int>{within == "min" ? 60 : 0, 300})) << within;
    // No record comes out twice.
    std::set<FigureMark*> unique;
    // Compares addresses and not values, so the same record returned twice is caught.
    for (const auto& p : res.ret_bboxs) unique.insert(p.get());
    EXPECT_EQ(unique.size(), res.ret_bboxs.size());
  }
}

TEST_F(FigurerMark, MissingIouSectionFailsOnlyWhenTwoRecordsMeetIt) {
  json dd = doc();
  dd["person"].erase("iou");
  auto model = register_model(name_);
  auto d = make(dd);
  // With a single record there is no pair to compare, so the missing section is never looked up
  // and the frame succeeds.
  model->push(people({{0, 0, 100, 200, 0.9}}));
  EXPECT_TRUE(d->figurer->process(frame512(), {0, 0}, {512, 512}).ret_result);
  // The boxes do not even touch, yet having two is enough to need the section. The whole frame
  // fails and neither record is returned.
  model->push(people({{0, 0, 100, 200, 0.9}, {300, 0, 400, 200, 0.9}}));
  const auto res = d->figurer->process(frame512(), {0, 0}, {512, 512});
  EXPECT_FALSE(res.ret_result);
  EXPECT_TRUE(res.ret_bboxs.empty());
  EXPECT_EQ(word() & kInferenceBit, kInferenceBit);
}

// ---- end to end: video frames through the built-in CPU model -------------------------------------------

TEST(FigurerEndToEnd, VideoFramesBecomePersonRecordsWithDistanceAndBearing) {
  const char* video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  if (!std::filesystem::exists(video)) GTEST_SKIP() << "opencv-doc sample video not installed";
  json doc = base_document("builtin:hog-person-yolov3");
  doc["person"]["m"]["image_resolution"] = {640, 480};
  doc["person"]["m"]["model_resolution"] = {416, 416};
  doc["person"]["m"]["postprocess_module"] = "yolov3_postprocess";
  doc["person"]["m"]["score_threshold"] = 0.55;
  doc["min_person_height_width_ratio"] = 1.2;
  // Calibration tables as the set-up fits them: distance by the bottom row, bearing by column.
  const auto distance = util::get_polynomials("480:800,400:1500,320:3000,240:6000", 2);
  // The table is a straight line: 30 degrees over 320 columns is 0.09375 degrees per column, with
  // zero at column 320.
  const auto horz = util::get_polynomials("0:-30,160:-15,320:0,480:15,640:30", 1);
  const auto vert = util::get_polynomials("0:20,240:0,480:-20", 1);
  ASSERT_TRUE(distance && horz && vert);
  Detector d(doc, distance, horz, vert);
  ASSERT_TRUE(d.finish());
  ASSERT_TRUE(d.figurer->model());

  cv::VideoCapture cap(video);
  int frames_with_people = 0;
  cv::Mat frame, image;
  for (int i = 0; i < 12 && cap.read(frame); ++i) {
    // Must match image_resolution, or each frame would complete without being searched and the
    // count of frames with people would stay at zero.
    cv::resize(frame, image, cv::Size(640, 480));
    const auto res = d.figurer->process(image, {0, 0}, {640, 480});
    ASSERT_TRUE(res.ret_result);
    frames_with_people += !res.ret_bboxs.empty();
    for (const auto& p : res.ret_bboxs) {
      // Follows from the ratio limit of 1.2 set above: a kept box is at least 1.2 times as high as
      // it is wide.
      EXPECT_GT(p->h, p->w);
      // The bounds are the end values of the distance table, so distances must not run outside the
      // calibrated range.
      EXPECT_GE(p->distance0, 800);
      EXPECT_LE(p->distance0, 6000);
      EXPECT_GE(p->angle, -30);
      EXPECT_LE(p->angle, 30);
      EXPECT_EQ(p->angle < 0, p->centerX < 320 - 15) << p->to_string();
    }
  }
  // Half of the twelve frames is enough, as a real detector may miss people in some of them.
  EXPECT_GE(frames_with_people, 6);
  // Bits left by earlier tests do not disturb this: the successful load clears its two and each
  // completed frame clears the inference bit.
  EXPECT_EQ(word() & (kInferenceBit | kLoadBits), 0u);
}
