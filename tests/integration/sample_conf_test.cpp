// The sample configuration config/vision.json against the modules that read it: it loads
// through Conf, its FIFO channels and null values are rollhub's, its calibration tables
// build usable pixel maps and a perspective transform, both person detectors load from it,
// and the camera stream, the FIFO reader and a command runner run and stop on it.

#include "vision/boardcam.hpp"
#include "vision/commander.hpp"
#include "vision/conf.hpp"
#include "vision/enums.hpp"
#include "vision/faulter.hpp"
#include "vision/fifofeed.hpp"
#include "vision/figurer.hpp"
#include "vision/inertor.hpp"
#include "vision/tracker.hpp"
#include "vision/figure_gauger.hpp"
#include "vision/strip_gauger.hpp"
#include "vision/util.hpp"

#include "platform/camera/camera.hpp"
#include "platform/camera/tape_scene.hpp"
#include "platform/pipe/pipe.hpp"
#include "protocol/values.hpp"
#include "rollhub/config.hpp"
#include "rollhub/config_files.hpp"

#include "testkit/fifo.hpp"
#include "testkit/process.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdlib>
#include <filesystem>
#include <set>

using namespace vision;

namespace {

const std::string kSample = std::string(CART_SOURCE_DIR) + "/config/vision.json";

json at(const json& doc, const std::string& pointer) { return doc.at(json::json_pointer(pointer)); }

// The sample loaded the way the host loads it; a load error fails the test.
std::shared_ptr<Conf> load_sample() {
  auto [logger, sink] = testkit::capture_logger("conf");
  auto conf = std::make_shared<Conf>(kSample, std::nullopt, logger);
  for (const auto& line : sink->lines()) EXPECT_NE(line.level, spdlog::level::err) << line.text;
  return conf;
}

// A copy of the sample whose FIFO paths lie in `dir` (named after their direction and
// channel), so tests never touch the real /tmp FIFOs.
std::shared_ptr<Conf> sample_in(const testkit::TempDir& dir) {
  json doc = load_sample()->copy();
  for (const char* side : {"inputs", "outputs"})
    for (auto& [name, entry] : doc.at("pipe").at(side).items())
      entry["file"] = (dir / (std::string(side) + "_" + name)).string();
  return Conf::from_json(std::move(doc));
}

// The active entry of an indexed calibration section.
const json& active(const json& section) { return section.at(section.at("index").get<std::string>()); }

// A pixel map built from a section as the controller's set-up builds it.
util::PixelMapPtr map_of(const Conf& conf, const std::string& key, bool with_shift) {
  const json s = *conf[key];
  return util::get_polynomials(active(s).at("value"), s.at("polyfit_deg"), s.at("max_allow_over_buffer"),
                               s.at("max_allow_under_buffer"), with_shift ? s.at("pixel_shift") : json(0));
}

// Frame blocks of this test process still in /dev/shm.
std::vector<std::string> my_blocks() {
  return testkit::shm_blocks("cart-boardcam-" + std::to_string(::getpid()) + "-");
}

}  // namespace

// A key written twice in one map is silently the last one for the reader: the first
// disappears. The sample must name each key once.
TEST(SampleConf, NamesEveryKeyOnceInEachMap) {
  std::vector<std::set<std::string>> open;
  std::vector<std::string> twice;
  const auto text = testkit::read_file(CART_SOURCE_DIR "/config/vision.json");
  const json whole = json::parse(
      text,
      [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) open.emplace_back();
        if (event == json::parse_event_t::object_end) open.pop_back();
        if (event == json::parse_event_t::key && !open.back().insert(parsed.get<std::string>()).second)
          twice.push_back(parsed.get<std::string>());
        return true;
      },
      true, true);
  EXPECT_TRUE(whole.is_object());
  EXPECT_TRUE(twice.empty()) << ::testing::PrintToString(twice);
}

