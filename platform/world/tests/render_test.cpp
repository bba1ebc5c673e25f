#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "testkit/child.hpp"
#include "testkit/temp_dir.hpp"
#include "world/render.hpp"
#include "world/scenario.hpp"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kSprites = std::string(CART_SOURCE_DIR) + "/platform/world/data/walkers";

// A "pixel:value,..." table of the sample vision configuration, read between its points.
struct Table {
  std::map<double, double> by_pixel;
  static Table of(const std::string& key) {
    std::ifstream in(std::string(CART_SOURCE_DIR) + "/config/vision.json");
    const json conf = json::parse(in, nullptr, true, true);
    Table t;
    std::stringstream ss(conf.at(key).at("default").at("value").get<std::string>());
    for (std::string pair; std::getline(ss, pair, ',');) {
      const auto colon = pair.find(':');
      t.by_pixel[std::stod(pair.substr(0, colon))] = std::stod(pair.substr(colon + 1));
    }
    return t;
  }
  // The pixel where the table reads `value` (the tables are monotonic), linear between points.
  double pixel_of(double value) const {
    auto prev = by_pixel.begin();
    for (auto it = std::next(prev); it != by_pixel.end(); prev = it++) {
      const double lo = std::min(prev->second, it->second), hi = std::max(prev->second, it->second);
      if (value >= lo && value <= hi)
        return prev->first + (value - prev->second) / (it->second - prev->second) * (it->first - prev->first);
    }
    ADD_FAILURE() << value << " lies outside the table";
    return NAN;
  }
  double value_at(double pixel) const {
    auto prev = by_pixel.begin();
    for (auto it = std::next(prev); it != by_pixel.end(); prev = it++)
      if (pixel >= prev->first && pixel <= it->first)
        return prev->second + (pixel - prev->first) / (it->first - prev->first) * (it->second - prev->second);
    ADD_FAILURE() << pixel << " lies outside the table";
    return NAN;
  }
};

json one_walker(double x, double y, const char* sprite = "walker-01.png") {
  return {{"duration", 10},
          {"walkers", json::array({{{"name", "p"}, {"sprite", sprite}, {"height", 1.7}, {"followed", true},
                                    {"start", {x, y}}, {"path", json::array({{{"wait", 10}}})}}})}};
}

TEST(WorldRender, AWalkerAppearsWhereTheVisionTablesPutItsBearingAndDistance) {
  const Table distance = Table::of("distance_pixels_mapping");          // mm by feet row
  const Table bearing = Table::of("angle_pixels_map_horizontal");       // degrees by column
  const Table elevation = Table::of("angle_pixels_map_vertical");       // degrees from the axis by row
  struct Case {
    world::Pose2 cart;
    double dist_m, bearing_deg;  // where the walker stands as seen from the cart
  };
  const Case cases[] = {
      {{0, 0, 0}, 3.0, 0.0},     // straight ahead at 3 m
      {{0, 0, 0}, 5.0, 0.0},     // far enough to show the head
      {{0, 0, 0}, 3.0, 20.0},    // to the right
      {{0, 0, 0}, 4.0, -15.0},   // to the left
      {{2, 1, 0.6}, 2.0, 10.0},  // the cart moved and turned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.dist_m << " m at " << c.bearing_deg << " deg");
    const double b = (c.cart.heading - c.bearing_deg * M_PI / 180);  // bearing is positive to the right
    const double wx = c.cart.x + c.dist_m * std::cos(b), wy = c.cart.y + c.dist_m * std::sin(b);
    const world::Renderer renderer(world::parse_scenario(one_walker(wx, wy), kSprites));
    cv::Mat img;
    const auto truth = renderer.render(c.cart, 1.0, 640, 480, img);
    ASSERT_EQ(truth.size(), 1u);
    const auto& t = truth[0];
    ASSERT_TRUE(t.visible);
    EXPECT_NEAR(t.distance, c.dist_m, 1e-9);
    EXPECT_NEAR(t.bearing_deg, c.bearing_deg, 1e-9);
    // The feet: the distance table's row for the walker's forward distance.
    const double fwd = c.dist_m * std::cos(c.bearing_deg * M_PI / 180);
    EXPECT_NEAR(t.box.y + t.box.height, distance.pixel_of(fwd * 1000), 3.0);
    // The middle of the box read on the bearing table. The table takes no account of the
    // camera's tilt (a tilted camera sees a point's bearing at a column that depends on its
    // height), so the box's middle reads the bearing within 2 degrees, not exactly.
    EXPECT_NEAR(bearing.value_at(t.box.x + t.box.width / 2.0), c.bearing_deg, 2.0);
    // The top: the head's elevation on the vertical table, or the frame's edge.
    const double head_deg = std::atan2(1.7 - 1.0, fwd) * 180 / M_PI + 15;
    const double top = elevation.pixel_of(std::min(head_deg, 23.0));
    EXPECT_NEAR(t.box.y, head_deg >= 23 ? 0.0 : top, 6.0);
  }
}

