// Route following end to end: rollhub drives the simulated motor box, the vision service
// watches the synthetic road with road following on, rollhub is put into route following
// through its command FIFO (as scripts/run --route does), and the road words on the vision
// input drive ahead ("i", the demo's first step), record a path ("a", "b") and replay one
// ("s"): the wheel-target messages reach rollhub, the heartbeat frames on the box carry them
// (and the box's echo of them shows in the heartbeat record), and the end of the path stops
// the wheels. No station clicks are needed for any of it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>
#include <string>
#include <utility>

#include "e2e_run.hpp"
#include "testkit/regex.hpp"
#include "rollhub/state.hpp"

namespace {

using namespace e2e;
using Pair = std::pair<int, int>;  // left, right

// The replay's forward speed (road.min_linear_speed), set apart from the manoeuvres' 300.
constexpr int kSpeed = 120;

// A path in the recorder's format (odometer, yaw, CR LF): a straight leg, then a left turn
// of 3 degrees a row. One row is replayed per new frame, so each leg lasts two seconds at
// the road camera's 15 frames a second (longer when frames come slower): many heartbeats.
std::string recorded_path() {
  std::string csv;
  double yaw = 10.0;
  for (int i = 0; i < 60; ++i) {
    if (i >= 30) yaw += 3.0;
    csv += fmt::format("{},{:.1f}\r\n", i * 40, yaw);
  }
  return csv;
}

// Every wheel-target pair rollhub logged as received ("LR[release]:left right").
std::vector<Pair> received(const std::string& rtlog) {
  static const std::regex lr(R"(LR\[0\]:(-?\d+) (-?\d+))");
  std::vector<Pair> out;
  for (auto it = std::sregex_iterator(rtlog.begin(), rtlog.end(), lr); it != std::sregex_iterator(); ++it)
    out.emplace_back(std::stoi((*it)[1]), std::stoi((*it)[2]));
  return out;
}

bool moving(const Pair& p) { return p.first != 0 || p.second != 0; }

TEST(RouteEndToEnd, AReplayedPathDrivesTheWheelsAndItsEndStopsThem) {
  testkit::TempDir dir("route-e2e");
  const std::string d = dir.str();
  fs::create_directories(dir / "init");
  fs::create_directories(dir / "vision" / "tmp");

  carrumsim::SimProcess sim(kSim, dir / "box");
  write_rollhub_conf(dir.path(), sim.device());  // the shipped settings log each "LR" message
  Child hub({kRollhub, "--dir", d}, dir.path(), dir / "rollhub.out");
  ASSERT_TRUE(testkit::wait_until([&] { return all_logs(dir / "rtlog").find("enter SB") != std::string::npos; }, 30s));

  // The vision service as scripts/run --route sets it up: the road camera, road following
  // on, the route map beside the configuration.
  std::string conf = sample_vision_conf(dir.path());
  conf = replace_in_section(conf, "\n  \"camera\": {", "\"index\": \"video\"", "\"index\": \"road\"");
  conf = replace_in_section(conf, "\n  \"road\": {", "\"enable\": false", "\"enable\": true");
  conf = replace_in_section(conf, "\n  \"road\": {", "\"min_linear_speed\": 150",
                            fmt::format("\"min_linear_speed\": {}", kSpeed));
  ASSERT_FALSE(HasFailure());
  testkit::write_file(dir / "vision" / "vision.json", conf);
  testkit::write_file(dir / "vision" / "vision.d.json", "{}");
  fs::copy_file(CART_SOURCE_DIR "/config/route_map.png", dir / "vision" / "route_map.png");
  Child host({kHost, "--conf", "vision.json", "--overlay", "vision.d.json"}, dir / "vision", dir / "vision" / "host.out");
  auto vision_log_has = [&](const std::string& text) {
    return all_logs(dir / "vision").find(text) != std::string::npos;
  };
  ASSERT_TRUE(testkit::wait_until([&] { return vision_log_has("controller startup"); }, 120s))
      << testkit::read_file(dir / "vision" / "host.out");

  // Route following, asked of rollhub until it enters it; the vision service follows.
  ASSERT_TRUE(write_until(
      dir / "rollhub_pipe_input", "ModeChange:VTR",
      [&] { return all_logs(dir / "rtlog").find("enter VTR") != std::string::npos; }, 60s));
  ASSERT_TRUE(testkit::wait_until([&] { return vision_log_has("update current_cart_mode to 3"); }, 60s))
      << all_logs(dir / "vision").substr(0, 20000);

  auto road_word = [&](const std::string& word) {
    return write_until(
        dir / "vision_pipe_input", word, [&] { return vision_log_has("update cartroad_mode to " + word); }, 60s);
  };

  // The demo's first step (scripts/run --route): the road word "i" drives the cart ahead at
  // road.max_linear_speed, and the box, which reports the targets it drives with as a real
  // one does, shows them in rollhub's heartbeat record.
  const std::size_t before_forward = sim.frames().size();
  ASSERT_TRUE(road_word("i"));
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        for (auto& hb : heartbeats(sim, before_forward))
          if (hb.mode == static_cast<int>(rollhub::CartState::VTR) && Pair{hb.wheelLeft, hb.wheelRight} == Pair{300, 300})
            return true;
        return false;
      },
      60s));
  const std::regex forward_record(R"("cartState":10,[^\n]*"targetSpeed":\{"left":300,"right":300\})");
  ASSERT_TRUE(testkit::wait_until([&] { return std::regex_search(all_logs(dir / "log"), forward_record); }, 60s))
      << all_logs(dir / "log").substr(0, 4000);

  // A recording, as a user makes one: poses of the standing cart (the odometer from
  // rollhub's status lines, the yaw from the vision's own sensor) in the file the replay
  // reads. The road words go beside rollhub's own writes on the same FIFO.
  const fs::path csv = dir / "vision" / "tmp" / "cartpose.csv";
  ASSERT_TRUE(road_word("a"));
  ASSERT_TRUE(testkit::wait_until([&] { return vision_log_has("CARTPOSE: "); }, 60s));
  ASSERT_TRUE(road_word("b"));
  const std::regex recorder_format(R"((-?\d+,-?\d+\.\d+\r\n)+)");
  EXPECT_TRUE(std::regex_match(testkit::read_file(csv), recorder_format)) << testkit::read_file(csv);

  // The sample path the README replays is in the same format.
  EXPECT_TRUE(std::regex_match(testkit::read_file(CART_SOURCE_DIR "/config/route_path.csv"), recorder_format));

  // The test's path takes its place, in the same format, and is replayed.
  const std::string path = recorded_path();
  ASSERT_TRUE(std::regex_match(path, recorder_format));
  testkit::write_file(csv, path);
  // Only what comes from here on counts for the replay: the forward leg moved the wheels too,
  // so its last targets must have left the box first (the end of recording stops them).
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        const auto hbs = heartbeats(sim, before_forward);
        return !hbs.empty() && !moving(Pair{hbs.back().wheelLeft, hbs.back().wheelRight});
      },
      60s));
  const std::size_t since = sim.frames().size();
  const std::size_t rtlog_mark = all_logs(dir / "rtlog").size();
  auto received_since = [&] { return received(all_logs(dir / "rtlog").substr(rtlog_mark)); };
  ASSERT_TRUE(road_word("s"));

  // The path is replayed to its end, which stops the wheels: rollhub's last received pair
  // is 0,0 after moving ones, and so is the box's last heartbeat.
  auto stopped_after_moving = [](const std::vector<Pair>& pairs) {
    bool moved = false;
    for (auto& p : pairs) moved = moved || moving(p);
    return moved && !pairs.empty() && !moving(pairs.back());
  };
  auto box_pairs = [&] {
    std::vector<Pair> out;
    for (auto& hb : heartbeats(sim, since)) out.emplace_back(hb.wheelLeft, hb.wheelRight);
    return out;
  };
  ASSERT_TRUE(testkit::wait_until(
      [&] { return stopped_after_moving(received_since()) && stopped_after_moving(box_pairs()); },
      120s))
      << all_logs(dir / "vision").substr(0, 20000);

  // Each moving pair on the box is one rollhub received, sent in route following. The
  // straight leg runs both wheels at the replay speed; the left turn runs the right wheel
  // faster around that speed (truncation aside), never the left.
  const auto sent = received_since();
  const std::set<Pair> got(sent.begin(), sent.end());
  bool straight = false, left_turn = false;
  for (auto& hb : heartbeats(sim, since)) {
    const Pair p{hb.wheelLeft, hb.wheelRight};
    if (!moving(p)) continue;
    SCOPED_TRACE(fmt::format("heartbeat {},{}", p.first, p.second));
    EXPECT_EQ(hb.mode, static_cast<int>(rollhub::CartState::VTR));
    EXPECT_TRUE(got.count(p));
    EXPECT_LE(p.first, p.second);
    EXPECT_NEAR(p.first + p.second, 2 * kSpeed, 1);
    straight = straight || p == Pair{kSpeed, kSpeed};
    left_turn = left_turn || p.first < p.second;
  }
  EXPECT_TRUE(straight);
  EXPECT_TRUE(left_turn);

  EXPECT_EQ(host.stop(), 0) << testkit::read_file(dir / "vision" / "host.out");
  EXPECT_EQ(hub.stop(), 0);
}

}  // namespace
