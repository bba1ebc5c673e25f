// The main loop pass by pass: a scripted camera, real detectors over scripted models, a
// scripted tracker where a pass needs given tracker results, real output FIFOs and a manual
// clock that the per-pass pause advances.

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sched.h>

#include <deque>

#include "fakes.hpp"
#include "platform/bpu/fake.hpp"
#include "platform/bpu/hog.hpp"
#include "platform/pipe/pipe.hpp"
#include "protocol/fifo_messages.hpp"
#include "testkit/wait.hpp"
#include "testkit/xvfb.hpp"
#include "../../../display/tests/x_tools.hpp"

using fakes::ControllerTest;
using fakes::json;
using vision::Controller;
using vision::MODE;
namespace bpu = platform::bpu;
using namespace std::chrono_literals;

namespace {

using Marks = std::vector<std::shared_ptr<vision::FigureMark>>;

// A camera whose frames a test queues; read() takes the next one or repeats the last.
struct ScriptedCamera : vision::parts::Camera {
  explicit ScriptedCamera(std::shared_ptr<fakes::Recorder> rec, int id) : rec(std::move(rec)), id(id) {}
  void start() override { rec->note(fmt::format("vs{}.start", id)); }
  void stop() override { rec->note(fmt::format("vs{}.stop", id)); }
  vision::parts::CameraFrame read() override {
    if (!frames.empty()) {
      last = frames.front();
      frames.pop_front();
    }
    return last;
  }
  double get_fps() const override { return 20; }
  double get_camera_fps() const override { return camera_fps; }
  void move_sliding_window(int x, int y) override { moves.emplace_back(x, y); }
  bool waits_for_frames() const override { return waits; }
  bool wait_for_frame(const std::optional<std::chrono::system_clock::time_point>& seen, double seconds) override {
    waited.emplace_back(seen, seconds);
    return false;
  }