TEST(WorldRender, TheWorkedExampleStraightAheadAtThreeMetres) {
  // Camera 1 m up, tilted 15 degrees down, 60 degrees across 640 columns: f = 554.3 px.
  // Feet at 3 m: 38.43 - ... the ray to the feet is atan(1/3) = 18.43 deg below the
  // horizon, 3.43 deg below the axis: row 240 + 554.3 * tan(3.43 deg) = 273.2. The head
  // (0.7 m above the camera) is 28.1 deg above the axis, beyond the frame's 23.4: the box
  // starts at row 0. The picture is 1.7 m * 41/96 wide at a depth of 3.16 m: ~128 px.
  const world::Renderer renderer(world::parse_scenario(one_walker(3, 0), kSprites));
  cv::Mat img;
  const auto t = renderer.render({}, 0.5, 640, 480, img)[0];
  EXPECT_EQ(t.box.y, 0);
  EXPECT_NEAR(t.box.y + t.box.height, 273.2, 2.0);
  EXPECT_NEAR(t.box.x + t.box.width / 2.0, 320, 1.0);
  const cv::Mat sprite = cv::imread(kSprites + "/walker-01.png", cv::IMREAD_UNCHANGED);
  const double width_m = 1.7 * sprite.cols / sprite.rows;
  const double depth = 3 * std::cos(15 * M_PI / 180) + std::sin(15 * M_PI / 180);
  EXPECT_NEAR(t.box.width, 554.26 * width_m / depth, 3.0);
  EXPECT_DOUBLE_EQ(t.seen, 1.0);
  // The walker's picture is drawn there: its middle differs from the empty floor.
  cv::Mat empty;
  world::Renderer(world::parse_scenario(one_walker(30, 30), kSprites)).render({}, 0.5, 640, 480, empty);
  const cv::Rect mid(t.box.x + t.box.width / 3, 150, t.box.width / 3, 60);
  EXPECT_GT(cv::norm(img(mid), empty(mid), cv::NORM_L1) / mid.area(), 20.0);
  // At half the size every box is half as large (the vision asks for other sizes too).
  cv::Mat small;
  const auto h = renderer.render({}, 0.5, 320, 240, small)[0];
  EXPECT_NEAR(h.box.height, t.box.height / 2.0, 1.0);
  EXPECT_NEAR(h.box.x, t.box.x / 2.0, 1.0);
}

TEST(WorldRender, NearWalkersHideFarOnesAndWalkersOutOfViewHaveNoBox) {
  json j = one_walker(6, 0);
  auto w = j["walkers"][0];
  w["followed"] = false;
  auto near = w, behind = w, aside = w;
  near["start"] = {3, 0.1};
  near["sprite"] = "walker-05.png";
  behind["start"] = {-3, 0};
  aside["start"] = {2, 3};  // 56 degrees to the left, beyond the 30 of the view
  j["walkers"].push_back(near);
  j["walkers"].push_back(behind);
  j["walkers"].push_back(aside);
  const world::Renderer renderer(world::parse_scenario(j, kSprites));
  cv::Mat img;
  const auto t = renderer.render({}, 1, 640, 480, img);
  EXPECT_TRUE(t[0].visible);
  EXPECT_LT(t[0].seen, 0.5) << "the far walker is mostly behind the near one";
  EXPECT_TRUE(t[0].followed);
  EXPECT_DOUBLE_EQ(t[1].seen, 1.0);
  EXPECT_TRUE((t[0].box & t[1].box).area() > 0);
  for (int i : {2, 3}) {
    EXPECT_TRUE(t[i].present);
    EXPECT_FALSE(t[i].visible) << i;
    EXPECT_TRUE(t[i].box.empty()) << i;
  }
  // Walking the cart forward moves the floor under it: the pictures differ below the horizon.
  cv::Mat moved;
  renderer.render({0.2, 0, 0}, 1, 640, 480, moved);
  EXPECT_GT(cv::norm(img.rowRange(400, 480), moved.rowRange(400, 480), cv::NORM_L1) / (80 * 640), 5.0);
}

