// The set-up order, the stop order, the controller thread, the pixel maps and projection,
// and the records folder with its log file.

#include <opencv2/core.hpp>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fakes.hpp"
#include "testkit/wait.hpp"

using fakes::ControllerTest;
using fakes::json;
using vision::Controller;

namespace {

// Drops the events whose text starts with "popen " and keeps the rest in their order, so a list of
// component events can be compared whole without pinning the shell commands run in between.
// Calling rfind with position 0 only tests the start of the string, so an event with "popen "
// further in is kept.
std::vector<std::string> without_popen(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (auto& e : events)
    if (e.rfind("popen ", 0) != 0) out.push_back(e);
  return out;
}

// Keeps the texts logged under exactly "oculo3.controller", in the order captured. Other loggers
// that share the sink, such as oculo3.conf, are left out, so positions in the result count the
// controller's own lines.
std::vector<std::string> controller_texts(const testkit::CaptureSink& sink) {
  std::vector<std::string> out;
  for (auto& l : sink.lines())
    if (l.logger == "oculo3.controller") out.push_back(l.text);
  return out;
}

// Maps a point through a 3x3 perspective matrix: the first two rows give scaled coordinates, and
// dividing by the third row's value w turns them back into pixels. The matrix must hold doubles,
// because at<double> does not convert, and w must not be zero for the point.
cv::Point2d apply(const cv::Mat& M, double x, double y) {
  const double w = M.at<double>(2, 0) * x + M.at<double>(2, 1) * y + M.at<double>(2, 2);
  return {(M.at<double>(0, 0) * x + M.at<double>(0, 1) * y + M.at<double>(0, 2)) / w,
          (M.at<double>(1, 0) * x + M.at<double>(1, 1) * y + M.at<double>(1, 2)) / w};
}

}  // namespace

// The fake builder records an event as each component is built, started or stopped, so comparing
// the whole list pins both the members and their order. _initialize and _finalize are called
// directly here, which runs them on the test's own thread with no passes between them.
TEST_F(ControllerTest, SetUpBuildsEveryComponentInOrderAndTheStopSequenceEndsThemInOrder) {
  Controller c(load(fakes::sample_document(dir.path(), true)), built->builder);
  c._initialize();
  EXPECT_EQ(without_popen(built->rec->events()),
            (std::vector<std::string>{"vs", "vs.start", "figurer1", "figurer2", "tracker", "person_caler 400x300",
                                      "tape_caler 640x480", "dimwinker mode 0 pause 0", "dimwinker.start", "waysider",
                                      "finger mode 0 pause 0", "finger.start", "input_pipes_procstream",
                                      "input_pipes_procstream.start", "output mode_change", "output person",
                                      "output tape", "output vision", "output person_calibration",
                                      "output tape_calibration", "exhibitor", "exhibitor.start",
                                      "name_slide outline 17", "name_slide cartposes 17",
                                      "setmousecallback_slide outline true", "name_slide main 17", "cpu_temp",
                                      "cpu_temp.start", "bpu0_ratio", "bpu0_ratio.start", "bpu1_ratio",
                                      "bpu1_ratio.start", "dev_get_buf_timeout", "dev_get_buf_timeout.start"}));
  EXPECT_TRUE(c.tracker && c.waysider && c.dimwinker && c.finger);
  EXPECT_EQ(c.FIGURER, c.figurer1);
  EXPECT_EQ(c.current_cart_mode, 0);
  EXPECT_EQ(c.current_cartroad_mode, "");
  EXPECT_FALSE(c.read_input_pipe_data_vision_timestamp);
  // The assertion has to be fatal, because the next line dereferences the pointer.
  ASSERT_TRUE(c.current_cart_status);
  EXPECT_FALSE((*c.current_cart_status)[vision::CART_STATUS::PAUSE]);

  // The controller's own lines, in order, with the machine probes filled in.
  const std::string NAME = c.records_subfolder();
  const auto texts = controller_texts(*sink);
  const std::vector<std::string> head = {"[INFO] Setting records_subfolder to: " + NAME,
                                         "[INFO] pid: " + std::to_string(::getpid())};
  // Fatal on purpose: with fewer than two lines, begin() + 2 below would run past the end of the
  // vector.
  ASSERT_GE(texts.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 2), head);
  // Only the first two lines are held to a position. These need only occur somewhere among the
  // controller's texts, so moving one of them within the set-up does not fail the test.
  for (const char* line :
       {"[INFO] Board version: None", "[INFO] Kernel version: Linux cart 6.1.0 aarch64", "[INFO] new global variables...",
        "[INFO] creating distance/angle formulas...", "d1: 479:50,400:100,300:200,240:400",
        "h1: 0:-30,160:-15,320:0,480:15,639:30", "r1: [[200, 250], [440, 250], [600, 470], [40, 470]]",
        "[INFO] creating camera instance...", "[INFO] creating communication channels...",
        "[INFO] creating patrolmans objects..."})
    EXPECT_NE(std::find(texts.begin(), texts.end(), line), texts.end()) << line;

  // Clearing the recorder leaves only the stop sequence in the list compared below.
  built->rec->clear();
  c._finalize();
  // The stop order is not the start order reversed: dimwinker and finger go first, vs comes after
  // the exhibitor, and the two sleeps close the sequence. The list is compared unfiltered, so a
  // popen during the stop would fail it too.
  EXPECT_EQ(built->rec->events(),
            (std::vector<std::string>{"dimwinker.stop", "finger.stop", "stop_vncrecord", "exhibitor.stop", "vs.stop",
                                      "cpu_temp.stop", "bpu0_ratio.stop", "bpu1_ratio.stop", "dev_get_buf_timeout.stop",
                                      "input_pipes_procstream.stop", "sleep 1", "sleep 0.5"}));
}