  std::shared_ptr<fakes::Recorder> rec;
  int id;
  std::deque<vision::parts::CameraFrame> frames;
  vision::parts::CameraFrame last;
  double camera_fps = 15;
  std::vector<std::pair<int, int>> moves;
  bool waits = false;  // a stream that can end the pass's pause at its next frame
  std::vector<std::pair<std::optional<std::chrono::system_clock::time_point>, double>> waited;
};

// The hand-gesture front end as the standby branch and the feed see it.
struct ScriptedFinger : fakes::Gesture {
  using fakes::Gesture::Gesture;
  bool is_ready() const override { return ready; }
  void put_photo(const cv::Mat& photo) override { rec->note(fmt::format("finger.photo {}x{}", photo.cols, photo.rows)); }
  void update_person_position(int x1, int y1, int x2, int y2) override {
    rec->note(fmt::format("finger.person {} {} {} {}", x1, y1, x2, y2));
  }
  bool ready = true;
};

// A command runner with a given text that counts its readings.
struct TextRunner : vision::parts::Runner {
  explicit TextRunner(std::string text) : text(std::move(text)) {}
  void start() override {}
  void stop() override {}
  std::string get_result() override {
    ++reads;
    return text;
  }
  std::string text;
  int reads = 0;
};

// The display front end keeping every image it was handed, by window.
struct Screens : vision::parts::Display {
  void start() override {}
  void stop() override {}
  void name_slide(const std::string&, std::optional<int>) override {}
  void setmousecallback_slide(const std::string&, MouseCallback) override {}
  void put_slide(const std::string& title, const cv::Mat& image, std::optional<std::pair<int, int>>) override {
    shown.emplace_back(title, image.clone());
  }
  std::vector<std::pair<std::string, cv::Mat>> shown;
};

// The real display front end, keeping a copy of every picture it was handed.
struct TeeScreens : vision::parts::Display {
  explicit TeeScreens(std::shared_ptr<vision::parts::Display> real) : real(std::move(real)) {}
  void start() override { real->start(); }
  void stop() override { real->stop(); }
  bool worker_down() const override { return real->worker_down(); }
  void name_slide(const std::string& title, std::optional<int> flags) override { real->name_slide(title, flags); }
  void setmousecallback_slide(const std::string& title, MouseCallback cb) override {
    real->setmousecallback_slide(title, std::move(cb));
  }
  void put_slide(const std::string& title, const cv::Mat& image, std::optional<std::pair<int, int>> at) override {
    shown.emplace_back(title, image.clone());
    real->put_slide(title, image, at);
  }
  std::shared_ptr<vision::parts::Display> real;
  std::vector<std::pair<std::string, cv::Mat>> shown;
};

// Pixel maps with exact integer results: bearing = column - 212, distance = row + 50.
vision::util::PixelMapPtr linear(double offset) {
  return std::make_shared<vision::util::PixelMap>(std::vector<double>{1, offset}, 1e9, -1e9);
}

// A person box in the 640x480 window, as the YOLOv3 model's 416x416 input sees it.
bpu::PersonBox box(double x1, double y1, double x2, double y2) {
  return {x1 * 0.65, y1 * 416 / 480, x2 * 0.65, y2 * 416 / 480, 0.905};
}

// Intersection over union of two person boxes.
double box_overlap(const vision::FigureMark& a, const vision::FigureMark& b) {
  const double w = std::min(a.endX, b.endX) - std::max(a.startX, b.startX);
  const double h = std::min(a.endY, b.endY) - std::max(a.startY, b.startY);
  if (w <= 0 || h <= 0) return 0;
  const double area_a = double(a.endX - a.startX) * (a.endY - a.startY);
  const double area_b = double(b.endX - b.startX) * (b.endY - b.startY);
  return w * h / (area_a + area_b - w * h);
}

class MainLoopTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    // The fault word is the process's: start every test with no bit set.
    for (int bit = 0; bit < vision::Faulter::kEnd; ++bit) vision::Faulter().update_error_code(bit, false);
    name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto* model : {&model1, &model2}) {
      *model = std::make_shared<bpu::ScriptedModel>(bpu::InputShape{416, 416});
      (*model)->set_standing(bpu::encode_persons(bpu::Layout::yolov3, {}));
      *model == model1 ? bpu::set_fake_loader(name + "1", [m = *model](const std::string&) { return bpu::ModelList{m}; })
                       : bpu::set_fake_loader(name + "2", [m = *model](const std::string&) { return bpu::ModelList{m}; });
    }
    doc = fakes::sample_document(dir.path(), false);
    doc["camera"]["sim"]["resize_resolution"] = {640, 480};
    doc["camera"]["sim"]["reset"] = {{"enable", true},
                                     {"freezing_FPS_timeout", 5},
                                     {"freezing_duration_timeout", 3},
                                     {"stop_waiting_duration", 0},
                                     {"grace_period", 5}};
    doc["camera"]["id_list"] = {{"2.0", 0}};
    doc["settings"] = {{"board_version", "2.0"}, {"version_detail", "test"}};
    doc["force_process_with_latest_image"] = {{"dim_wink", true},  {"finger", true}, {"standby", true},
                                              {"person", true},    {"person_calibration", true},
                                              {"tape", true},      {"tape_calibration", true}};
    doc["figurer_with_constrains"] = {
        {"person2_insteadof_person1",
         {{"enable", false}, {"allowable_if_previous_person_null", false}, {"min_miss_count_of_previous_person", 3}}},
        {"finger_hand_modechange_within_person_in_standby",
         {{"enable", true}, {"max_person_distance", 350}, {"min_person_angle", -12}, {"max_person_angle", 12}}}};
    doc["person_distance_null_value"] = 65535;
    doc["camera_image_retrieval_null_value"] = 65534;
    doc["max_seconds_since_person_detection_reset"] = 2.0;
    doc["max_seconds_since_vision_error_update"] = 1;
    // The main loop's tracking keys beside the tracker's own (kept from the sample document).
    doc["tracking"].update(json{{"enable", true},
                       {"target_missing_max_number_to_using_sort_prediction", 3},
                       {"force_to_max_area_target_if_first_trigger",
                        {{"min_target_distance", 0}, {"max_target_distance", 400}, {"min_target_angle", -20},
                         {"max_target_angle", 20}, {"min_target_confidence", 50}, {"duration", 0}}},
                       {"force_to_max_area_target_if_lost",
                        {{"min_target_distance", 0}, {"max_target_distance", 400}, {"min_target_angle", -20},
                         {"max_target_angle", 20}, {"duration", 0}}}});
    doc["distance_pixels_mapping"]["extra_distance"] = 0;
    json model = {{"model", ""},           {"image_resolution", {640, 480}}, {"model_resolution", {416, 416}},
                  {"postprocess_module", "yolov3_postprocess"}, {"score_threshold", 0.5}, {"nms_iou_threshold", 0.45},
                  {"matchID", 0}};
    for (int i : {1, 2}) {
      model["model"] = "fake:" + name + std::to_string(i);
      doc[i == 1 ? "person" : "person2"] = {{"name", i == 1 ? "person" : "person2"},
                                            {"index", "m"},
                                            {"m", model},
                                            {"chamfering_distance", false},
                                            {"iou", {{"enable", false}}}};
    }
    // No pinhole distance: the second distance stays 0.
    doc["distance_between_target_and_camera_parameters"].update({{"min_person_height_width_ratio", 100},
                                                                 {"min_person_height_top_to_border_ratio", 0.05},
                                                                 {"min_person_height_bottom_to_border_ratio", 0.05}});
    doc["min_person_width_ratio"] = 0.05;
    doc["max_person_width_ratio"] = 0.9;
    doc["min_person_height_ratio"] = 0.1;
    doc["max_person_height_ratio"] = 0.99;
    doc["min_person_height_width_ratio"] = 1.2;

    auto& b = built->builder;
    auto rec = built->rec;
    b.clock = &clock;
    b.sleep = [this, rec](double s) {
      rec->note(fmt::format("sleep {}", s));
      clock.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(s)));
    };
    b.camera = [this, rec](vision::ConfPtr, const json&, vision::LoggerPtr) -> std::shared_ptr<vision::parts::Camera> {
      return std::make_shared<ScriptedCamera>(rec, ++cameras);
    };
    b.figurer = [](vision::ConfPtr conf, vision::Conf::Section self_conf, vision::LoggerPtr logger,
                   vision::util::PixelMapPtr, vision::util::PixelMapPtr, vision::util::PixelMapPtr v) {
      return std::make_shared<vision::Figurer>(conf, self_conf, logger, linear(50), linear(-212), v);
    };
    b.finger = [rec](vision::LoggerPtr, vision::ConfPtr, std::int64_t, std::optional<std::string>,
                     vision::ModeCallback) -> std::shared_ptr<vision::parts::Gesture> {
      return std::make_shared<ScriptedFinger>(rec, "finger");
    };
    b.track = [this](vision::Tracker& t, const std::optional<cv::Mat>& frame, std::pair<int, int>, const Marks& people,
                     bool max_area, std::shared_ptr<vision::FigureMark>, std::optional<std::chrono::system_clock::time_point>) {
      tracked.push_back(people.size());
      t.trackings_stack = vision::BoundedQueue<std::int64_t>(10);
      t.trackings_stack.push_back(static_cast<std::int64_t>(people.size()) + 1);
      t.max_area_target = max_area && !people.empty() ? people.front() : nullptr;
      t.max_similarity_target = !max_area && !people.empty() ? people.front() : nullptr;
      return vision::TrackerResult{true, frame->clone(), frame->clone(), 0.001};
    };
    b.predict = [this](vision::Tracker&, const std::shared_ptr<vision::FigureMark>&) { return prediction; };
  }

  void TearDown() override {
    c.reset();
    bpu::clear_fake_loader(name + "1");
    bpu::clear_fake_loader(name + "2");
    ControllerTest::TearDown();
  }

  void start() {
    c = std::make_unique<Controller>(load(doc), built->builder);
    c->_initialize();
    ASSERT_TRUE(testkit::wait_until([&] { return c->figurer1->load_finished() && c->figurer2->load_finished(); }));
    c->HORZ_ANGLE_PIXELS_FUN = linear(-212);
    c->DISTANCE_PIXELS_FUN = linear(50);
    person_fifo = std::make_unique<platform::Pipe>(json{{"file", (dir / "person").string()}});
    vision_fifo = std::make_unique<platform::Pipe>(json{{"file", (dir / "vision_out").string()}});
    built->rec->clear();
    sink->clear();
    c->loop_start(pass);
  }
  ScriptedCamera& cam() { return dynamic_cast<ScriptedCamera&>(*c->vs); }
  // Queues a new frame (a new capture time), or the last one again.
  void frame(int ratio = 1, std::pair<int, int> lefttop = {0, 0}) {
    cv::Mat image(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
    stamp = clock.wall_now();
    cam().frames.push_back({image, image, json{640, 480}, lefttop, stamp, ratio});
  }
  void same_frame() { cam().frames.push_back(cam().last); }
  void mode(const std::string& digit) {
    built->feed->put("vision", digit);
  }
  // One pass; returns the message that reached the person FIFO, checked to be one line, or
  // nothing.
  std::string cycle() {
    c->cycle(pass);
    std::string bytes = person_fifo->read();
    if (bytes.empty()) return bytes;
    EXPECT_EQ(bytes.find('\n'), bytes.size() - 1) << bytes;
    bytes.pop_back();
    return bytes;
  }
  std::vector<std::string> sleeps() { return built->rec->matching("sleep "); }
  // The model's answer of one person at (120.5, 40.5)-(280.5, 300.5).
  static std::vector<bpu::Tensor> one_person() {
    return bpu::encode_persons(bpu::Layout::yolov3, {box(120.5, 40.5, 280.5, 300.5)});
  }
  // Person following with that one person found in two passes on new frames, so the tracker
  // holds it as its target.
  void follow_one_person(std::pair<int, int> lefttop = {0, 0}) {
    mode("2");
    for (int i = 0; i < 2; ++i) {
      model1->push(one_person());
      frame(1, lefttop);
      cycle();
    }
  }
  // The newest picture shown in the window `title`; empty when none was.
  template <class Screens>
  static cv::Mat last_shown(const Screens& screens, const std::string& title) {
    for (auto it = screens.shown.rbegin(); it != screens.shown.rend(); ++it)
      if (it->first == title) return it->second;
    return cv::Mat();
  }

  std::string name;
  std::shared_ptr<bpu::ScriptedModel> model1, model2;
  json doc;
  platform::ManualClock clock;
  std::unique_ptr<Controller> c;
  vision::Pass pass;
  std::unique_ptr<platform::Pipe> person_fifo, vision_fifo;
  int cameras = 0;
  std::chrono::system_clock::time_point stamp;
  std::vector<std::size_t> tracked;
  std::optional<vision::Tracker::Box> prediction;
};

}  // namespace

