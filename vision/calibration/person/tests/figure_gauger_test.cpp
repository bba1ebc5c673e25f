/*
 * Drives the person calibrator with hand-made boxes on plain gray frames and checks its numbers,
 * its log lines, the overlay file and the pixels it draws. A fixture supplies the configuration,
 * the overlay file, the capturing logger and the calibrator, and is built anew for each test and
 * for many single cases, since recorded pairs and told failures would carry over. The tests go
 * from reading the configuration, through building and saving the table, to whole steps. Expected
 * positions are worked out by adding or subtracting the window's offset.
 */
#include "vision/figure_gauger.hpp"

#include "person_fixture.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

using namespace vision;
using persontest::Person;

namespace {

// The gray has equal channels of 120, so no untouched pixel can be taken for the pure red, black
// or white of the drawings.
cv::Mat gray(int w = 400, int h = 300) { return cv::Mat(h, w, CV_8UC3, cv::Scalar::all(120)); }

// A person box in window coordinates.
std::shared_ptr<FigureMark> person(int x0, int y0, int x1, int y1) {
  // Width, height and area are derived from the corners, so a test states only the box's edges.
  return std::make_shared<FigureMark>(x0, y0, x1, y1, x1 - x0, y1 - y0, std::int64_t{(x1 - x0) * (y1 - y0)}, 90,
                                      FigureMark::Pair{400, 300});
}

}  // namespace

// ---- state -----------------------------------------------------------------------------------

TEST(PersonCalibrationerState, ResetReadsTheShiftAndTheBearingZeroColumn) {
  Person p;
  EXPECT_EQ(p.caler->w, 400);
  EXPECT_EQ(p.caler->h, 300);
  EXPECT_EQ(p.caler->angle_pixels_map_horizontal_centerx_pixel, 200);
  // "x" serves as the overlay path because construction does not open that file: the reset reads
  // the running configuration alone.
  EXPECT_EQ(PersonCalibrationer(p.conf, p.logger, "x", {640, 480}).h, 480);

  struct Case {
    json shift;
    std::string table;
    std::optional<std::int64_t> want_shift, want_centre;  // nothing: the reset fails
  };
  // The first two shifts are cut towards zero. 210 wins as the last column with bearing 0, and a
  // table without such a column gives 0. The failing cases have an empty last pair, a bearing that
  // is no integer and a shift that is no number.
  const Case cases[] = {
      {12.9, "0:-30,200:0,210:0,400:30", 12, 210},
      {-12.9, "0:-30,400:30", -12, 0},
      {" 7 ", "0:0", 7, 0},
      {0, "0:-30,200:0,", {}, {}},
      {0, "0:-30,200:0.5", {}, {}},
      {"x", "0:0", {}, {}},
  };
  for (const auto& c : cases) {
    p.conf->modify("angle_pixels_map_horizontal", [&](json& s) {
      s["pixel_shift"] = c.shift;
      s["d"]["value"] = c.table;
    });
    // A pair is planted before the reset, so that the check for an empty table has something to
    // prove.
    p.caler->pixels_distances[100] = 200;
    if (!c.want_shift) {
      // Some of these cases fail after part of the state was read, so no values are compared for
      // them.
      EXPECT_ANY_THROW(p.caler->reset()) << c.table;
      continue;
    }
    p.sink->clear();
    p.caler->reset();
    EXPECT_EQ(p.caler->angle_pixels_map_horizontal_pixel_shift, *c.want_shift) << c.table;
    EXPECT_EQ(p.caler->angle_pixels_map_horizontal_centerx_pixel, *c.want_centre) << c.table;
    EXPECT_TRUE(p.caler->pixels_distances.empty());
    // The whole list is compared, which also shows that a successful reset logs nothing more.
    EXPECT_EQ(p.sink->texts(), std::vector<std::string>{"--------------- PersonCalibrationer:reset ---------------"});
  }
  // The constructor resets the calibrator, so the missing section already fails while the fixture
  // is built.
  EXPECT_ANY_THROW(Person([](json& d) { d.erase("angle_pixels_map_horizontal"); }));
}