TEST_F(ControllerTest, SwitchedOffFeaturesAreNothingAndNameNoWindow) {
  Controller c(load(fakes::sample_document(dir.path(), false)), built->builder);
  c._initialize();
  EXPECT_FALSE(c.tracker || c.waysider || c.dimwinker || c.finger);
  EXPECT_TRUE(built->rec->matching("name_slide").empty());
  EXPECT_TRUE(built->rec->matching("setmousecallback").empty());
  built->rec->clear();
  c._finalize();
  // With dimwinker and finger absent there is nothing to stop ahead of the recorder, so the
  // sequence begins at its third step, stop_vncrecord.
  EXPECT_EQ(built->rec->events().front(), "stop_vncrecord");
}

TEST_F(ControllerTest, ListedDevicesHaveTheirInterruptsBoundToCpu3) {
  auto doc = fakes::sample_document(dir.path(), false);
  doc["irq_devices_toARMCoreNo3"] = 1;
  // The uneven spaces matter: names are split on whitespace, and leading, trailing and doubled
  // blanks must not yield an empty device name.
  doc["irq_devices"] = "  sif  mipi_host0 ";
  Controller c(load(doc), built->builder);
  c._initialize();
  // The 8 is a CPU bit mask with one bit per core: 1 << 3 = 8 selects core 3 alone.
  EXPECT_EQ(built->rec->matching("irq "), (std::vector<std::string>{"irq sif 8", "irq mipi_host0 8"}));
  c._finalize();
}

TEST_F(ControllerTest, AFailingStopEndsTheStopSequenceThere) {
  Controller c(load(fakes::sample_document(dir.path(), false)), built->builder);
  c._initialize();
  built->rec->clear();
  // The armed event is still recorded before it throws, which is why "vs.stop" appears as the last
  // entry below. The later stops and both sleeps are skipped.
  built->rec->fail("vs.stop");
  EXPECT_THROW(c._finalize(), std::runtime_error);
  EXPECT_EQ(built->rec->events(), (std::vector<std::string>{"stop_vncrecord", "exhibitor.stop", "vs.stop"}));
}