TEST_F(MainLoopTest, PersonFollowingPassByPass) {
  start();
  mode("2");
  // (120.5, 40.5)-(280.5, 300.5): centre column 200 (bearing -12), feet row 300 (distance 350),
  // 160 of 640 pixels wide (25 %).
  const auto person = bpu::encode_persons(bpu::Layout::yolov3, {box(120.5, 40.5, 280.5, 300.5)});
  const auto nobody = bpu::encode_persons(bpu::Layout::yolov3, {});
  struct Step {
    const char* what;
    std::vector<bpu::Tensor> outputs;  // empty: the model fails
    bool fail = false;
    std::chrono::milliseconds before{0};
    std::string message;  // what reaches rollhub in the pass ("" for nothing)
    int miss_count = -1;  // previous_p's miss count after the pass; -1: no previous target
  };
  prediction = vision::Tracker::Box{100, 50, 180, 230};
  const std::vector<Step> steps = {
      // First trigger: the first offer only starts the forcing timer; nothing was found before.
      {"first offer", person, false, 0ms, "0,65535,0,0,0,0,1,0", -1},
      {"second offer adopts", person, false, 0ms, "-12,350,0,25,2,0,1,0", 0},
      {"normal pass", person, false, 0ms, "-12,350,0,25,2,0,1,0", 0},
      // Gone: the tracker's predicted box bridges the gap (bearing at column 140, distance at
      // row 230, 80 of 640 pixels), prediction flag 1.
      {"missing, predicted", nobody, false, 0ms, "-72,280,0,12,1,0,1,1", 1},
      {"detector fails: predicted", {}, true, 0ms, "-72,280,0,12,1,0,1,1", 2},
      {"miss count at the limit: silent", nobody, false, 0ms, "", 3},
      {"not recent any more: lost", nobody, false, 2500ms, "0,65535,0,0,0,0,1,0", -1},
      {"lost again", nobody, false, 0ms, "0,65535,0,0,0,0,1,0", -1},
  };
  std::shared_ptr<vision::Sort> first_sorter;
  for (const auto& s : steps) {
    if (std::string(s.what) == "not recent any more: lost") {
      // What the tracker learnt about this target: it must not carry over to the next pick-up.
      ASSERT_TRUE(c->tracker && c->tracker->sorter);
      first_sorter = c->tracker->sorter;
      c->tracker->occlusion_occured_count = 4;
    }
    clock.advance(s.before);
    if (s.fail)
      model1->push_failure("scripted failure");
    else
      model1->push(s.outputs);
    frame();
    EXPECT_EQ(cycle(), s.message) << s.what;
    if (s.miss_count < 0) {
      EXPECT_FALSE(c->previous_p) << s.what;
    } else {
      ASSERT_TRUE(c->previous_p) << s.what;
      EXPECT_EQ(c->previous_p->miss_count, s.miss_count) << s.what;
    }
  }
  EXPECT_EQ(c->current_vision_follow_count_person, 2);
  EXPECT_EQ(c->current_vision_follow_count_fakeperson, 2);
  EXPECT_TRUE(c->current_vision_follow_lost);
  // The loss reset the tracker: no occlusions counted, a new SORT with identities from the start.
  EXPECT_EQ(c->tracker->occlusion_occured_count, 0);
  EXPECT_TRUE(c->tracker->sorter != first_sorter) << "the same SORT goes on";
  // The window turned towards the target (centre 200 of 640), then towards the predicted box.
  EXPECT_EQ(cam().moves, (std::vector<std::pair<int, int>>{{-120, 0}, {-120, 0}, {-180, 0}, {-180, 0}}));
  EXPECT_TRUE(sink->contains(spdlog::level::debug, "TX3: -72,280,0,12,1,0,1,1"));
  EXPECT_TRUE(sink->contains(spdlog::level::debug, "TX2: 0,65535,0,0,0,0,1,0"));
}

