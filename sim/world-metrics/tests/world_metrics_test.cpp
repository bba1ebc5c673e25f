// The metrics of a run on small hand-made logs whose answers are worked out by hand.
#include "world_metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "testkit/child.hpp"
#include "testkit/temp_dir.hpp"

using namespace worldmetrics;

namespace {

// Monotonic times 100 .. 110 s; the wall clock runs 1e9 s ahead.
constexpr double kOffset = 1e9;

// A run log line at monotonic time `t`, as rollhub writes it (local time, ":" milliseconds).
std::string logLine(double t, const std::string& level, const std::string& text) {
  const double wall = t + kOffset;
  const auto secs = static_cast<time_t>(std::floor(wall));
  const int ms = static_cast<int>(std::lround((wall - static_cast<double>(secs)) * 1000));
  std::tm tm{};
  localtime_r(&secs, &tm);
  char b[64];
  std::strftime(b, sizeof(b), "%Y-%m-%d %H:%M:%S", &tm);
  char out[256];
  std::snprintf(out, sizeof(out), "[%s:%03d][%s]: %s\n", b, ms, level.c_str(), text.c_str());
  return out;
}

std::string message(int angle, int distance, bool predicted = false) {
  return "vision person buffer:" + std::to_string(angle) + "," + std::to_string(distance) + ",0,40,1,0,1," +
         (predicted ? "1" : "0");
}

// Walker "a" (followed) walks along +x at 1 m/s from (2, 0); walker "b" stands at (8.5, 2).
// The cart drives 2 m behind "a" at the same speed, heading 0, to (10, 0) at 110 s.
struct Shape {
  // Seconds more the world's camera renders after 110 s (as it does while the programs stop
  // after the scenario's end): "a" walks on, the cart stands.
  double after = 0;
  // From this time on "a" is out of the world: parked at its last point, (10, 0).
  double personGone = 1e9;
};
struct HandRun {
  std::string truth = "frame,t,walker,followed,x,y,visible,bx,by,bw,bh,present\n";
  std::string poses = "t,x,y,heading,v_left,v_right\n";
  std::string log;
  int frames = 0;
  explicit HandRun(Shape shape = {}) {
    frames = 101 + static_cast<int>(std::lround(shape.after * 10));
    for (int i = 0; i < frames; ++i) {
      const double t = 100 + i * 0.1;
      const bool in = t < shape.personGone - 1e-6;
      char row[160];
      std::snprintf(row, sizeof(row), "%d,%.3f,a,1,%.3f,0,%d,300,200,40,120,%d\n%d,%.3f,b,0,8.5,2,%d,0,0,0,0,1\n", i, t,
                    in ? 2 + (t - 100) : 2 + (shape.personGone - 100), in, in, i, t, i < 80 ? 1 : 0);
      truth += row;
    }
    for (int i = 0; i <= 200 + static_cast<int>(std::lround(shape.after * 20)); ++i) {
      const double t = 100 + i * 0.05;
      char row[96];
      std::snprintf(row, sizeof(row), "%.3f,%.3f,0,0,1,1\n", t, std::min(t, 110.0) - 100);
      poses += row;
    }
    // The box goes on logging while the programs stop after the world's end: not in the run.
    char stray[64];
    std::snprintf(stray, sizeof(stray), "%.3f,3,5,1.5,0,0\n", 113 + shape.after);
    poses += stray;
    log += logLine(100.0, "info", "enter SB");
    log += logLine(100.5, "info", "enter VTK");
  }
  // Another walker standing at (x, y) in every frame, in the world when `present`.
  void stand(const std::string& name, double x, double y, bool present = true) {
    for (int i = 0; i < frames; ++i) {
      char row[128];
      std::snprintf(row, sizeof(row), "%d,%.3f,%s,0,%.3f,%.3f,0,0,0,0,0,%d\n", i, 100 + i * 0.1, name.c_str(), x, y,
                    present);
      truth += row;
    }
  }
  // Valid messages on "a" (dead ahead, 2 m) every 0.1 s from `from` to `to`.
  void onPerson(double from, double to) {
    for (double t = from; t <= to + 1e-6; t += 0.1) log += logLine(t, "debug", message(0, 2000));
  }
  Metrics compute(const Settings& s = {}) const {
    std::istringstream t(truth), p(poses), l(log);
    return worldmetrics::compute(readTruth(t), readPoses(p), readRunLog(l), kOffset, s);
  }
};

}  // namespace