TEST(SampleConf, HoldsEveryEntryTheControllerReadsInTheKindItNeeds) {
  auto conf = load_sample();
  const json doc = conf->copy();
  EXPECT_EQ(at(doc, "/settings/conf_Path"), kSample);  // Conf took the file as its own

  enum Kind { text, flag, integer, number, map, list };
  const std::vector<std::pair<std::string, Kind>> entries = {
      {"/records_subfolder_timestamp_format", text},
      {"/logging/name", text}, {"/logging/propagate", flag}, {"/logging/level", text},
      {"/logging/formatter", text}, {"/logging/enable", flag},
      {"/logging/file/enable", flag}, {"/logging/file/prefix_name", text}, {"/logging/file/extens_name", text},
      {"/logging/file/delay", flag}, {"/logging/file/level", text},
      {"/logging/file/max_bytes", integer}, {"/logging/file/backup_count", integer},
      {"/logging/file/memory_buffer/enable", flag}, {"/logging/file/memory_buffer/capacity", integer},
      {"/logging/file/memory_buffer/flushLevel", text},
      {"/logging/stream/enable", flag}, {"/logging/stream/stream", text}, {"/logging/stream/level", text},
      {"/logging/stream/memory_buffer/enable", flag}, {"/logging/stream/memory_buffer/capacity", integer},
      {"/logging/stream/memory_buffer/flushLevel", text},
      {"/settings", map}, {"/debug", flag}, {"/motor_release_camera_release", flag},
      {"/main_loop_delay_seconds", map},
      {"/max_seconds_since_input_pipe_read", number}, {"/max_seconds_since_vision_error_update", number},
      {"/max_seconds_since_temperature_update", number},
      {"/person_distance_null_value", integer}, {"/camera_image_retrieval_null_value", integer},
      {"/pipe/inputs", map}, {"/pipe/outputs", map},
      {"/command/loop_delay_seconds_2", number},
      {"/irq_devices_toARMCoreNo3", flag}, {"/irq_devices", text},
      {"/camera_projection_surface_location_pixels_mapping/enable", flag},
      {"/person", map}, {"/person2", map},
      {"/tracking/enable", flag}, {"/dim_wink/enable", flag}, {"/road/enable", flag}, {"/finger/enable", flag},
      {"/vnc2flv/enable", flag}, {"/vnc2flv/store_location", text}, {"/vnc2flv/vncpasswd", text},
      {"/vnc2flv/preferred_encoding", text}, {"/vnc2flv/nice", integer}, {"/vnc2flv/display", integer},
      {"/vnc2flv/fps", integer}, {"/vnc2flv/keyframe", integer}, {"/vnc2flv/blocksize", integer},
      {"/vnc2flv/affinity", list},
  };
  for (const auto& [pointer, kind] : entries) {
    ASSERT_TRUE(doc.contains(json::json_pointer(pointer))) << pointer;
    const json v = at(doc, pointer);
    const bool ok = kind == text      ? v.is_string()
                    : kind == flag    ? v.is_boolean()
                    : kind == integer ? v.is_number_integer()
                    : kind == number  ? v.is_number()
                    : kind == map     ? v.is_object()
                                      : v.is_array();
    EXPECT_TRUE(ok) << pointer << " = " << v.dump();
  }
  for (const char* rule : {"person", "tape", "standby", "motor_release"}) {
    const json r = doc.at("vnc2flv").at(rule);
    EXPECT_EQ(r.at("enable"), false) << rule;
    EXPECT_TRUE(r.contains("clipping")) << rule;
  }

  // Level and stream texts in the forms the logging set-up accepts.
  const std::set<std::string> levels = {"NOTSET", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
  for (const char* p : {"/logging/level", "/logging/file/level", "/logging/file/memory_buffer/flushLevel",
                        "/logging/stream/level", "/logging/stream/memory_buffer/flushLevel"})
    EXPECT_TRUE(levels.count(at(doc, p).get<std::string>())) << p;
  const std::set<std::string> streams = {"stdout", "sys.stdout", "stderr", "sys.stderr"};
  EXPECT_TRUE(streams.count(at(doc, "/logging/stream/stream").get<std::string>()));

  // The host's priorities are left as started (a tuning entry could need rights a user
  // lacks); its cores are listed, for the binding and OpenCV's thread pool.
  for (const char* key : {"niceness", "iopriority", "ioniceness"}) EXPECT_FALSE(conf->get(key)) << key;
  const auto cores = conf->get("affinity");
  ASSERT_TRUE(cores && cores->is_array() && !cores->empty());
  for (const auto& c : *cores) EXPECT_TRUE(c.is_number_integer() && c.get<int>() >= 0) << c;
  // Components whose workers do not exist yet stay off, so the set-up never builds them.
  for (const char* key : {"dim_wink", "road", "finger"}) EXPECT_EQ(conf->get(key)->at("enable"), false) << key;
  EXPECT_EQ(conf->get("tracking")->at("enable"), true);
  EXPECT_EQ(at(doc, "/tracking/sort/enable"), true);
  EXPECT_EQ(at(doc, "/camera_projection_surface_location_pixels_mapping/enable"), false);

  // Every pacing row of the main loop has its pause, and every new-frame key its rule.
  for (const char* name : {"person", "tape", "tape_calibration", "person_calibration", "motor_release", "standby", "none"}) {
    const json d = conf->get("main_loop_delay_seconds")->at(name);
    EXPECT_TRUE(d.is_number() && d.get<double>() > 0) << name;
  }
  for (const char* name : {"dim_wink", "finger", "standby", "person", "person_calibration", "tape", "tape_calibration"})
    EXPECT_TRUE(conf->get("force_process_with_latest_image")->at(name).is_boolean()) << name;

  // No password ships with the sample, and the text form hides whatever is set later.
  EXPECT_EQ(at(doc, "/vnc2flv/vncpasswd"), "");
  conf->modify("vnc2flv", [](json& s) { s["vncpasswd"] = "s3cret"; });
  EXPECT_EQ(conf->str().find("s3cret"), std::string::npos);
}

TEST(SampleConf, FifoChannelsAndNullValuesAreRollhubs) {
  auto conf = load_sample();
  const json pipe = *conf->get("pipe");
  auto names = [](const json& m) {
    std::vector<std::string> out;
    for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
    return out;
  };
  EXPECT_EQ(names(pipe.at("inputs")),
            (std::vector<std::string>{"vision", "cart_status_vision", "person_calibration", "tape_calibration"}));
  // The controller opens the outputs in the file's order.
  EXPECT_EQ(names(pipe.at("outputs")), (std::vector<std::string>{"mode_change", "person", "tape", "vision",
                                                                 "person_calibration", "tape_calibration"}));

  // rollhub's own paths, from its configuration record's defaults.
  const auto defaults = rollhub::Config{}.path;
  const std::vector<std::pair<std::string, std::string>> shared = {
      {"/outputs/mode_change/file", defaults.rollhubInputPipe},
      {"/outputs/person/file", defaults.visionPersonPipe},
      {"/outputs/tape/file", defaults.visionLinePipe},
      {"/outputs/vision/file", defaults.visionErrorPipe},
      {"/inputs/vision/file", defaults.visionInputPipe},
      {"/inputs/cart_status_vision/file", defaults.rollhubVisionInfo},
  };
  for (const auto& [pointer, path] : shared) EXPECT_EQ(at(pipe, pointer), path) << pointer;
  // The calibration FIFOs exist only on the vision side and the calibration client's.
  EXPECT_EQ(at(pipe, "/inputs/person_calibration/file"), "/tmp/person_calibration_pipe_input");
  EXPECT_EQ(at(pipe, "/inputs/tape_calibration/file"), "/tmp/tape_calibration_pipe_input");
  EXPECT_EQ(at(pipe, "/outputs/person_calibration/file"), "/tmp/person_calibration_pipe_output");
  EXPECT_EQ(at(pipe, "/outputs/tape_calibration/file"), "/tmp/tape_calibration_pipe_output");
  // Ten channels, ten FIFOs: a shared path would make the vision read its own replies.
  std::set<std::string> paths;
  for (const char* side : {"inputs", "outputs"})
    for (const auto& [name, entry] : pipe.at(side).items()) paths.insert(entry.at("file").get<std::string>());
  EXPECT_EQ(paths.size(), 10u);

  // The null values equal the lost and fault values of rollhub's shipped configuration,
  // read by rollhub's own reader (its placeholders filled as scripts/run fills them).
  testkit::TempDir dir;
  std::string text = testkit::read_file(std::string(CART_SOURCE_DIR) + "/rollhub/files/init/config.json");
  const std::vector<std::pair<std::string, std::string>> fill = {
      {"@DIR@", dir.str()}, {"@CARRUM_DEVICE@", "/dev/null"}, {"@IMU_ENABLE@", "false"}, {"@IMU_BUS@", "sim"}};
  for (const auto& [from, to] : fill)
    for (auto p = text.find(from); p != std::string::npos; p = text.find(from, p + to.size())) text.replace(p, from.size(), to);
  testkit::write_file(dir / "config.json", text);
  rollhub::Config cfg;
  auto [log, sink] = testkit::capture_logger("rollhub");
  ASSERT_TRUE(rollhub::readConfigFile((dir / "config.json").string(), cfg, *log));
  EXPECT_EQ(conf->get("person_distance_null_value")->get<int>(), cfg.VTK.visionLostValue);
  EXPECT_EQ(conf->get("camera_image_retrieval_null_value")->get<int>(), cfg.VTK.visionFaultValue);
  EXPECT_EQ(conf->get("person_distance_null_value")->get<int>(), cfg.VTM.visionLostValue);
  // ... and the protocol's, which are rollhub's defaults.
  EXPECT_EQ(conf->get("person_distance_null_value")->get<int>(), protocol::kPersonLostDistance);
  EXPECT_EQ(conf->get("camera_image_retrieval_null_value")->get<int>(), protocol::kNoNewFrameDistance);
  EXPECT_EQ(rollhub::Config{}.VTK.visionFaultValue, protocol::kNoNewFrameDistance);
  // The two null values lie above every real distance rollhub accepts.
  EXPECT_GT(cfg.VTK.visionFaultValue, cfg.VTK.visionValidValue);

  EXPECT_EQ(*conf->get("max_seconds_since_input_pipe_read"), 0.05);
  EXPECT_EQ(*conf->get("max_seconds_since_vision_error_update"), 1);
}

TEST(SampleConf, CalibrationTablesBuildPlausibleMaps) {
  auto conf = load_sample();
  // Each map's direction across the image, and a few readings it must give.
  struct Reading {
    double pixel, value, tolerance;
  };
  struct Case {
    std::string section;
    bool shift;
    int extent;     // pixels along the map's axis
    int direction;  // +1: never decreases along the axis, -1: never increases
    std::vector<Reading> readings;
  };
  const std::vector<Case> cases = {
      // Feet at the bottom row are about 1.3 m away, at mid-height about 3.7 m.
      {"distance_pixels_mapping", false, 480, -1, {{479, 1261, 100}, {240, 3732, 200}}},
      {"angle_pixels_map_horizontal", true, 640, +1, {{0, -30, 2}, {320, 0, 1}, {639, 30, 2}}},
      {"angle_pixels_map_vertical", true, 480, -1, {{0, 23, 2}, {240, 0, 1}, {479, -23, 2}}},
      {"camera_projection_distance_pixels_mapping", false, 480, -1, {{0, 3480, 20}, {479, 1301, 20}}},
      {"camera_projection_horizontal_length_pixels_mapping", false, 640, +1, {{0, -654, 10}, {320, 0, 10}, {639, 654, 10}}},
  };
  for (const auto& c : cases) {
    const auto map = map_of(*conf, c.section, c.shift);
    ASSERT_TRUE(map) << c.section;
    for (int p = 1; p < c.extent; ++p)
      ASSERT_GE(c.direction * ((*map)(p) - (*map)(p - 1)), 0) << c.section << " turns at " << p;
    for (const auto& [pixel, value, tol] : c.readings) EXPECT_NEAR((*map)(pixel), value, tol) << c.section << " at " << pixel;
  }

  // The pinhole values measure in the same unit: a person filling half to most of the
  // image height stands inside the range the distance table covers.
  const auto distance = map_of(*conf, "distance_pixels_mapping", false);
  const json pin = active(*conf->get("distance_between_target_and_camera_parameters"));
  for (double box_height : {200.0, 400.0}) {
    const auto d = util::get_distance_by_camera_image(pin.at("focal_length").get<double>(), pin.at("target_height").get<double>(),
                                                      480, box_height, pin.at("camera_height").get<double>());
    EXPECT_GE(d, (*distance)(479)) << box_height;
    EXPECT_LE(d, (*distance)(200)) << box_height;
  }
}

TEST(SampleConf, ProjectionRectangleGivesAPerspectiveTransform) {
  auto conf = load_sample();
  const json window = active(*conf->get("camera")).at("window_resolution");
  const float W = window.at(0).get<float>(), H = window.at(1).get<float>();
  const json points = active(*conf->get("camera_projection_rect_points")).at("value");
  ASSERT_EQ(points.size(), 4u);
  std::vector<cv::Point2f> src;
  for (const auto& p : points) src.emplace_back(p.at(0).get<float>(), p.at(1).get<float>());
  // Top-left, top-right, bottom-right, bottom-left, inside the image.
  EXPECT_LT(src[0].x, src[1].x);
  EXPECT_LT(src[3].x, src[2].x);
  EXPECT_LT(src[0].y, src[3].y);
  EXPECT_LT(src[1].y, src[2].y);
  for (const auto& p : src) EXPECT_TRUE(p.x >= 0 && p.x < W && p.y >= 0 && p.y < H) << p;

  const std::vector<cv::Point2f> dst = {{0, 0}, {W - 1, 0}, {W - 1, H - 1}, {0, H - 1}};
  const cv::Mat M = cv::getPerspectiveTransform(src, dst);
  cv::Mat IM;
  cv::invert(M, IM, cv::DECOMP_SVD);
  std::vector<cv::Point2f> there, back;
  cv::perspectiveTransform(src, there, M);
  cv::perspectiveTransform(dst, back, IM);
  for (int i = 0; i < 4; ++i) {
    EXPECT_LT(cv::norm(there[i] - dst[i]), 1e-2) << i;
    EXPECT_LT(cv::norm(back[i] - src[i]), 1e-2) << i;
  }

  // The rectangle's far and near edges lie where the bird's-eye distance table puts the
  // view's first and last rows.
  const auto ground = map_of(*conf, "distance_pixels_mapping", false);
  const auto bird = map_of(*conf, "camera_projection_distance_pixels_mapping", false);
  EXPECT_NEAR((*ground)(src[0].y), (*bird)(0), 0.05 * (*bird)(0));
  EXPECT_NEAR((*ground)(src[3].y), (*bird)(H - 1), 0.05 * (*bird)(H - 1));
}

TEST(SampleConf, BothPersonDetectorsLoadAndFindPeople) {
  auto conf = load_sample();
  const auto distance = map_of(*conf, "distance_pixels_mapping", false);
  const auto horz = map_of(*conf, "angle_pixels_map_horizontal", true);
  const auto vert = map_of(*conf, "angle_pixels_map_vertical", true);
  const char* video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  const bool have_video = std::filesystem::exists(video);
  for (const char* section : {"person", "person2"}) {
    SCOPED_TRACE(section);
    auto [logger, sink] = testkit::capture_logger(section);
    Figurer figurer(conf, conf->get(section), logger, distance, horz, vert);
    ASSERT_TRUE(testkit::wait_until([&] { return figurer.load_finished(); }));
    ASSERT_TRUE(figurer.model()) << testing::PrintToString(sink->texts());
    EXPECT_FALSE(Faulter().has_error(ERROR_BITPOS::X3BPU));

    const json res = active(*conf->get(section)).at("image_resolution");
    const cv::Size size(res.at(0).get<int>(), res.at(1).get<int>());
    EXPECT_TRUE(figurer.process(platform::camera::synthetic_frame(0, size.width, size.height), {0, 0},
                                {size.width, size.height}).ret_result);
    if (!have_video) continue;  // people to find come from the pedestrian clip
    cv::VideoCapture cap(video);
    cv::Mat frame, image;
    int with_people = 0;
    for (int i = 0; i < 8 && cap.read(frame); ++i) {
      cv::resize(frame, image, size);
      const auto r = figurer.process(image, {0, 0}, {size.width, size.height});
      ASSERT_TRUE(r.ret_result);
      with_people += !r.ret_bboxs.empty();
      for (const auto& p : r.ret_bboxs) {
        EXPECT_GE(p->distance0, distance->min_y()) << p->to_string();
        EXPECT_LE(p->distance0, distance->max_y()) << p->to_string();
        EXPECT_LE(std::abs(p->angle), horz->max_y()) << p->to_string();
      }
    }
    EXPECT_GE(with_people, 4);
    EXPECT_FALSE(Faulter().has_error(ERROR_BITPOS::INFERENCE));
  }
}

TEST(SampleConf, TrackerBuildsAndFollowsTheDetectorsPeople) {
  auto conf = load_sample();
  auto [logger, sink] = testkit::capture_logger("tracker");
  Tracker tracker(conf, logger);
  EXPECT_TRUE(tracker.sorter);
  EXPECT_TRUE(tracker.featurer);
  const char* video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  if (!std::filesystem::exists(video)) GTEST_SKIP() << "opencv-doc sample video not installed";
  Figurer figurer(conf, conf->get("person"), logger, map_of(*conf, "distance_pixels_mapping", false),
                  map_of(*conf, "angle_pixels_map_horizontal", true), map_of(*conf, "angle_pixels_map_vertical", true));
  ASSERT_TRUE(testkit::wait_until([&] { return figurer.load_finished(); }));
  cv::VideoCapture cap(video);
  cv::Mat frame, image;
  std::shared_ptr<FigureMark> prev;
  int found = 0;
  for (int i = 0; i < 8 && cap.read(frame); ++i) {
    cv::resize(frame, image, cv::Size(640, 480));
    const auto people = figurer.process(image, {0, 0}, {640, 480});
    ASSERT_TRUE(people.ret_result);
    const auto now = std::chrono::system_clock::now();
    const auto r = tracker.process(image, {0, 0}, people.ret_bboxs, !prev, prev, now);
    ASSERT_TRUE(r.ret_frame) << testing::PrintToString(sink->texts());
    const auto target = prev ? tracker.max_similarity_target : tracker.max_area_target;
    if (r.ret_result && target) {
      ++found;
      prev = std::make_shared<FigureMark>(*target);
      prev->target_assigned_datetime = now;
    }
  }
  EXPECT_GE(found, 2);  // the CPU model misses people in some frames
  for (const auto& line : sink->lines()) EXPECT_NE(line.level, spdlog::level::err) << line.text;
}

// With the display on, the tracker writes its notes at the bottom left of the picture that the
// main window shows, where the display's worker block of person following stands too (camera,
// hand and cover-the-lens lines, 70 to 120 rows above the bottom): with the sample's sizes the
// notes stay below that block.
TEST(SampleConf, TheTrackersNotesKeepClearOfTheDisplaysWorkerBlock) {
  auto conf = load_sample();
  conf->set("debug", true);
  const char* video = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
  if (!std::filesystem::exists(video)) GTEST_SKIP() << "opencv-doc sample video not installed";
  auto [logger, sink] = testkit::capture_logger("tracker");
  Tracker tracker(conf, logger);
  Figurer figurer(conf, conf->get("person"), logger, map_of(*conf, "distance_pixels_mapping", false),
                  map_of(*conf, "angle_pixels_map_horizontal", true), map_of(*conf, "angle_pixels_map_vertical", true));
  ASSERT_TRUE(testkit::wait_until([&] { return figurer.load_finished(); }));

  // The block's lines as the display draws them (baseline rows above the bottom, scale), each
  // as wide as its longest text and as tall as its letters.
  const int H = 480;
  std::vector<cv::Rect> block;
  for (const auto& [rows_up, scale] : std::vector<std::pair<int, double>>{
           {70, 0.75}, {80, 1.0}, {90, 0.75}, {100, 0.75}, {110, 0.75}, {120, 0.75}}) {
    int baseline = 0;
    const cv::Size size = cv::getTextSize("CAMID:  12, FRZN: 123/123", cv::FONT_HERSHEY_PLAIN, scale, 1, &baseline);
    block.emplace_back(5, H - rows_up - size.height, size.width, size.height);
  }
  const cv::Vec3b yellow(0, 255, 255);

  cv::VideoCapture cap(video);
  cv::Mat frame, image;
  std::shared_ptr<FigureMark> prev;
  int notes = 0;
  for (int i = 0; i < 12 && cap.read(frame); ++i) {
    cv::resize(frame, image, cv::Size(640, H));
    const auto people = figurer.process(image, {0, 0}, {640, H});
    ASSERT_TRUE(people.ret_result);
    const auto now = std::chrono::system_clock::now();
    const auto r = tracker.process(image, {0, 0}, people.ret_bboxs, !prev, prev, now);
    ASSERT_TRUE(r.ret_frame);
    const auto target = prev ? tracker.max_similarity_target : tracker.max_area_target;
    if (r.ret_result && target) {
      prev = std::make_shared<FigureMark>(*target);
      prev->target_assigned_datetime = now;
    }
    // The tracker's writing: yellow pixels that the frame did not have.
    const cv::Mat& drawn = *r.ret_frame;
    for (const cv::Rect& line : block)
      for (int y = line.y; y < line.y + line.height; ++y)
        for (int x = line.x; x < line.x + line.width; ++x)
          EXPECT_FALSE(drawn.at<cv::Vec3b>(y, x) == yellow && image.at<cv::Vec3b>(y, x) != yellow)
              << "a tracker note at (" << x << ", " << y << ") in pass " << i;
    for (int y = H - 65; y < H; ++y)
      for (int x = 5; x < 60; ++x) notes += drawn.at<cv::Vec3b>(y, x) == yellow && image.at<cv::Vec3b>(y, x) != yellow;
    if (HasFailure()) break;
  }
  EXPECT_GT(notes, 0) << "the tracker wrote no notes below the block";
}

TEST(SampleConf, CameraStreamDeliversFramesAndStops) {
  testkit::TempDir dir;
  auto conf = sample_in(dir);
  const json entry = active(*conf->get("camera"));
  auto [logger, sink] = testkit::capture_logger("vs");
  auto cam = std::make_shared<BoardCam>(conf, entry, logger);
  cam->stop_pause = 2.0;  // time to end on the exit command, even slowed by the sanitizers
  EXPECT_EQ(cam->start(), cam);
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto r = cam->read();
    return r.resized_frame && r.window_frame;
  })) << testing::PrintToString(sink->texts());
  const auto r = cam->read();
  EXPECT_EQ(r.resized_frame->size(), cv::Size(640, 480));
  EXPECT_EQ(r.window_frame->size(), cv::Size(640, 480));
  // The synthetic figure walks, so the frame-change flag comes up.
  EXPECT_TRUE(testkit::wait_until([&] { return cam->read().frames_difference_measure_ratio == 1; }));
  EXPECT_FALSE(Faulter().has_error(ERROR_BITPOS::CAMERA));

  cam->stop();
  EXPECT_TRUE(testkit::wait_until([&] { return cam->finished(); }, std::chrono::seconds(30)));
  std::weak_ptr<BoardCam> weak = cam;
  cam.reset();
  EXPECT_TRUE(testkit::wait_until([&] { return weak.expired(); }));
  // The worker ended on the exit command, not by force, and left no frame block behind.
  EXPECT_TRUE(sink->contains("BoardCam stop-5"));
  EXPECT_TRUE(my_blocks().empty());
}