TEST_F(MainLoopTest, APersonOfferedAfterALossIsAdoptedByTheLostRuleAndKept) {
  // The tracker as the branch relies on it: a forced pass offers the largest person, a normal
  // pass re-identifies the previous target as the person overlapping it most.
  built->builder.track = [](vision::Tracker& t, const std::optional<cv::Mat>& frame, std::pair<int, int>,
                            const Marks& people, bool max_area, std::shared_ptr<vision::FigureMark> prev,
                            std::optional<std::chrono::system_clock::time_point>) {
    t.trackings_stack = vision::BoundedQueue<std::int64_t>(10);
    t.trackings_stack.push_back(static_cast<std::int64_t>(people.size()) + 1);
    t.max_area_target = max_area ? vision::largest_person(people) : nullptr;
    t.max_similarity_target = nullptr;
    double best = 0;
    for (const auto& p : people) {
      const double overlap = !max_area && prev ? box_overlap(*p, *prev) : 0;
      if (overlap > best) {
        best = overlap;
        t.max_similarity_target = p;
      }
    }
    return vision::TrackerResult{true, frame->clone(), frame->clone(), 0.001};
  };
  // The first trigger wants a confidence of 80 %; the lost rule has no such bound (and no key
  // for one), and a corridor wide enough for both people below.
  doc["tracking"]["force_to_max_area_target_if_first_trigger"]["min_target_confidence"] = 80;
  doc["tracking"]["force_to_max_area_target_if_lost"]["min_target_angle"] = -200;
  doc["tracking"]["force_to_max_area_target_if_lost"]["max_target_angle"] = 200;
  start();
  const auto first = bpu::encode_persons(bpu::Layout::yolov3, {box(120.5, 40.5, 280.5, 300.5)});
  // Scored 60 %: one the first trigger would refuse. Centre column 100 (bearing -112), feet
  // row 280 (distance 330), 80 pixels wide (12 %).
  bpu::PersonBox faint = box(60.5, 60.5, 140.5, 280.5);
  faint.score = 0.6;
  // Larger, in the lost corridor, apart from it: centre column 400 (bearing 188).
  const bpu::PersonBox larger = box(300.5, 40.5, 500.5, 340.5);
  struct Step {
    const char* what;
    std::vector<bpu::Tensor> outputs;
    std::chrono::milliseconds before;
    std::string message;
  };
  const std::vector<Step> steps = {
      {"first trigger: first offer", first, 0ms, "0,65535,0,0,0,0,1,0"},
      {"first trigger adopts", first, 0ms, "-12,350,0,25,2,0,1,0"},
      {"gone for good: lost", bpu::encode_persons(bpu::Layout::yolov3, {}), 2500ms, "0,65535,0,0,0,0,1,0"},
      {"offered after the loss", bpu::encode_persons(bpu::Layout::yolov3, {faint}), 0ms, "0,65535,0,0,0,0,1,0"},
      {"the lost rule adopts", bpu::encode_persons(bpu::Layout::yolov3, {faint}), 0ms, "-112,330,0,12,2,0,1,0"},
      {"a larger one beside: the adopted one kept", bpu::encode_persons(bpu::Layout::yolov3, {faint, larger}), 0ms,
       "-112,330,0,12,3,0,1,0"},
  };
  mode("2");
  for (const auto& s : steps) {
    clock.advance(s.before);
    model1->push(s.outputs);
    frame();
    EXPECT_EQ(cycle(), s.message) << s.what;
    if (std::string(s.what) == "gone for good: lost") {
      EXPECT_TRUE(c->current_vision_follow_lost);
    }
    if (std::string(s.what) == "the lost rule adopts") {
      EXPECT_FALSE(c->current_vision_follow_lost);
      EXPECT_FALSE(c->current_vision_follow_first_trigger);
    }
  }
  ASSERT_TRUE(c->previous_p);
  EXPECT_EQ(c->previous_p->angle, -112);
  for (const auto& line : sink->lines()) EXPECT_LT(line.level, spdlog::level::err) << line.text;
}

TEST_F(MainLoopTest, PredictedBoxesAreFullFramePixelsAndTheWindowTurnIsMeasuredInTheWindow) {
  doc["tracking"]["force_to_max_area_target_if_first_trigger"]["max_target_angle"] = 90;
  start();
  // The window view starts 100 pixels into the resized frame.
  const std::pair<int, int> lefttop{100, 0};
  follow_one_person(lefttop);
  // Detected at window column 200, frame column 300: bearing 88; the window turns by the
  // offset from its own centre.
  ASSERT_TRUE(c->previous_p);
  EXPECT_EQ(c->previous_p->angle, 88);
  // The tracker predicts in frame pixels: centre column 240 (bearing 28), window column 140.
  prediction = vision::Tracker::Box{200, 50, 280, 230};
  model1->push(bpu::encode_persons(bpu::Layout::yolov3, {}));
  frame(1, lefttop);
  EXPECT_EQ(cycle(), "28,280,0,12,1,0,1,1");
  EXPECT_EQ(cam().moves, (std::vector<std::pair<int, int>>{{-120, 0}, {-180, 0}}));
}

TEST_F(MainLoopTest, ForcingFiltersTheCorridorAndStaleAndPausedPassesSendTheirKinds) {
  start();
  mode("2");
  // One person inside the corridor, one too far to the right (bearing 330 - 212 = 118).
  const auto two = bpu::encode_persons(bpu::Layout::yolov3, {box(120.5, 40.5, 280.5, 300.5), box(430.5, 40.5, 590.5, 300.5)});
  model1->push(two);
  frame();
  cycle();
  ASSERT_EQ(tracked, (std::vector<std::size_t>{1}));

  // The same frame again: stale count in field 7, "NOTLATEST" logged once for the run of
  // identical lines; no detection.
  const auto forwards = model1->forward_count();
  for (int n = 1; n <= 3; ++n) {
    same_frame();
    EXPECT_EQ(cycle(), fmt::format("0,65534,0,0,0,0,{},0", n));
  }
  const auto not_latest = sink->matching("NOTLATEST: ");
  ASSERT_EQ(not_latest.size(), 1u);
  EXPECT_EQ(not_latest[0].level, spdlog::level::err);
  const std::string stamp_text = vision::datetime_text(stamp);
  EXPECT_EQ(not_latest[0].text, "NOTLATEST: " + stamp_text + "-" + stamp_text);
  EXPECT_EQ(model1->forward_count(), forwards);

  // Paused cart: the paused kind, no detection. Its new frame ends the run, which is then
  // logged with its count.
  built->feed->put("cart_status_vision", "0,1,0,0,0,0,0,0,0\r\n");
  frame(0);
  EXPECT_EQ(cycle(), "0,65535,0,0,0,0,0,0");
  EXPECT_EQ(model1->forward_count(), forwards);
  EXPECT_EQ(sink->matching("NOTLATEST: ").back().text,
            "NOTLATEST: " + stamp_text + "-" + stamp_text + " (3 times in a row)");
  // After a new frame the stale count starts again at 1.
  built->feed->put("cart_status_vision", "0,0,0,0,0,0,0,0,0\r\n");
  model1->push(two);
  frame();
  cycle();
  same_frame();
  EXPECT_EQ(cycle(), "0,65534,0,0,0,0,1,0");
}