TEST(WorldMetrics, FollowingTargetsSwitchesLossesAndTheEnd) {
  HandRun run;
  // Messages at 10 Hz from 101.0 s, none from 104.0 to 106.0 s (lost 2.1 s), one pointing
  // at "b" at 107.0 s (from (7, 0): 53.1 degrees to the left, 2.5 m away), one null, one
  // that rollhub cannot read.
  int valid = 0;
  for (int i = 0; i < 90; ++i) {
    const double t = 101.0 + i * 0.1;
    if (t > 103.95 && t < 105.95) continue;
    if (std::abs(t - 107.0) < 0.01) {
      run.log += logLine(t, "debug", message(-53, 2500));
    } else {
      run.log += logLine(t, "debug", message(0, 2000));
    }
    ++valid;
  }
  run.log += logLine(109.95, "debug", message(0, 65535));
  run.log += logLine(109.96, "debug", "vision person buffer:1,2");
  // Before following: not counted.
  run.log += logLine(100.2, "debug", message(0, 2000));

  const Metrics m = run.compute();
  EXPECT_NEAR(m.runSeconds, 10.0, 1e-9);
  EXPECT_NEAR(m.followingSeconds, 9.5, 1e-3);
  EXPECT_NEAR(m.firstFollowDelay, 0.5, 1e-3);
  EXPECT_DOUBLE_EQ(m.visibleShare, 1.0);
  EXPECT_NEAR(m.distMean, 2.0, 1e-3);
  EXPECT_NEAR(m.distP95, 2.0, 1e-3);
  EXPECT_NEAR(m.bandErrMean, 0.0, 1e-9);
  EXPECT_NEAR(m.inBandShare, 1.0, 1e-9);
  EXPECT_NEAR(m.minWalkerDist, 2.0, 1e-3);
  EXPECT_EQ(m.messages, valid + 2);
  EXPECT_EQ(m.unreadable, 1);
  EXPECT_EQ(m.valid, valid);
  EXPECT_NEAR(m.targetShare, (valid - 1.0) / valid, 1e-9);
  EXPECT_EQ(m.matchedNone, 0);
  EXPECT_EQ(m.idSwitches, 2);  // a -> b -> a
  // Bearing error against "a" (dead ahead): 53 degrees once, 0 otherwise.
  EXPECT_NEAR(m.bearingErrMean, 53.0 / valid, 1e-3);
  EXPECT_NEAR(m.bearingErrP95, 0.0, 1e-9);
  EXPECT_EQ(m.lost, 1);
  EXPECT_NEAR(m.refindMean, 2.1, 1e-3);
  EXPECT_NEAR(m.refindMax, 2.1, 1e-3);
  EXPECT_NEAR(m.endDist, 2.0, 1e-3);
  EXPECT_NEAR(m.endBearing, 0.0, 1e-3);
  EXPECT_NEAR(m.cartTurn, 0.0, 1e-9);
  EXPECT_TRUE(m.endBehind);
  for (const auto& [name, value] : fields(m)) {
    if (name == "cart_turn_deg" || name == "end_bearing_deg") {
      EXPECT_EQ(value, "0.0") << name;  // no sign on a zero
    }
  }
}