TEST(SampleConf, FifoReaderTakesEveryInputChannelAndOutputsOpen) {
  testkit::TempDir dir;
  auto conf = sample_in(dir);
  auto [logger, sink] = testkit::capture_logger("input_pipes_procstream");
  auto feed = std::make_unique<FifoFeed>(logger, conf);
  feed->start();
  const json pipe = *conf->get("pipe");
  for (const auto& [name, entry] : pipe.at("inputs").items()) {
    const std::string path = entry.at("file").get<std::string>();
    const std::string message = name + " message\n";
    // The worker creates the FIFO and holds it open; then a writer gets in at once.
    ASSERT_TRUE(testkit::wait_until([&] { return testkit::write_fifo(path, message); })) << path;
    EXPECT_TRUE(testkit::wait_until([&] {
      const auto got = feed->read(name).entry;
      return got && got->first == name + " message";
    })) << name;
  }
  feed->stop();
  EXPECT_TRUE(sink->contains("FifoFeed stop-e"));

  // Every output entry is an endpoint description the controller can open.
  for (const auto& [name, entry] : pipe.at("outputs").items()) {
    platform::Pipe out(entry, logger, platform::Pipe::Role::output);
    struct stat st {};
    ASSERT_EQ(::lstat(entry.at("file").get<std::string>().c_str(), &st), 0) << name;
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << name;
  }
}