TEST_F(MainLoopTest, StandbyHandsTheNearPersonToTheHandGestureWorker) {
  doc["finger"]["enable"] = true;
  start();
  struct Step {
    const char* what;
    std::vector<bpu::PersonBox> people;
    std::string handed;  // "" for no hand-over
  };
  const std::vector<Step> steps = {
      {"at the limits", {box(120.5, 40.5, 280.5, 300.5)}, "finger.person 120 40 280 300"},
      {"too far", {box(120.5, 40.5, 280.5, 310.5)}, "finger.person 0 0 0 0"},
      // The larger one is chosen even though only the smaller stands within the limits.
      {"larger first", {box(120.5, 40.5, 280.5, 300.5), box(380.5, 20.5, 580.5, 340.5)}, "finger.person 0 0 0 0"},
      {"nobody", {}, "finger.person 0 0 0 0"},
  };
  for (const auto& s : steps) {
    model2->push(bpu::encode_persons(bpu::Layout::yolov3, s.people));
    built->rec->clear();
    frame();
    EXPECT_EQ(cycle(), "") << s.what;  // standby writes no person message
    EXPECT_EQ(built->rec->matching("finger.person"), std::vector<std::string>{s.handed}) << s.what;
    EXPECT_EQ(built->rec->matching("finger.photo"), std::vector<std::string>{"finger.photo 640x480"}) << s.what;
  }
  // A repeated frame: only "NOTLATEST"; the box in force stays, the worker gets no frame.
  built->rec->clear();
  same_frame();
  cycle();
  EXPECT_TRUE(built->rec->matching("finger.person").empty());
  EXPECT_TRUE(built->rec->matching("finger.photo").empty());
  EXPECT_EQ(sink->matching("NOTLATEST: ").size(), 1u);
  EXPECT_EQ(model1->forward_count(), 0u);  // standby runs the second detector only
}

// The hand-gesture worker sees the sliding window, the cover-the-lens worker the whole frame.
TEST_F(MainLoopTest, TheHandGestureWorkerGetsTheWindowView) {
  doc["finger"]["enable"] = true;
  start();
  cv::Mat image(480, 640, CV_8UC3, cv::Scalar(40, 80, 120));
  cam().frames.push_back({image, image(cv::Rect(100, 0, 320, 240)).clone(), json{640, 480}, {100, 0},
                          clock.wall_now(), 1});
  cycle();
  EXPECT_EQ(built->rec->matching("finger.photo"), std::vector<std::string>{"finger.photo 320x240"});
}

// Each mode branch tests a repeated frame with its own key of force_process_with_latest_image:
// with its key true and every other false it reports the repeat, and the other way round not.
TEST_F(MainLoopTest, EachModeBranchReadsItsOwnNewFrameKey) {
  // The calibrations' files: a failed pass would not count its frame as seen.
  for (const char* k : {"original_saved_image", "original_resized_saved_image", "projected_saved_image",
                        "person_calibration_projected_saved_image"})
    doc["calibration"][k] = (dir / (std::string(k) + ".png")).string();
  doc["calibration"]["map_shortest_distance"] = 50;
  start();
  const std::pair<const char*, const char*> branches[] = {
      {"0", "standby"}, {"2", "person"},           {"7", "person"},           {"3", "tape"},
      {"5", "tape_calibration"}, {"6", "tape_calibration"}, {"8", "person_calibration"}};
  for (const auto& [digit, own] : branches) {
    mode(digit);
    for (const bool own_value : {true, false}) {
      c->conf->modify("force_process_with_latest_image", [&](json& keys) {
        for (auto& [k, v] : keys.items()) v = (k == own) == own_value;
      });
      frame();
      cycle();
      sink->clear();
      same_frame();
      cycle();
      EXPECT_EQ(sink->matching("NOTLATEST: ").size(), own_value ? 1u : 0u) << digit << " " << own << " " << own_value;
    }
  }
}

// A camera that stalls in standby and stays stalled as the cart changes mode: standby's run of
// "NOTLATEST" lines ends with its count, and the next branch logs its own lines (person
// following and march a shortened run of their own, route following every stale pass).
TEST_F(MainLoopTest, EachBranchKeepsItsOwnRunOfStalePasses) {
  start();
  const std::pair<const char*, bool> next_modes[] = {{"2", true}, {"7", true}, {"3", false}};
  for (const auto& [digit, shortened] : next_modes) {
    SCOPED_TRACE(digit);
    mode("0");
    frame();
    cycle();
    sink->clear();
    for (int n = 0; n < 3; ++n) {
      same_frame();
      cycle();
    }
    mode(digit);
    for (int n = 0; n < 4; ++n) {
      same_frame();
      cycle();
    }
    const std::string t = vision::datetime_text(stamp);
    const std::string line = "NOTLATEST: " + t + "-" + t;
    std::vector<std::string> expected = {line, line + " (3 times in a row)"};
    for (int n = 0; n < (shortened ? 1 : 4); ++n) expected.push_back(line);
    std::vector<std::string> logged;
    for (const auto& l : sink->matching("NOTLATEST: ")) logged.push_back(l.text);
    EXPECT_EQ(logged, expected);
  }
}

// A replaced stream gets the whole no-image time-out anew, counted from its replacement.
TEST_F(MainLoopTest, TheNoImageTimerRestartsWithTheNewStream) {
  doc["camera"]["sim"]["reset"]["grace_period"] = 0;
  start();
  cycle();
  clock.advance(4s);
  cycle();
  EXPECT_EQ(cameras, 2);
  clock.advance(2s);  // 2 s of the new stream's 3
  cycle();
  EXPECT_EQ(cameras, 2);
  clock.advance(2s);
  cycle();
  EXPECT_EQ(cameras, 3);
  EXPECT_EQ(pass.freezing_duration_timeout_count, 2);
}