TEST(WorldScenario, TheCameraCanComeFromTheVisionConfiguration) {
  // The sample configuration's tables: 60 degrees across, 1 m up, 15 degrees down.
  std::ifstream in(std::string(CART_SOURCE_DIR) + "/config/vision.json");
  const auto c = world::camera_from_vision(json::parse(in, nullptr, true, true));
  EXPECT_NEAR(c.hfov_deg, 60, 0.3);
  EXPECT_NEAR(c.height_m, 1.0, 0.01);
  EXPECT_NEAR(c.tilt_deg, 15, 0.1);
  EXPECT_EQ(c.width, 640);
  EXPECT_EQ(c.height, 480);
  EXPECT_EQ(c.fps, 10);
  // In a scenario, relative to its folder; keys beside it win.
  json j = one_walker(3, 0);
  j["camera"] = {{"from_vision", "config/vision.json"}, {"fps", 5}};
  const auto s = world::parse_scenario(j, kSprites, CART_SOURCE_DIR);
  EXPECT_NEAR(s.camera.tilt_deg, 15, 0.1);
  EXPECT_EQ(s.camera.fps, 5);
  j["camera"] = {{"from_vision", "config/none.json"}};
  EXPECT_THROW(world::parse_scenario(j, kSprites, CART_SOURCE_DIR), std::invalid_argument);
  EXPECT_THROW(world::camera_from_vision(json::object()), std::invalid_argument);
}

TEST(WorldScenario, WalkersFollowTheirPathsInTime) {
  const json j = {{"walkers",
                   json::array({{{"sprite", "walker-01.png"},
                                 {"followed", true},
                                 {"start", {0, 0}},
                                 {"speed", 1.0},
                                 {"appear", 1.0},
                                 {"after", "vanish"},
                                 {"path", json::array({{{"to", {3, 0}}},
                                                       {{"wait", 2}},
                                                       {{"to", {3, 4}}, {"speed", 2.0}},
                                                       {{"to", {0, 4}}, {"at", 12.0}}})}}})}};
  const auto s = world::parse_scenario(j, kSprites);
  const auto& w = s.walkers[0];
  struct Case {
    double t;
    bool present, moving;
    double x, y;
  };
  const Case cases[] = {
      {0.5, false, false, 0, 0},  // not yet there: at its start
      {1.0, true, true, 0, 0},    {2.5, true, true, 1.5, 0}, {4.5, true, false, 3, 0},  // the stop
      {6.0, true, true, 3, 0},    {7.0, true, true, 3, 2},   // 2 m/s up to y = 4 at 8 s
      {10.0, true, true, 1.5, 4}, // 3 m from 8 s to 12 s
      {12.0, false, false, 0, 4}, // vanished at its end, where it stays on record
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const auto st = w.at(c.t);
    EXPECT_EQ(st.present, c.present);
    EXPECT_EQ(st.moving, c.moving);
    EXPECT_NEAR(st.x, c.x, 1e-9);
    EXPECT_NEAR(st.y, c.y, 1e-9);
  }
  EXPECT_EQ(s.followed, 0);
}