TEST_F(ControllerTest, ASetUpErrorKeepsWhatWasStartedBeforeIt) {
  auto doc = fakes::sample_document(dir.path(), false);
  doc.erase("person2");
  Controller c(load(doc), built->builder);
  EXPECT_THROW(c._initialize(), std::runtime_error);
  // vs.start has no matching vs.stop: a set-up that throws does not undo its earlier steps, so the
  // caller is left with a running camera component.
  EXPECT_EQ(without_popen(built->rec->events()), (std::vector<std::string>{"vs", "vs.start", "figurer1", "figurer2"}));

  // Without a calibration overlay the set-up stops at the calibrations.
  auto no_overlay = fakes::sample_document(dir.path(), false);
  const auto path = dir.path() / "plain.json";
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before the Conf below reads it.
  std::ofstream(path) << no_overlay.dump();
  Controller d(std::make_shared<vision::Conf>(path.string()), built->builder);
  EXPECT_THROW(d._initialize(), vision::KeyError);
}

TEST_F(ControllerTest, StopBeforeStartStillSetsUpAndStopsOnTheThread) {
  Controller c(load(fakes::sample_document(dir.path(), false)), built->builder);
  // A stop requested before the thread exists must not be lost, and a second request must change
  // nothing. The thread then sets everything up, makes no pass and goes straight to the stop
  // sequence.
  c.stop();
  c.stop();
  c.start();
  ASSERT_TRUE(c.wait(std::chrono::seconds(60)));
  EXPECT_FALSE(c.failure());
  EXPECT_FALSE(c.running);
  // Read only after wait has returned, when the thread has finished and the list no longer grows.
  const auto events = built->rec->events();
  EXPECT_NE(std::find(events.begin(), events.end(), "cpu_temp.start"), events.end());
  EXPECT_EQ(events.back(), "sleep 0.5");  // no pass: no per-mode pause before the stop sequence
}

TEST_F(ControllerTest, PassesPauseByModeAndANumberWithoutAModePausesAsNone) {
  auto doc = fakes::sample_document(dir.path(), false);
  // Each mode gets its own delay, so the recorded sleep tells which one the loop used: mode 0
  // takes standby, mode 2 takes person, and 22, which has no mode name, falls back to none.
  doc["main_loop_delay_seconds"] = {{"standby", 0.25}, {"person", 0.125}, {"none", 0.5}};
  Controller c(load(doc), built->builder);
  c.start();
  ASSERT_TRUE(testkit::wait_until([&] { return !built->rec->matching("sleep 0.25").empty(); }, std::chrono::seconds(60)));
  c.current_cart_mode = 2;
  ASSERT_TRUE(testkit::wait_until([&] { return !built->rec->matching("sleep 0.125").empty(); }, std::chrono::seconds(60)));
  c.current_cart_mode = 22;
  // The clear comes after the mode change, and two sleeps are awaited to show that the loop keeps
  // passing. The check must come before stop(), because the stop sequence ends with a sleep of 0.5
  // of its own.
  built->rec->clear();
  ASSERT_TRUE(testkit::wait_until([&] { return built->rec->matching("sleep 0.5").size() >= 2; }, std::chrono::seconds(60)));
  c.stop();
  ASSERT_TRUE(c.wait(std::chrono::seconds(60)));
  EXPECT_FALSE(c.failure());
  EXPECT_TRUE(sink->matching("controller fullstop").size() == 1);
}

TEST_F(ControllerTest, AStopErrorAfterTheLastPassEndsTheThreadWithRunningStillTrue) {
  Controller c(load(fakes::sample_document(dir.path(), false)), built->builder);
  c.start();
  // Waiting for running makes sure the loop has been entered. Otherwise the stop could be taken
  // before the first pass, which is the case of another test.
  ASSERT_TRUE(testkit::wait_until([&] { return c.running.load(); }, std::chrono::seconds(60)));
  built->rec->fail("exhibitor.stop");
  c.stop();
  ASSERT_TRUE(c.wait(std::chrono::seconds(60)));
  ASSERT_TRUE(c.failure());
  EXPECT_EQ(*c.failure(), "exhibitor.stop failed");
  // The exception leaves the stop sequence before running is cleared, so after a failed stop this
  // flag does not tell whether the thread is alive; wait and failure do. After a normal end it is
  // false.
  EXPECT_TRUE(c.running);
  EXPECT_TRUE(built->rec->matching("cpu_temp.stop").empty());
}