TEST_F(MainLoopTest, FrozenCameraIsReplacedOnceAndNotAgainDuringItsGracePeriod) {
  start();
  auto replaced = [&] { return sink->matching("[INFO] creating camera instance...").size(); };
  cam().camera_fps = 0;
  frame();
  cycle();
  EXPECT_TRUE(c->faulter.has_error(vision::ERROR_BITPOS::IMAGE));
  EXPECT_EQ(replaced(), 0u);  // the first stream is still in its grace period
  clock.advance(5s);
  // The loop itself was away 5 s: its camera rate measured that too, so this pass takes a
  // fresh reading and the next one judges it.
  frame();
  cycle();
  EXPECT_EQ(replaced(), 0u);
  frame();
  cycle();
  EXPECT_EQ(replaced(), 1u);
  EXPECT_EQ(pass.freezing_FPS_timeout_count, 1);
  EXPECT_EQ(built->rec->matching("vs1.stop").size(), 1u);
  // The new stream starts slowly: it is frozen too, but within its grace period.
  cam().camera_fps = 0;
  for (int i = 0; i < 5; ++i) {
    frame();
    cycle();
  }
  EXPECT_EQ(replaced(), 1u);
  clock.advance(5s);
  frame();
  cycle();
  frame();
  cycle();
  EXPECT_EQ(replaced(), 2u);
  // A stream at the threshold exactly is not frozen.
  vision::Faulter().update_error_code(vision::ERROR_BITPOS::IMAGE, false);
  cam().camera_fps = 5;
  clock.advance(6s);
  frame();
  cycle();
  frame();
  cycle();
  EXPECT_EQ(replaced(), 2u);
  EXPECT_FALSE(c->faulter.has_error(vision::ERROR_BITPOS::IMAGE));
}

TEST_F(MainLoopTest, TheSetUpNamesBadBranchSettings) {
  auto setting_lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : sink->matching(" setting "))
      if (l.level == spdlog::level::warn) out.push_back(l.text);
    return out;
  };
  auto set_up = [&] {
    c = std::make_unique<Controller>(load(doc), built->builder);
    c->_initialize();
    ASSERT_TRUE(testkit::wait_until([&] { return c->figurer1->load_finished() && c->figurer2->load_finished(); }));
  };
  set_up();
  EXPECT_TRUE(setting_lines().empty()) << ::testing::PrintToString(setting_lines());  // the test configuration is whole
  c.reset();
  doc["tracking"]["force_to_max_area_target_if_lost"].erase("duration");
  doc["figurer_with_constrains"]["finger_hand_modechange_within_person_in_standby"]["max_person_angle"] = "wide";
  set_up();
  const auto lines = setting_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("standby setting figurer_with_constrains.finger_hand_modechange_within_person_in_standby"
                          ".max_person_angle: "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("person following setting tracking.force_to_max_area_target_if_lost.duration: "),
            std::string::npos)
      << lines[1];
}

TEST_F(MainLoopTest, AHeldUpLoopDoesNotReplaceACameraThatComesBack) {
  start();
  auto replaced = [&] { return sink->matching("[INFO] creating camera instance...").size(); };
  clock.advance(20s);  // past the grace period, the loop held up all the while
  cam().camera_fps = 0.05;  // what a rate measured across the hold-up reads
  frame();
  cycle();
  EXPECT_FALSE(c->faulter.has_error(vision::ERROR_BITPOS::IMAGE));
  cam().camera_fps = 15;  // the next reading: frames arrive again
  frame();
  cycle();
  EXPECT_EQ(replaced(), 0u);
  EXPECT_FALSE(c->faulter.has_error(vision::ERROR_BITPOS::IMAGE));
  // Slow passes are still tested: only one pass in a row waits.
  cam().camera_fps = 0;
  for (int i = 0; i < 2; ++i) {
    clock.advance(2s);
    frame();
    cycle();
  }
  EXPECT_EQ(replaced(), 1u);
}

TEST_F(MainLoopTest, PassesWithoutAnImageOrWithoutACamera) {
  start();
  // No image yet: the image bit at every pass, an error line at the first pass of the run and
  // at its 10th with the count, and a replacement only once the camera has been silent past
  // the time-out and its grace period.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cycle(), "");
  EXPECT_EQ(sink->matching("no camera image!!!!").size(), 1u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(cycle(), "");
  const auto lines = sink->matching("no camera image!!!!");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].text, "no camera image!!!! (10 passes in a row)");
  EXPECT_TRUE(c->faulter.has_error(vision::ERROR_BITPOS::IMAGE));
  EXPECT_TRUE(sink->matching("[INFO] creating camera instance...").empty());
  clock.advance(6s);
  cycle();
  EXPECT_EQ(pass.freezing_duration_timeout_count, 1);
  EXPECT_EQ(cameras, 2);

  // No camera at all (released): the status line, no error and no message.
  c->vs = nullptr;
  sink->clear();
  EXPECT_EQ(cycle(), "");
  EXPECT_TRUE(sink->matching("no camera image").empty());
  const auto status = sink->matching("FPS: ");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_NE(status[0].text.find(c->records_subfolder()), std::string::npos);
  EXPECT_EQ(pass.sysinfo_label.substr(pass.sysinfo_label.find(':')), ":0:0:0");
  for (const auto& l : sink->lines()) EXPECT_NE(l.level, spdlog::level::err) << l.text;
}

TEST_F(MainLoopTest, FaultReportKeepsItsStrictPeriod) {
  for (auto& [k, v] : doc["main_loop_delay_seconds"].items()) v = 0.25;
  start();
  std::vector<int> reported;
  for (int n = 1; n <= 12; ++n) {
    c->cycle(pass);
    const std::string text = vision_fifo->read();
    if (!text.empty()) {
      EXPECT_EQ(text, "00000010000") << n;  // the image bit: no frame came
      reported.push_back(n);
    }
  }
  // 0.25 s per pass: the fifth pass finds 1.0 s, not yet more than the period; the sixth
  // reports, and the period counts again from there.
  EXPECT_EQ(reported, (std::vector<int>{6, 11}));
}

TEST_F(MainLoopTest, PacingFollowsTheModeAndBadDelaysFallBackOnce) {
  doc["main_loop_delay_seconds"] = {{"person", 0.5},        {"tape", "fast"},     {"tape_calibration", 0.125},
                                    {"person_calibration", 0.25}, {"motor_release", 0.75}, {"none", 2}};
  start();  // "tape" is no number and "standby" is missing: each reported once, at start
  EXPECT_EQ(sink->matching("main_loop_delay_seconds.tape is 'fast'").size(), 1u);
  EXPECT_EQ(sink->matching("main_loop_delay_seconds.standby is missing").size(), 1u);
  const std::vector<std::pair<std::int64_t, std::string>> table = {
      {2, "sleep 0.5"},  {7, "sleep 0.5"},   {3, "sleep 0.1"},  {4, "sleep 0.125"}, {5, "sleep 0.125"},
      {6, "sleep 0.125"}, {8, "sleep 0.25"}, {1, "sleep 0.75"}, {0, "sleep 0.1"},   {22, "sleep 2"},
  };
  for (const auto& [m, sleep] : table) {
    c->current_cart_mode = m;
    built->rec->clear();
    c->cycle(pass);
    EXPECT_EQ(sleeps(), std::vector<std::string>{sleep}) << m;
  }
  EXPECT_EQ(sink->matching("main_loop_delay_seconds.tape is").size(), 1u);
}