TEST(WorldMetrics, DistanceAgainstTheBandBearingSignsAndEndingBehindTheWrongWalker) {
  HandRun run;
  // Twenty messages on "a": two 20 degrees to the right of it, the rest dead on.
  for (int i = 0; i < 20; ++i) run.log += logLine(101.0 + i * 0.1, "debug", message(i % 10 == 0 ? 20 : 0, 2000));
  Settings s;
  s.bandMin = 2.5;
  s.bandMax = 3.0;
  Metrics m = run.compute(s);
  EXPECT_NEAR(m.bandErrMean, 0.5, 1e-3);
  EXPECT_NEAR(m.bandErrP95, 0.5, 1e-3);
  EXPECT_NEAR(m.inBandShare, 0.0, 1e-9);
  EXPECT_FALSE(m.endBehind);  // 2 m is too close for this band
  EXPECT_NEAR(m.bearingErrMean, 2.0, 1e-3);
  EXPECT_NEAR(m.bearingErrP95, 20.0, 1e-3);  // nearest rank: the 19th of 20
  EXPECT_EQ(m.lost, 1);                      // no valid message after 103 s: never found again
  EXPECT_EQ(m.refindMean, 0.0);

  // Another walker between the cart and "a" at the end: not behind the right walker.
  HandRun other;
  other.stand("c", 11, 0.2);
  m = other.compute();
  EXPECT_FALSE(m.endBehind);
  EXPECT_NEAR(m.minWalkerDist, 1.0, 0.03);  // "c" at 11 m, the cart reaches 10 m

  // The cart turned left by 90 degrees over the run, with "a" to its right at the end.
  HandRun turned;
  turned.poses = "t,x,y,heading,v_left,v_right\n";
  for (int i = 0; i <= 200; ++i) {
    char row[96];
    std::snprintf(row, sizeof(row), "%.3f,10,-2,%.5f,0,0\n", 100 + i * 0.05, (i / 200.0) * std::acos(-1.0) / 2);
    turned.poses += row;
  }
  m = turned.compute();
  // Angles count to the right, as the person message's bearing: a left turn is negative.
  EXPECT_NEAR(m.cartTurn, -90.0, 1e-3);
  // From (10, -2) facing +y, "a" at (12, 0) lies 45 degrees to the right.
  EXPECT_NEAR(m.endBearing, 45.0, 1e-3);
  EXPECT_NEAR(m.endDist, std::sqrt(8.0), 1e-3);
}

// The world's camera renders before the scenario starts and on for seconds after its end,
// while the programs stop; rollhub enters following just before the scenario starts. Only the
// scenario's span counts.
TEST(WorldMetrics, OnlyTheScenariosSpanIsJudged) {
  HandRun run(Shape{.after = 4});
  // Following from 99.0 s, before the scenario's start at 100 s and the camera's first frame;
  // messages on the person until the vision stops at the scenario's end, 110 s.
  run.log = logLine(98.8, "info", "enter SB") + logLine(99.0, "info", "enter VTK");
  run.onPerson(100.0, 110.0);
  // Before the scenario's start the box logs too: the cart turned 90 degrees to the left and
  // stood 0.3 m from where "a" waits at the start, (2, 0). None of it is the scenario's.
  std::string before = "t,x,y,heading,v_left,v_right\n";
  for (int i = 0; i < 10; ++i) {
    char row[96];
    std::snprintf(row, sizeof(row), "%.3f,1.7,0,%.5f,0,0\n", 99.5 + i * 0.05, (1 - i / 9.0) * std::acos(-1.0) / 2);
    before += row;
  }
  run.poses.replace(0, run.poses.find('\n') + 1, before);
  Settings s;
  s.start = 100;
  s.end = 110;
  const Metrics m = run.compute(s);
  EXPECT_NEAR(m.cartTurn, 0.0, 1e-9) << "the turn before the start";
  EXPECT_NEAR(m.minWalkerDist, 2.0, 1e-3) << "the walker near the cart before the start";
  EXPECT_NEAR(m.runSeconds, 10.0, 1e-6);
  EXPECT_NEAR(m.followingSeconds, 10.0, 1e-6);
  EXPECT_NEAR(m.firstFollowDelay, 0.0, 1e-6);  // following when the scenario starts
  EXPECT_EQ(m.lost, 0);                         // the person was never lost within the scenario
  // At the scenario's end, not when the camera stopped (the cart stood, "a" walked on 4 m).
  EXPECT_NEAR(m.endDist, 2.0, 1e-3);
  EXPECT_TRUE(m.endBehind);
  EXPECT_NEAR(m.distMean, 2.0, 1e-3);

  // Following entered 1.5 s into the scenario: the delay counts from its start.
  run.log = logLine(101.5, "info", "enter VTK");
  run.onPerson(101.5, 110.0);
  const Metrics late = run.compute(s);
  EXPECT_NEAR(late.firstFollowDelay, 1.5, 2e-3);
  EXPECT_NEAR(late.followingSeconds, 8.5, 2e-3);
}