TEST(PersonDistanceTable, RowsMustRiseAsTheDistanceGrows) {
  struct Case {
    std::map<std::int64_t, std::int64_t> pairs;
    std::string text;
    std::vector<std::string> errors;
  };
  // A row must lie strictly above the last kept one. In the fourth case 300 equals the picture
  // height and the second 250 equals the row just kept, so both are refused. A refused row does
  // not move the limit: in the second case 200 is still measured against 250.
  const Case cases[] = {
      {{}, "300:50", {}},
      {{{100, 250}, {150, 260}, {200, 200}}, "300:50,250:100,200:200", {"NG: (150, 260)"}},
      {{{100, 250}, {90, 260}}, "300:50,260:90,250:100", {}},  // by distance, not by arrival
      {{{100, 300}, {120, 250}, {130, 250}}, "300:50,250:120", {"NG: (100, 300)", "NG: (130, 250)"}},
      {{{10, 280}}, "300:50,280:10", {}},
  };
  for (const auto& c : cases) {
    // A new fixture for each case starts with no errors, so the list compared below belongs to
    // this table alone.
    Person p;
    p.caler->pixels_distances = c.pairs;
    EXPECT_EQ(p.caler->_get_map_pixel_distance_string(), c.text);
    EXPECT_EQ(p.errors(), c.errors) << c.text;
  }
  // The real number keeps its ".0" in the text, as the configuration gives it.
  Person real([](json& d) { d["calibration"]["map_shortest_distance"] = 50.0; });
  EXPECT_EQ(real.caler->_get_map_pixel_distance_string(), "300:50.0");
  Person none([](json& d) { d["calibration"].erase("map_shortest_distance"); });
  EXPECT_ANY_THROW(none.caler->_get_map_pixel_distance_string());
}

// ---- overlay writes -----------------------------------------------------------------------------

TEST(PersonSave, TheTableAndTheShiftReplaceTheirSectionsWhole) {
  Person p;
  // Both sections start with entries that the saves must drop, and they stand in the order the
  // result has to keep.
  testkit::write_file(p.overlay_file, R"({"x": 5, "angle_pixels_map_horizontal": {"index": "0", "0": {"value": "0:0"},
      "pixel_shift": 3}, "distance_pixels_mapping": {"index": "2", "0": {"value": "1:1"}, "2": {"value": "2:2"}}})");
  p.caler->pixels_distances = {{100, 250}};
  ASSERT_TRUE(p.caler->save());
  // The second save starts from the file the first one wrote, so the expected text holds both
  // changes.
  p.caler->angle_pixels_map_horizontal_pixel_shift = -7;
  ASSERT_TRUE(p.caler->save2());
  EXPECT_EQ(testkit::read_file(p.overlay_file),
            "{\n"
            "    \"x\": 5,\n"
            "    \"angle_pixels_map_horizontal\": {\n"
            "        \"pixel_shift\": -7\n"
            "    },\n"
            "    \"distance_pixels_mapping\": {\n"
            "        \"index\": \"0\",\n"
            "        \"0\": {\n"
            "            \"value\": \"300:50,250:100\"\n"
            "        }\n"
            "    }\n"
            "}");
  const auto texts = p.sink->texts();
  EXPECT_EQ(texts.front(), "SAVE: 300:50,250:100");
  EXPECT_TRUE(p.sink->contains("SAVE2: -7"));
  // Nothing changes in memory: the object and the running configuration keep their values
  // until the configuration is read again.
  EXPECT_EQ(p.caler->angle_pixels_map_horizontal_pixel_shift, -7);
  EXPECT_EQ(p.caler->pixels_distances.size(), 1u);
  EXPECT_EQ(p.conf->get("angle_pixels_map_horizontal")->at("pixel_shift"), json(0));
  EXPECT_FALSE(p.conf->get("distance_pixels_mapping")->contains("0"));
  // Reading the configuration again is what brings the saved values into use.
  ASSERT_TRUE(p.conf->readAll());
  const auto angle = p.conf->get("angle_pixels_map_horizontal");
  EXPECT_EQ(angle->at("pixel_shift"), json(-7));
  // The overlay's section now holds the shift alone, yet the bearing table is still there after
  // the reading: the overlay is merged over the other configuration and does not replace its
  // sections.
  EXPECT_EQ(angle->at("d").at("value"), json("0:-30,200:0,400:30"));
  EXPECT_EQ(p.conf->get("distance_pixels_mapping")->at("0").at("value"), json("300:50,250:100"));
  EXPECT_EQ(p.conf->get("distance_pixels_mapping")->at("index"), json("0"));
}