TEST(SampleConf, CommandRunnerRunsWithTheSectionsTuning) {
  testkit::TempDir dir;
  auto conf = sample_in(dir);
  auto [logger, sink] = testkit::capture_logger("cpu_temp");
  // `nice` prints the niceness the runner's worker gave itself and its commands.
  Commander runner("nice", logger, conf);
  runner.start();
  const std::string expected = std::to_string(conf->get("command")->at("niceness").get<int>());
  EXPECT_TRUE(testkit::wait_until([&] { return runner.get_result() == expected; })) << runner.get_result();
  runner.stop();
  EXPECT_TRUE(sink->contains("Commander stop-e"));
  EXPECT_EQ(runner.get_result(), expected);
}

TEST(SampleConf, InertialWorkerReportsFromTheSimulatedChip) {
  auto conf = load_sample();
  auto [logger, sink] = testkit::capture_logger("inertor");
  Inertor inertor(logger, conf);
  ASSERT_TRUE(testkit::wait_until([&] { return inertor.has_imu(); }));
  // The chip lies level and still at 25 degrees: every angle reads 0.
  ASSERT_TRUE(testkit::wait_until([&] { return inertor[IMU_STATUS::YAW].has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(inertor.str(), "Temp:25.00, Roll:0.00, Pitch:0.00, Yaw:0.00");
  inertor.stop();
  EXPECT_TRUE(sink->contains("Inertor stop-e"));
}

// The tape calibration's settings find the tape of the synthetic tape scene at the window
// size and store the projection rectangle the sample itself holds (within a few pixels).
TEST(SampleConf, TapeCalibrationFindsTheSceneTape) {
  testkit::TempDir dir;
  const auto overlay_file = dir / "vision.d.json";
  testkit::write_file(overlay_file, "{}");
  json doc = load_sample()->copy();
  for (const char* key : {"original_saved_image", "original_resized_saved_image", "projected_saved_image"})
    doc["calibration"][key] = (dir / key).string() + ".jpg";
  auto conf = Conf::from_json(doc);
  auto [logger, sink] = testkit::capture_logger("tape_caler");
  const json window = at(doc, "/camera/synthetic/window_resolution");
  TapeCalibrationer caler(conf, logger, overlay_file.string(), {window[0].get<int>(), window[1].get<int>()});
  const auto r = caler.process(platform::camera::tape_scene_frame(0, window[0].get<int>(), window[1].get<int>()),
                               static_cast<std::int64_t>(MODE::TAPECALIBRATION_PROJECTION));
  ASSERT_TRUE(r.ok) << fmt::format("{}", fmt::join(sink->texts(), "\n"));
  const json stored = json::parse(testkit::read_file(overlay_file)).at("camera_projection_rect_points").at("0").at("value");
  const json sample = at(doc, "/camera_projection_rect_points/default/value");
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t k = 0; k < 2; ++k) EXPECT_NEAR(stored[i][k].get<int>(), sample[i][k].get<int>(), 3) << i;
}

// The person calibration starts its distance table at the frame's bottom row with the
// sample's shortest distance, the first pair of the sample's own distance table.
TEST(SampleConf, PersonCalibrationStartsFromTheSampleTable) {
  auto conf = load_sample();
  auto [logger, sink] = testkit::capture_logger("person_caler");
  const json resize = at(conf->copy(), "/camera/synthetic/resize_resolution");
  PersonCalibrationer caler(conf, logger, "unused", {resize[0].get<int>(), resize[1].get<int>()});
  const std::string first = at(conf->copy(), "/distance_pixels_mapping/default/value").get<std::string>();
  EXPECT_EQ(caler._get_map_pixel_distance_string(), first.substr(0, first.find(',')));
  EXPECT_EQ(caler.angle_pixels_map_horizontal_centerx_pixel, 320);
}