// The kinds of message while following (measured, predicted by the vision's tracker, the
// person lost) and why following ended, by rollhub's own words where it gave them.
TEST(WorldMetrics, MessageKindsAndWhyFollowingEnded) {
  HandRun run;
  for (int i = 0; i < 10; ++i) {
    const double t = 101.0 + i * 0.1;
    run.log += logLine(t, "debug", i < 5 ? message(0, 2000) : i < 8 ? message(0, 1900, true) : message(0, 65535));
  }
  run.log += logLine(102.05, "debug", message(0, 65534));  // no new frame: none of the three
  Metrics m = run.compute();
  EXPECT_EQ(m.messages, 11);
  EXPECT_NEAR(m.measuredShare, 5.0 / 11, 1e-9);
  EXPECT_NEAR(m.predictedShare, 3.0 / 11, 1e-9);
  EXPECT_NEAR(m.lostShare, 2.0 / 11, 1e-9);
  EXPECT_EQ(m.endReason, "-") << "following to the span's end";

  const struct {
    std::string lines;  // after following began at 100.5 s
    std::string reason;
  } cases[] = {
      {logLine(106.0, "info", "lost into sb") + logLine(106.05, "info", "enter SB"), "lost into sb"},
      {logLine(106.0, "info", "near lost into sb") + logLine(106.0, "info", "enter SB"), "near lost into sb"},
      {logLine(106.0, "info", "near into sb") + logLine(106.1, "info", "enter SB"), "near into sb"},
      {logLine(106.0, "error", "fault into SB:32 0") + logLine(106.1, "info", "enter SB"), "fault into SB"},
      {logLine(106.1, "info", "enter MR"), "enter MR"},
      // The first end counts; a reason from before following is not its.
      {logLine(100.2, "info", "lost into sb") + logLine(106.1, "info", "enter SB") +
           logLine(107.0, "info", "enter VTK") + logLine(108.0, "info", "near into sb") +
           logLine(108.1, "info", "enter SB"),
       "enter SB"},
      // After the span: not the scenario's.
      {logLine(111.0, "info", "lost into sb") + logLine(111.1, "info", "enter SB"), "-"},
  };
  for (const auto& c : cases) {
    HandRun ended;
    ended.log += c.lines;
    m = ended.compute();
    EXPECT_EQ(m.endReason, c.reason) << c.lines;
  }
  // In the table and the CSV row.
  HandRun lost;
  lost.log += logLine(106.0, "info", "lost into sb") + logLine(106.05, "info", "enter SB");
  bool listed = false;
  for (const auto& [name, value] : fields(lost.compute())) listed |= name == "end_reason" && value == "lost into sb";
  EXPECT_TRUE(listed);
}

// A walker before it appears or after it vanishes stands at a parked point in the truth, where
// it is not: it counts for nothing.
TEST(WorldMetrics, WalkersOutOfTheWorldCountForNothing) {
  // Parked on the cart's way (the cart passes x = 6 at 106 s), in the world only while far away.
  HandRun parked;
  parked.stand("c", 6, 0.3, false);
  parked.stand("d", 30, 10, true);
  Metrics m = parked.compute();
  EXPECT_NEAR(m.minWalkerDist, 2.0, 1e-3);  // "a", 2 m ahead all along

  // The scenario's span begins 0.4 s before the camera's first frame, the cart standing where
  // it starts; a walker not yet in the world is parked right by it. Before its first frame a
  // walker is held at that frame's point only when it is in the world there.
  HandRun early;
  early.stand("e", 0.2, 0, false);
  std::string before;
  for (int i = 0; i < 8; ++i) {
    char row[64];
    std::snprintf(row, sizeof(row), "%.3f,0,0,0,0,0\n", 99.6 + i * 0.05);
    before += row;
  }
  early.poses.insert(early.poses.find('\n') + 1, before);
  Settings spanFirst;
  spanFirst.start = 99.6;
  EXPECT_NEAR(early.compute(spanFirst).minWalkerDist, 2.0, 1e-3);

  // The person leaves the world at 108 s, parked where it went (10, 0), which the cart reaches
  // at 110 s: its distance is judged only while it is there, and at the end it is gone.
  HandRun gone(Shape{.personGone = 108});
  gone.onPerson(101.0, 108.0);
  m = gone.compute();
  EXPECT_NEAR(m.distMean, 2.0, 1e-3);
  EXPECT_NEAR(m.inBandShare, 1.0, 1e-9);
  EXPECT_DOUBLE_EQ(m.visibleShare, 1.0);  // in view whenever it is in the world
  EXPECT_LT(m.endDist, 0);
  EXPECT_FALSE(m.endBehind);
  EXPECT_NEAR(m.minWalkerDist, 2.0, 1e-3);
}