TEST(PersonSave, NothingToStoreAndFailuresAreReported) {
  {
    Person p;  // an empty table: the SAVE line only, the file untouched
    EXPECT_TRUE(p.caler->save());
    EXPECT_EQ(p.sink->texts(), std::vector<std::string>{"SAVE: 300:50"});
    EXPECT_EQ(testkit::read_file(p.overlay_file), "{}");
  }
  {
    Person p;  // no overlay: each logs its line and one error, returns false, creates nothing
    std::filesystem::remove(p.overlay_file);
    p.caler->pixels_distances = {{100, 250}};
    EXPECT_FALSE(p.caler->save());
    p.caler->angle_pixels_map_horizontal_pixel_shift = 12;
    EXPECT_FALSE(p.caler->save2());
    EXPECT_TRUE(p.sink->contains(spdlog::level::info, "SAVE2: 12"));
    // Both saves fail for the same reason, but each has its own told-once state, so two errors are
    // logged.
    EXPECT_EQ(p.errors().size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(p.overlay_file));
  }
  {
    Person p;  // an overlay with a comment stays byte for byte
    const std::string text = "{\n  // mine\n  \"a\": 1\n}";
    testkit::write_file(p.overlay_file, text);
    // The comment makes the text invalid JSON, so the save is refused before anything is written.
    EXPECT_FALSE(p.caler->save2());
    EXPECT_EQ(testkit::read_file(p.overlay_file), text);
    EXPECT_EQ(p.conf->get("angle_pixels_map_horizontal")->at("pixel_shift"), json(0));
  }
}

// ---- the step ------------------------------------------------------------------------------------