TEST_F(ControllerTest, PixelMapsAndProjectionFromTheCalibrationOverlay) {
  // The overlay's tables win over the main file's, as a calibration writes them.
  auto doc = fakes::sample_document(dir.path(), false);
  // Builds one row per vertical pixel and one cell per horizontal pixel, each cell holding a pair
  // of sideways and forward values. Column 320, row 400 gives 320 / 2 - 160 = 0 and 1000 - 2 * 400
  // = 200, the pair expected below. Column 639 gives 159, as the division is on integers.
  json grid = json::array();
  for (int y : {300, 400, 479}) {
    json row = json::array();
    for (int x : {0, 320, 639}) row.push_back({x / 2 - 160, 1000 - 2 * y});
    grid.push_back(row);
  }
  const json overlay = {
      {"camera_projection_rect_points", {{"r2", {{"value", {{100, 200}, {540, 200}, {639, 479}, {0, 479}}}}}, {"index", "r2"}}},
      {"camera_projection_surface_location_pixels_mapping",
       {{"enable", 1},
        {"index", "s1"},
        {"horizontal_axis_pixels", {0, 320, 639}},
        {"vertical_axis_pixels", {300, 400, 479}},
        {"polyfit_deg", 1},
        {"s1", {{"value", grid}}}}},
      {"angle_pixels_map_horizontal", {{"pixel_shift", 20}}},
  };
  std::ofstream(dir.path() / "vision.d.json") << overlay.dump();
  auto conf = load(doc);
  Controller c(conf, built->builder);
  c._initialize();

  EXPECT_EQ(c.camera_window_resolution, json({640, 480}));
  ASSERT_TRUE(c.DISTANCE_PIXELS_FUN && c.HORZ_ANGLE_PIXELS_FUN && c.VERT_ANGLE_PIXELS_FUN &&
              c.CAMERA_PROJECTION_DISTANCE_PIXELS_FUN && c.CAMERA_PROJECTION_HORIZONTAL_LENGTH_PIXELS_FUN);
  // The shift moves the horizontal map only: its zero bearing moves from column 320 to 340.
  EXPECT_NEAR((*c.HORZ_ANGLE_PIXELS_FUN)(340), 0.0, 1.0);
  EXPECT_LT((*c.DISTANCE_PIXELS_FUN)(479), (*c.DISTANCE_PIXELS_FUN)(300));  // nearer at the bottom
  ASSERT_TRUE(c.CAMERA_PROJECTION_SURFACE_LOCATION_PIXELS_FUN);
  // This point is a node of the grid, and the table is linear but for the rounding at column 639,
  // so a fit of degree 1 must return the cell itself after conversion to integers.
  EXPECT_EQ((*c.CAMERA_PROJECTION_SURFACE_LOCATION_PIXELS_FUN)(320, 400), (std::pair<std::int64_t, std::int64_t>{0, 200}));
  EXPECT_EQ(c.FOCAL_LENGTH, json(2.8));

  // The rectangle fills the window: its corners go to the window's last column and row.
  ASSERT_EQ(c.camera_projection_rect.rows, 4);
  // The rectangle's points run clockwise from the top left, so the first must land on (0, 0) and
  // the third, already at the window's corner, must stay at (639, 479).
  const auto tl = apply(c.camera_projection_M, 100, 200), br = apply(c.camera_projection_M, 639, 479);
  EXPECT_NEAR(tl.x, 0, 1e-6);
  EXPECT_NEAR(tl.y, 0, 1e-6);
  EXPECT_NEAR(br.x, 639, 1e-6);
  EXPECT_NEAR(br.y, 479, 1e-6);
  // Checks the inverse matrix on a corner not used above: the window's top right goes back to the
  // rectangle's second point, (540, 200).
  const auto back = apply(c.camera_projection_IM, 639, 0);
  EXPECT_NEAR(back.x, 540, 1e-6);
  EXPECT_NEAR(back.y, 200, 1e-6);
  c._finalize();

  // A rectangle of three points stops the set-up at the transform, after the new array is kept.
  std::ofstream(dir.path() / "vision.d.json")
      << json({{"camera_projection_rect_points", {{"index", "r2"}, {"r2", {{"value", {{0, 0}, {10, 0}, {10, 10}}}}}}},
               {"camera_projection_surface_location_pixels_mapping", {{"enable", 0}}}})
             .dump();
  // The controller shares this Conf, so re-reading the files is enough for its next set-up to see
  // the new overlay.
  conf->readAll();
  // A marker value: a set-up that completes leaves the mode at 0, so finding 5 afterwards proves
  // that the reset was not reached.
  c.current_cart_mode = 5;
  EXPECT_THROW(c._initialize(), std::exception);
  EXPECT_EQ(c.camera_projection_rect.rows, 3);
  EXPECT_FALSE(c.CAMERA_PROJECTION_SURFACE_LOCATION_PIXELS_FUN);  // dropped before the failing step
  EXPECT_EQ(c.current_cart_mode, 5);                               // not reached
}