TEST_F(MainLoopTest, PassesWaitForTheNextFrameAtMostTheirPause) {
  doc["main_loop_delay_seconds"]["person"] = 0.2;
  start();
  mode("2");
  cam().waits = true;
  // A pass with a frame ends by waiting for the next one, its pause the longest wait.
  model1->push(bpu::encode_persons(bpu::Layout::yolov3, {}));
  frame();
  cycle();
  ASSERT_EQ(cam().waited.size(), 1u);
  EXPECT_EQ(cam().waited[0].first, stamp);
  EXPECT_EQ(cam().waited[0].second, 0.2);
  // Before the first frame the wait is for any frame.
  cam().waited.clear();
  cam().last = {};
  cycle();
  ASSERT_EQ(cam().waited.size(), 1u);
  EXPECT_EQ(cam().waited[0].first, std::nullopt);
  EXPECT_TRUE(sleeps().empty());
  // Without a camera stream the pass sleeps its pause.
  c->vs = nullptr;
  cycle();
  EXPECT_EQ(sleeps(), std::vector<std::string>{"sleep 0.2"});
}

TEST_F(MainLoopTest, OpenCvThreadsFollowTheConfiguredCores) {
  // The start-up binds this (the test's) thread: its mask is put back afterwards.
  cpu_set_t started;
  CPU_ZERO(&started);
  ASSERT_EQ(::sched_getaffinity(0, sizeof started, &started), 0);
  std::vector<int> mine;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &started)) mine.push_back(cpu);
  struct Case {
    json affinity;  // null: not configured
    int threads;
  };
  std::vector<Case> cases = {{nullptr, static_cast<int>(mine.size())}, {json{mine[0]}, 1}};
  if (mine.size() >= 2) cases.push_back({json{mine[1], mine[0], mine[1]}, 2});
  for (const auto& k : cases) {
    SCOPED_TRACE(k.affinity.dump());
    if (k.affinity.is_null())
      doc.erase("affinity");
    else
      doc["affinity"] = k.affinity;
    start();
    EXPECT_EQ(cv::getNumThreads(), k.threads);
    EXPECT_EQ(sink->matching("OpenCV threads: ").back().text, fmt::format("OpenCV threads: {}", k.threads));
    ::sched_setaffinity(0, sizeof started, &started);
    c.reset();
  }
  cv::setNumThreads(-1);
}

// The display step with a camera: the time-out runner is read in every pass, display on or
// off; in person calibration the main window shows the calibrator's drawing; a board
// version the camera table does not hold, or no version detail, ends the drawing with an
// error and no window.
TEST_F(MainLoopTest, TheDisplayStepReadsTheRunnerAndShowsTheCalibratorsDrawing) {
  doc["debug"] = true;
  doc["calibration"]["map_shortest_distance"] = 50;
  doc["calibration"]["person_calibration_projected_saved_image"] = (dir / "person.png").string();
  start();
  auto runner = std::make_shared<TextRunner>("20261218_080000: dev_get_buf_timeout");
  auto screens = std::make_shared<Screens>();
  c->dev_get_buf_timeout = runner;
  c->exhibitor = screens;
  auto main_shown = [&] {
    std::vector<cv::Mat> out;
    for (const auto& [title, image] : screens->shown)
      if (title == "main") out.push_back(image);
    return out;
  };
  // A person stands in view and a distance of 300 is asked for: the window shows the
  // calibrator's drawing of the frame, the picture it also saves.
  mode("8");
  model1->push(one_person());
  c->person_calibration_persondistance = "300";
  frame();
  cycle();
  EXPECT_EQ(runner->reads, 1);
  ASSERT_FALSE(c->person_calibration_persondistance) << "the request was not carried out";
  ASSERT_EQ(main_shown().size(), 1u);
  const cv::Mat shown = main_shown()[0];
  const cv::Mat saved = cv::imread((dir / "person.png").string());
  ASSERT_FALSE(saved.empty());
  const cv::Rect middle(100, 100, 440, 250);  // clear of every label
  EXPECT_EQ(cv::norm(shown(middle), saved(middle), cv::NORM_INF), 0)
      << "the main window shows another image than the calibrator's drawing";
  // Its marks: the person's box (left edge at column 120, red), the distance line of the
  // recorded 300 (the person's feet, row 300, black) and the centre line (column 320, white).
  EXPECT_EQ(shown.at<cv::Vec3b>(200, 120), cv::Vec3b(0, 0, 255));
  EXPECT_EQ(shown.at<cv::Vec3b>(300, 450), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(shown.at<cv::Vec3b>(150, 320), cv::Vec3b(255, 255, 255));

  for (const std::string bad : {"board_version", "version_detail"}) {
    const json settings = *c->conf->get("settings");
    c->conf->modify("settings", [&](json& s) {
      if (bad == "board_version")
        s["board_version"] = "9.9";
      else
        s.erase(bad);
    });
    screens->shown.clear();
    sink->clear();
    frame();
    cycle();
    EXPECT_TRUE(main_shown().empty()) << bad;
    EXPECT_EQ(sink->matching(bad == "board_version" ? "9.9" : bad).size(), 1u) << bad;
    c->conf->set("settings", settings);
  }

  c->conf->set("debug", false);
  screens->shown.clear();
  const int before = runner->reads;
  frame();
  cycle();
  EXPECT_EQ(runner->reads, before + 1);
  EXPECT_TRUE(screens->shown.empty());
}

// A pass that finds the same frame again shows the drawing made of that frame (the target's
// box), not the plain picture; a new frame without a drawing of its own shows as it is.
TEST_F(MainLoopTest, PassesWithoutANewFrameKeepTheBoxesOnScreen) {
  doc["debug"] = true;
  start();
  auto screens = std::make_shared<Screens>();
  c->dev_get_buf_timeout = std::make_shared<TextRunner>("0");
  c->exhibitor = screens;
  auto last_main = [&] { return last_shown(*screens, "main"); };
  // The target's box edge: red where the drawing shows it, the frame's colour where not.
  const cv::Point edge(200, 41);
  const cv::Vec3b red(0, 0, 255), plain(40, 80, 120);
  follow_one_person();
  ASSERT_TRUE(c->previous_p);
  const cv::Mat drawn = last_main();
  ASSERT_FALSE(drawn.empty());
  ASSERT_EQ(drawn.at<cv::Vec3b>(edge), red);
  for (int n = 0; n < 3; ++n) {
    same_frame();
    cycle();
    const cv::Mat again = last_main();
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.at<cv::Vec3b>(edge), red) << "stale pass " << n;
    const cv::Rect middle(150, 100, 100, 150);  // inside the box, clear of every label
    EXPECT_EQ(cv::norm(again(middle), drawn(middle), cv::NORM_INF), 0) << "stale pass " << n;
  }
  // The cart paused: a new frame that no detection ran on shows without the old box, and so
  // does that frame found again.
  built->feed->put("cart_status_vision", "0,1,0,0,0,0,0,0,0\r\n");
  frame();
  cycle();
  EXPECT_EQ(last_main().at<cv::Vec3b>(edge), plain);
  same_frame();
  cycle();
  EXPECT_EQ(last_main().at<cv::Vec3b>(edge), plain);
  // Another mode on the same frame does not inherit the drawing.
  built->feed->put("cart_status_vision", "0,0,0,0,0,0,0,0,0\r\n");
  model1->push(one_person());
  frame();
  cycle();
  ASSERT_EQ(last_main().at<cv::Vec3b>(edge), red);
  mode("1");
  same_frame();
  cycle();
  EXPECT_EQ(last_main().at<cv::Vec3b>(edge), plain);
}