// Ending behind the person: no other walker nearer within the front angle (30 degrees either
// side). Another walker stands at (x, y) all run; the cart ends at (10, 0), "a" 2 m ahead.
TEST(WorldMetrics, EndingBehindLooksForNearerWalkersOnlyInTheFrontCone) {
  const struct {
    double x, y;
    bool present, behind;
    const char* what;
  } cases[] = {
      {11, 1.0, true, true, "nearer, 45 degrees to the left"},
      {11, -1.0, true, true, "nearer, 45 degrees to the right"},
      {10.5, 0.2, true, false, "nearer, 22 degrees to the left"},
      {11, -0.5, true, false, "nearer, 27 degrees to the right"},
      {13, 0.2, true, true, "farther, ahead"},
      {11, 0.2, false, true, "nearer, ahead, but not in the world"},
  };
  for (const auto& c : cases) {
    HandRun run;
    run.stand("c", c.x, c.y, c.present);
    EXPECT_EQ(run.compute().endBehind, c.behind) << c.what;
  }
}

TEST(WorldMetrics, ReadersTakeColumnsByNameAndRefuseBadRows) {
  std::istringstream reordered("t,walker,x,y,frame,visible,followed,bx,by,bw,bh\n1.5,w7,3,4,9,1,1,0,0,0,0\n");
  const auto rows = readTruth(reordered);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].walker, "w7");
  EXPECT_EQ(rows[0].frame, 9);
  EXPECT_TRUE(rows[0].followed);
  EXPECT_DOUBLE_EQ(rows[0].y, 4.0);
  EXPECT_TRUE(rows[0].present);  // a file from before the "present" column: every walker present
  std::istringstream marked("frame,t,walker,followed,x,y,visible,bx,by,bw,bh,present\n1,1.5,w7,0,3,4,0,0,0,0,0,0\n");
  EXPECT_FALSE(readTruth(marked).at(0).present);
  // A last row cut short by a writer still at work is dropped; a bad cell is an error.
  std::istringstream cut("t,x,y,heading,v_left,v_right\n1,2,3,0,0,0\n1.05,2.1\n");
  EXPECT_EQ(readPoses(cut).size(), 1u);
  std::istringstream bad("t,x,y,heading,v_left,v_right\n1,2,x,0,0,0\n2,2,3,0,0,0\n");
  EXPECT_THROW(readPoses(bad), std::runtime_error);
  std::istringstream missing("t,x,y\n1,2,3\n");
  EXPECT_THROW(readPoses(missing), std::runtime_error);
  std::istringstream clocks("1000.5 20.25\n");
  EXPECT_DOUBLE_EQ(readClockOffset(clocks), 980.25);
  // Mode lines: only "enter X" whole; other lines that start alike are not mode changes.
  std::istringstream log(logLine(1, "info", "enter VTK") + logLine(2, "info", "enter Driving_Thread run") +
                         "garbage line\n" + logLine(3, "debug", "vision person buffer:-7,1500,0,40,1,0,1,0"));
  const auto l = readRunLog(log);
  ASSERT_EQ(l.modes.size(), 1u);
  EXPECT_EQ(l.modes[0].mode, "VTK");
  EXPECT_NEAR(l.modes[0].wall, 1 + kOffset, 1e-3);
  ASSERT_EQ(l.messages.size(), 1u);
  EXPECT_EQ(l.messages[0].angle, -7);
  EXPECT_EQ(l.messages[0].distance, 1500u);
}