TEST(WorldScenario, MalformedScenariosAreRefusedWithTheirFault) {
  const json good = one_walker(3, 0);
  struct Case {
    const char* what;
    std::function<void(json&)> spoil;
  };
  const Case cases[] = {
      {"no walkers", [](json& j) { j["walkers"] = json::array(); }},
      {"nobody followed", [](json& j) { j["walkers"][0]["followed"] = false; }},
      {"two followed", [](json& j) { j["walkers"].push_back(j["walkers"][0]); }},
      {"no sprite", [](json& j) { j["walkers"][0].erase("sprite"); }},
      {"bad point", [](json& j) { j["walkers"][0]["start"] = {1}; }},
      {"arrival before start", [](json& j) { j["walkers"][0]["path"] = {{{"to", {1, 1}}, {"at", 0}}}; }},
      {"zero speed", [](json& j) { j["walkers"][0]["path"] = {{{"to", {1, 1}}, {"speed", 0}}}; }},
      {"unknown step", [](json& j) { j["walkers"][0]["path"] = {{{"jump", 1}}}; }},
      {"bad keep band", [](json& j) { j["keep"] = {{"min", 3}, {"max", 2}}; }},
      {"bad camera", [](json& j) { j["camera"] = {{"hfov_deg", 0}}; }},
      {"name not text", [](json& j) { j["walkers"][0]["name"] = 5; }},
      {"followed not bool", [](json& j) { j["walkers"][0]["followed"] = "yes"; }},
  };
  EXPECT_NO_THROW(world::parse_scenario(good, kSprites));
  for (const auto& c : cases) {
    json j = good;
    c.spoil(j);
    EXPECT_THROW(world::parse_scenario(j, kSprites), std::invalid_argument) << c.what;
  }
}

}  // namespace

namespace {

TEST(WorldScenario, TheShippedScenariosLoadAndStartWithTheirPersonInView) {
  const fs::path dir = fs::path(CART_SOURCE_DIR) / "platform/world/scenarios";
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    SCOPED_TRACE(entry.path().string());
    const auto s = world::load_scenario(entry.path().string());
    names.insert(s.name);
    EXPECT_EQ(s.name, entry.path().stem().string());
    const world::Renderer renderer(s);  // every picture readable
    cv::Mat img;
    const auto t = renderer.render(s.cart_start, 0, s.camera.width, s.camera.height, img);
    const auto& person = t[static_cast<std::size_t>(s.followed)];
    EXPECT_TRUE(person.visible);
    EXPECT_GT(person.distance, s.keep_min_m);
    EXPECT_LT(person.distance, s.keep_max_m);
    EXPECT_DOUBLE_EQ(person.seen, 1.0);
  }
  for (const char* n : {"alone", "crossing", "occlusion", "stop", "leave", "short"}) EXPECT_TRUE(names.count(n)) << n;
  const auto s = world::load_scenario((dir / "short.json").string());
  EXPECT_GE(s.duration_s, 20);
  EXPECT_LE(s.duration_s, 30);
  EXPECT_EQ(s.walkers.size(), 1u);
}

}  // namespace

namespace {

TEST(WorldMap, ShowsTheCartAndTheFollowedWalkerWhereTheyStand) {
  // 480 px for 24 m: 20 px a metre, the cart in the middle, world x upwards, y to the left.
  json j = one_walker(4, 2);
  const auto s = world::parse_scenario(j, kSprites);
  const cv::Mat map = world::render_map(s, {1, 0, M_PI / 2}, 0.0);
  ASSERT_EQ(map.size(), cv::Size(480, 480));
  auto at = [&](double x, double y) {
    return map.at<cv::Vec3b>(static_cast<int>(240 - (x - 1) * 20), static_cast<int>(240 - y * 20));
  };
  EXPECT_EQ(at(4, 2), cv::Vec3b(40, 40, 220)) << "the followed walker in red";
  EXPECT_EQ(at(1, 0.3), cv::Vec3b(160, 90, 30)) << "the cart, pointing to +y (up the map is +x)";
  EXPECT_NE(at(1.3, 0), cv::Vec3b(160, 90, 30));
}

TEST(WorldView, WritesTheViewAndTheMapSideBySide) {
  testkit::TempDir dir("world-view");
  const std::string out = (dir / "view.png").string();
  testkit::Child view({std::string(CART_BINARY_DIR) + "/platform/world/world-view",
                       std::string(CART_SOURCE_DIR) + "/platform/world/scenarios/alone.json", "--pose",
                       (dir / "none").string(), "--at", "2", "--out", out});
  ASSERT_EQ(view.wait(), 0);
  const cv::Mat img = cv::imread(out);
  EXPECT_EQ(img.size(), cv::Size(640 + 480, 480));
}

}  // namespace