// The same on a real screen: the picture of a pass that found no new frame, once the display
// worker has shown it, still has the target's box.
TEST_F(MainLoopTest, OnTheScreenTheBoxesStayBetweenNewFrames) {
  testkit::Xvfb x;
  testkit::gui_child_environment();
  const char* before = ::getenv("DISPLAY");
  const std::string old_display = before ? before : "";
  ::setenv("DISPLAY", x.display().c_str(), 1);
  doc["debug"] = true;
  doc["exhibit"] = {{"affinity", json::array()}, {"niceness", 0}, {"oom_adj", nullptr}, {"oom_score_adj", nullptr}};
  doc["max_seconds_since_X_checking_live"] = 1;
  start();
  c->dev_get_buf_timeout = std::make_shared<TextRunner>("0");
  auto screens = std::make_shared<TeeScreens>(
      vision::ControllerBuilder::real().exhibitor(std::make_shared<spdlog::logger>("exhibitor"), c->conf));
  screens->start();
  screens->name_slide("main", 17);
  c->exhibitor = screens;
  auto last_main = [&] { return last_shown(*screens, "main"); };
  cv::Mat screen;
  // Waits until the main window (at (0, 30)) shows exactly `want`.
  auto on_screen = [&](const cv::Mat& want) {
    return testkit::wait_until(
        [&] {
          const cv::Mat shot = vision::test::screenshot(x.display());
          if (shot.cols < 640 || shot.rows < 510) return false;
          screen = shot(cv::Rect(0, 30, 640, 480)).clone();
          cv::Mat diff;
          cv::absdiff(screen, want, diff);
          return cv::countNonZero(diff.reshape(1)) == 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
  };
  const cv::Point edge(200, 41);
  const cv::Vec3b red(0, 0, 255);
  follow_one_person();
  const cv::Mat found = last_main();
  ASSERT_FALSE(found.empty());
  ASSERT_TRUE(on_screen(found));
  EXPECT_EQ(screen.at<cv::Vec3b>(edge), red);
  same_frame();
  cycle();
  const cv::Mat stale = last_main();
  // Its labels tell it from the picture before (the person message of a stale pass).
  ASSERT_GT(cv::norm(stale, found, cv::NORM_INF), 0);
  ASSERT_TRUE(on_screen(stale));
  EXPECT_EQ(screen.at<cv::Vec3b>(edge), red) << "the box is gone from the screen between frames";
  c->exhibitor.reset();
  screens->stop();
  if (before)
    ::setenv("DISPLAY", old_display.c_str(), 1);
  else
    ::unsetenv("DISPLAY");
}

// The system-information line: at its period with the display off, never with 0, and a
// missing period fails the pass after the drawing.
TEST_F(MainLoopTest, TheSystemInformationLineKeepsItsPeriod) {
  doc["max_seconds_since_temperature_update"] = 1;
  start();
  auto logged = [&] { return sink->matching(pass.sysinfo_label).size(); };
  frame();
  cycle();
  ASSERT_FALSE(pass.sysinfo_label.empty());
  EXPECT_EQ(logged(), 0u);
  clock.advance(2s);
  frame();
  cycle();
  EXPECT_EQ(logged(), 1u);
  frame();
  cycle();
  EXPECT_EQ(logged(), 1u);  // the period counts again from the line
  c->conf->set("max_seconds_since_temperature_update", 0);
  clock.advance(2s);
  frame();
  cycle();
  EXPECT_EQ(logged(), 1u);
  c->conf->set("max_seconds_since_temperature_update", nullptr);
  sink->clear();
  frame();
  cycle();
  EXPECT_EQ(sink->matching("max_seconds_since_temperature_update is missing").size(), 1u);
}

TEST(VisionMessages, WhatTheVisionWritesReadsBackOnRollhubsSide) {
  // The road cart commands are wheel-target messages: release, and a stop.
  const auto release = protocol::parse_wheel_targets(std::string(enum_text(vision::ROAD_CART_COMMANDS::MOTORRELEASE)));
  ASSERT_TRUE(release);
  EXPECT_TRUE(release->motor_release);
  EXPECT_EQ(protocol::parse_wheel_targets(std::string(enum_text(vision::ROAD_CART_COMMANDS::STOP))),
            (protocol::WheelTargets{false, 0, 0}));
  // The fault-bit report is read whole by rollhub's fault reader.
  for (std::uint32_t word : {0u, 1u << 4, (1u << 8) | 1u})
    EXPECT_EQ(protocol::parse_fault_report(protocol::build_fault_report(word, vision::Faulter::kEnd)), word);
  EXPECT_EQ(protocol::build_fault_report(0, vision::Faulter::kEnd), vision::error_code_text(0));
  // The mode commands have the command reader's "word:argument" shape.
  EXPECT_EQ(protocol::split_tokens(std::string(enum_text(vision::CART_MODE_COMMAND::TOVISIONFOLLOW))),
            (std::vector<std::string>{"ModeChange", "VTK"}));
}