TEST(PersonStep, ADistanceRecordsTheFeetRowInFullFrameCoordinates) {
  Person p;
  const cv::Mat frame = gray();
  // The box ends at row 200 of a window that starts 40 rows down, which makes row 240 of the full
  // frame.
  const auto r = p.caler->process(frame, {0, 40}, {400, 300}, person(150, 20, 200, 200), "300");
  EXPECT_TRUE(r.result && r.settled);
  EXPECT_EQ(r.personpixels, 240);
  EXPECT_EQ(r.persondistance, 300);
  EXPECT_EQ(p.caler->pixels_distances, (std::map<std::int64_t, std::int64_t>{{300, 240}}));
  EXPECT_EQ(cv::norm(frame, gray(), cv::NORM_INF), 0);  // the frame is not drawn on
  // The red box and the red request digits in the middle.
  EXPECT_EQ(r.image.at<cv::Vec3b>(100, 150), cv::Vec3b(0, 0, 255));
  cv::Mat red;
  cv::inRange(r.image(cv::Rect(150, 130, 100, 40)), cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
  EXPECT_GT(cv::countNonZero(red), 50);
  // The table's lines: rows 300 and 240 of the full frame are 260 and 200 of the window.
  EXPECT_EQ(r.image.at<cv::Vec3b>(260, 10), cv::Vec3b(0, 0, 0));
  EXPECT_EQ(r.image.at<cv::Vec3b>(200, 10), cv::Vec3b(0, 0, 0));
  // PNG loses nothing, so the saved image must equal the returned one pixel for pixel.
  EXPECT_EQ(cv::norm(cv::imread((p.dir / "person.png").string()), r.image, cv::NORM_INF), 0);
  // The logged line is the table in memory followed by the shift, still 0 here.
  EXPECT_TRUE(p.sink->contains("300:50,240:300 0"));
  // The same distance again replaces its row.
  p.caler->process(frame, {0, 40}, {400, 300}, person(150, 20, 200, 190), "300");
  // The new box ends at row 190, and 190 + 40 = 230.
  EXPECT_EQ(p.caler->pixels_distances.at(300), 230);
}

TEST(PersonStep, SaveAndPixelShift) {
  Person p;
  p.caler->pixels_distances = {{100, 250}};
  // Saving needs nobody in view, so no person is handed over.
  auto r = p.caler->process(gray(), {0, 0}, {400, 300}, nullptr, "0");
  EXPECT_TRUE(r.result && r.settled);
  EXPECT_EQ(std::make_pair(r.persondistance, r.personpixels), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(p.overlay().at("distance_pixels_mapping").at("0").at("value"), json("300:50,250:100"));

  // centerX 330 in a window 10 pixels in: 20 right of the bearing-0 column 320.
  p.caler->angle_pixels_map_horizontal_centerx_pixel = 320;
  r = p.caler->process(gray(), {10, 0}, {400, 300}, person(300, 50, 360, 250), "-1");
  EXPECT_TRUE(r.result);
  EXPECT_EQ(r.personpixels, 20);
  EXPECT_EQ(r.persondistance, 0);
  EXPECT_EQ(p.overlay().at("angle_pixels_map_horizontal").at("pixel_shift"), json(20));
  // The white bearing-0 line at column 320 + 20 - 10 of the window.
  EXPECT_EQ(r.image.at<cv::Vec3b>(5, 330), cv::Vec3b(255, 255, 255));
  // The centre is now 300 with no window offset, and 300 - 320 = -20. The earlier shift of 20
  // plays no part.
  r = p.caler->process(gray(), {0, 0}, {400, 300}, person(270, 50, 330, 250), "-1");
  EXPECT_EQ(r.personpixels, -20);

  // A save that cannot reach the overlay is answered, not retried, and not a success.
  std::filesystem::remove(p.overlay_file);
  // Both tables fail to be stored here, yet the request counts as settled, so the caller can
  // answer it and drop it.
  r = p.caler->process(gray(), {0, 0}, {400, 300}, nullptr, "0");
  EXPECT_FALSE(r.result);
  EXPECT_TRUE(r.settled);
}

TEST(PersonStep, RequestsThatCannotBeCarriedOut) {
  struct Case {
    std::optional<std::string> request;
    bool with_person;
    bool settled;       // answered for good
    std::size_t errors;  // besides the overlay reads
    bool red_digits;
  };
  // "-2" is a readable integer, so it is refused by value and its digits are still drawn. "abc"
  // and "2.5" fail while being read, which skips the drawing. The two requests without a person
  // stay unsettled because a later frame may show one.
  const Case cases[] = {
      {std::nullopt, false, false, 0, false},
      {std::nullopt, true, false, 0, false},
      {"300", false, false, 1, false},  // waits for a person
      {"-1", false, false, 1, false},
      {"-2", true, true, 1, true},
      {"abc", true, true, 1, false},
      {"2.5", true, true, 1, false},
  };
  for (const auto& c : cases) {
    Person p;
    // The overlay holds both parts that a step reads back, so the errors counted below come from
    // the request alone.
    testkit::write_file(p.overlay_file, R"({"distance_pixels_mapping": {"index": "0", "0": {"value": "300:50"}},
        "angle_pixels_map_horizontal": {"pixel_shift": 0}})");
    // The box ends at column 80, well left of the area searched for red below, so its outline
    // cannot be taken for digits.
    const auto r = p.caler->process(gray(), {0, 0}, {400, 300}, c.with_person ? person(20, 50, 80, 250) : nullptr,
                                    c.request);
    const std::string name = c.request.value_or("None");
    EXPECT_FALSE(r.result) << name;
    EXPECT_EQ(r.settled, c.settled) << name;
    // The reply values keep their defaults of -1 when nothing was carried out.
    EXPECT_EQ(std::make_pair(r.persondistance, r.personpixels), std::make_pair(std::int64_t{-1}, std::int64_t{-1}));
    EXPECT_EQ(p.errors().size(), c.errors) << name;
    EXPECT_TRUE(p.caler->pixels_distances.empty()) << name;
    cv::Mat red;
    cv::inRange(r.image(cv::Rect(150, 130, 100, 40)), cv::Scalar(0, 0, 255), cv::Scalar(0, 0, 255), red);
    EXPECT_EQ(cv::countNonZero(red) > 50, c.red_digits) << name;
    const std::string bbox_text = c.with_person ? person(20, 50, 80, 250)->to_string() : "None";
    EXPECT_EQ(p.sink->texts().at(0), name + ": " + bbox_text);
  }
}

TEST(PersonStep, TheOverlayLineShowsWhatIsStoredAndMissingPartsAreLogged) {
  Person p;
  testkit::write_file(p.overlay_file, R"({"distance_pixels_mapping": {"index": "0", "0": {"value": "300:50,200:120"}}})");
  p.caler->process(gray(), {0, 0}, {400, 300});
  // The table is found, so the one error names the missing section by its key.
  EXPECT_EQ(p.errors(), std::vector<std::string>{"'angle_pixels_map_horizontal'"});
  std::filesystem::remove(p.overlay_file);
  p.sink->clear();
  const auto r = p.caler->process(gray(), {0, 0}, {400, 300});
  // With the file gone both reads fail, and each tells its own error. The shift's failure is told
  // although one was told before, because its reason is a different one.
  EXPECT_EQ(p.errors().size(), 2u);
  EXPECT_FALSE(r.image.empty());
}

// Every pass reads the overlay for the tables it shows: a refused overlay (a link at its
// path) and a part missing from it are told once over many passes, each; what is at the
// path changing (a new overlay still without that part, or the link again) tells them again.
// A save refused again the same way is told once too.
TEST(PersonStep, OverlayFailuresOfEveryPassAreToldOnceUntilTheOverlayChanges) {
  Person p;
  // Counts the logged errors that contain the fragment, over the whole life of the fixture, so the
  // expected numbers below are running totals.
  auto count = [&](const std::string& fragment) {
    const auto all = p.errors();
    return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
  };
  testkit::write_file(p.dir / "elsewhere.json", "{}");
  std::filesystem::remove(p.overlay_file);
  std::filesystem::create_symlink(p.dir / "elsewhere.json", p.overlay_file);
  // Twenty passes make forty failed reads, of which the first of each kind is told.
  for (int i = 0; i < 20; ++i) p.caler->process(gray(), {0, 0}, {400, 300});
  EXPECT_EQ(count("is a link, never followed"), 2) << fmt::format("{}", fmt::join(p.errors(), "\n"));  // both reads
  // The distance table is empty, so its save returns before touching the overlay. Saving the shift
  // is the one new failure, which lifts the total from 2 to 3.
  for (int i = 0; i < 20; ++i) p.caler->process(gray(), {0, 0}, {400, 300}, nullptr, std::string("0"));  // save
  EXPECT_EQ(count("is a link, never followed"), 3) << fmt::format("{}", fmt::join(p.errors(), "\n"));

  std::filesystem::remove(p.overlay_file);
  testkit::write_file(p.overlay_file, R"({"distance_pixels_mapping": {"index": "0", "0": {"value": "300:50"}}})");
  // The table now reads well, which clears its told-once state. The shift still fails, but for a
  // new reason, so it is told once more over the twenty passes.
  for (int i = 0; i < 20; ++i) p.caler->process(gray(), {0, 0}, {400, 300});
  EXPECT_EQ(count("'angle_pixels_map_horizontal'"), 1) << fmt::format("{}", fmt::join(p.errors(), "\n"));
  std::filesystem::remove(p.overlay_file);
  std::filesystem::create_symlink(p.dir / "elsewhere.json", p.overlay_file);
  // One pass is enough: the table's state was cleared and the shift's last reason was another one,
  // so both tell the link again, 3 + 2 = 5.
  p.caler->process(gray(), {0, 0}, {400, 300});
  EXPECT_EQ(count("is a link, never followed"), 5) << fmt::format("{}", fmt::join(p.errors(), "\n"));
  // Five lines about the link and one about the missing section make six, so nothing else was
  // logged as an error.
  EXPECT_EQ(p.errors().size(), 6u) << fmt::format("{}", fmt::join(p.errors(), "\n"));
}