// The program: the clock stamp, the table and a CSV that gains one row per run.
TEST(WorldMetrics, ProgramPrintsTheTableAndAppendsCsvRows) {
  testkit::TempDir dir("world-metrics");
  HandRun run;
  auto put = [&](const char* name, const std::string& text) {
    std::FILE* f = std::fopen((dir / name).c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  put("truth.csv", run.truth);
  put("pose.csv", run.poses);
  // Following ends at 109 s with rollhub's reason for it.
  put("rtlog.log", run.log + logLine(101, "debug", message(0, 2000)) + logLine(109.0, "info", "lost into sb") +
                       logLine(109.05, "info", "enter SB"));
  put("clocks", std::to_string(kOffset + 5) + " 5\n");
  put("scenario.json", R"({"duration": 12.5, // a comment
                           "cart": {"start": [1, -2], "heading_deg": 90},
                           "keep": {"min": 1.5, "max": 2.5}})");
  const std::string prog = CART_BINARY_DIR "/sim/world-metrics/world-metrics";
  const std::vector<std::string> args = {prog, "--truth", (dir / "truth.csv").string(), "--pose",
                                         (dir / "pose.csv").string(), "--rtlog", dir.str(), "--clocks",
                                         (dir / "clocks").string(), "--scenario", (dir / "scenario.json").string(),
                                         "--csv", (dir / "out.csv").string()};
  // A run of `command`, its standard output into `out` and its errors into `err` (empty: inherited).
  auto launch = [&](std::vector<std::string> command, const std::string& out, const std::string& err = "") {
    return testkit::Child(command, {.out = out, .err = err}).wait();
  };
  // The full command line with `more` arguments.
  auto with = [&](std::vector<std::string> more) {
    auto command = args;
    command.insert(command.end(), more.begin(), more.end());
    return command;
  };
  ASSERT_EQ(launch(with({"--label", "one"}), (dir / "table").string()), 0);
  ASSERT_EQ(launch(with({"--label", "two", "--band", "3,4"}), "/dev/null"), 0);
  // The scenario clock: the scenario (12.5 s) started at 101 s; the truth ends at 110 s.
  put("scenario_clock", "101.000000\n");
  ASSERT_EQ(launch(with({"--label", "three", "--scenario-clock", (dir / "scenario_clock").string()}), "/dev/null"), 0);
  std::ifstream table(dir / "table");
  std::string first;
  std::getline(table, first);
  EXPECT_EQ(first, "one (band 1.50-2.50 m)");
  std::ifstream csv(dir / "out.csv");
  std::string header, one, two, three, more;
  std::getline(csv, header);
  std::getline(csv, one);
  std::getline(csv, two);
  std::getline(csv, three);
  EXPECT_FALSE(std::getline(csv, more));
  EXPECT_EQ(header.rfind("run,run_s,following_s,", 0), 0u);
  EXPECT_NE(one.find(",yes"), std::string::npos);  // within 1.5-2.5 m at the end
  EXPECT_NE(two.find(",no"), std::string::npos);   // not within 3-4 m
  EXPECT_EQ(one.rfind("one,10.0,", 0), 0u) << one;
  EXPECT_NE(one.find(",lost into sb"), std::string::npos) << one;  // why following ended
  EXPECT_EQ(three.rfind("three,9.0,", 0), 0u) << three;
  EXPECT_NE(launch({prog, "--truth", "x", "--pose", "y", "--rtlog", "z", "--clocks", "w"}, "", "/dev/null"), 0);
  ASSERT_EQ(launch({prog, "--describe", (dir / "scenario.json").string()}, (dir / "described").string()), 0);
  std::ifstream described(dir / "described");
  std::string all((std::istreambuf_iterator<char>(described)), {});
  EXPECT_EQ(all, "duration=12.5\nstart=1,-2,1.57079633\nband=1.5,2.5\n");
  ASSERT_EQ(launch({prog, "--stamp-clocks", (dir / "stamp").string()}, ""), 0);
  std::ifstream stamp(dir / "stamp");
  EXPECT_GT(readClockOffset(stamp), 1e9);  // the wall clock is far ahead of the monotonic one
}