TEST_F(ControllerTest, RecordsFolderHoldsTheLogFileAndTheConfigurationKnowsItsName) {
  Controller c(load(fakes::sample_document(dir.path(), false)), built->builder);
  ::umask(0);
  c._initialize();
  const std::string NAME = c.records_subfolder();
  // Eight digits of date, an underscore and six digits of time make 15 characters.
  EXPECT_EQ(NAME.size(), 15u);  // %Y%m%d_%H%M%S
  const auto folder = dir.path() / "tmp" / NAME;
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // the vision's own from the set-up on, whatever the mask
  // umask can only be read by setting it: the call returns the mask the set-up left, 077, and puts
  // 022 in force for the rest of the process.
  EXPECT_EQ(::umask(022), 077u);
  EXPECT_EQ((*c.conf->get("settings"))["records_subfolder"], json(NAME));
  c._finalize();

  ASSERT_EQ(::stat((folder / ("oculo3_" + NAME + ".log")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string log = testkit::read_file(folder / ("oculo3_" + NAME + ".log"));
  EXPECT_NE(log.find(" oculo3.controller INFO [INFO] Setting records_subfolder to: " + NAME + "\n"), std::string::npos);
  // The configuration dump (a debug record) shows the folder name and hides the recorder's
  // password.
  EXPECT_NE(log.find(" oculo3.conf DEBUG {"), std::string::npos);
  EXPECT_EQ(log.find(" oculo3.conf INFO {"), std::string::npos);
  EXPECT_NE(log.find("\"records_subfolder\":\"" + NAME + "\""), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

// A records folder format that gives no usable folder name ends the set-up with a line that
// names it, before any folder or log file is made (an empty name put the log into "tmp"
// itself, as tmp/oculo3_.log).
TEST_F(ControllerTest, ARecordsFolderFormatWithoutAUsableNameIsReported) {
  // 300 letters plus a four-digit year expand to 304 bytes, over the limit of 255 for one folder
  // name. The message quotes only the first 60 characters of the format.
  const std::string long_format = std::string(300, 'x') + "%Y";
  struct Case {
    json format;
    std::string error;
  };
  const Case cases[] = {
      {"", "records_subfolder_timestamp_format '' gives an empty folder name"},
      {long_format, "records_subfolder_timestamp_format '" + std::string(60, 'x') +
                        "'... gives a folder name of 304 bytes, more than 255"},
      {5, "records_subfolder_timestamp_format is 5, not a time format"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    json doc = fakes::sample_document(dir.path(), false);
    doc["records_subfolder_timestamp_format"] = k.format;
    Controller c(load(doc), built->builder);
    // Caught by hand rather than with EXPECT_THROW, because the exact text is the point here.
    // ADD_FAILURE does not throw, so it cannot end up in the handler.
    try {
      c._initialize();
      ADD_FAILURE() << "the set-up went through";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), k.error);
    }
    // The cases share one directory, so a folder left by one of them would fail the later ones as
    // well.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tmp"));
  }
}
