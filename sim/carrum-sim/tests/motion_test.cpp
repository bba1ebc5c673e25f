// The simulated cart's motion: stepped by hand (no clock), then the whole box driven by
// heartbeats over a real pseudo-terminal, its pose read back from the pose record and the log.
#include "carrum/protocol.hpp"
#include "carrum_sim/client.hpp"
#include "carrum_sim/motion.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "world/pose_io.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

using carrumsim::Motion;
using carrumsim::MotionParams;
using carrumsim::Pose;

namespace {

constexpr double kPi = std::numbers::pi;

MotionParams instant() {
  MotionParams p;
  p.accelMmPerS2 = 1e12;     // wheels at their targets from the first step
  p.heartbeatTimeout = 1e9;  // one heartbeat holds for the whole case
  return p;
}

}  // namespace

// Worked cases with the wheels at their targets at once: equal targets drive straight, opposite
// targets spin in place, unequal ones drive a circle of radius b/2 (vr+vl)/(vr-vl).
TEST(CarrumSimMotion, TargetsGiveTheWorkedSpeedsTurnRatesAndArcs) {
  struct Case {
    const char* name;
    int16_t left, right;
    Pose start;
    double seconds;
    Pose want;
  };
  const Case cases[] = {
      // 0.5 m/s for 2 s: 1 m along +x.
      {"straight", 500, 500, {}, 2.0, {1.0, 0.0, 0.0}},
      // The same along a heading of 90 degrees, from (1, 2).
      {"straight-rotated", 500, 500, {1, 2, kPi / 2}, 2.0, {1.0, 3.0, kPi / 2}},
      // Backwards: -0.25 m/s for 2 s.
      {"backwards", -250, -250, {}, 2.0, {-0.5, 0.0, 0.0}},
      // 0.3 m/s apart on a 0.6 m base: 1 rad/s counter-clockwise, in place.
      {"spin-left", -300, 300, {}, 1.0, {0.0, 0.0, 1.0}},
      {"spin-right", 300, -300, {}, 1.0, {0.0, 0.0, -1.0}},
      // 0.5 m/s, 1/3 rad/s: radius 1.5 m around (0, 1.5); 1 rad of it in 3 s, to
      // (1.5 sin 1, 1.5 (1 - cos 1)).
      {"arc-left", 400, 600, {}, 3.0, {1.26221, 0.68955, 1.0}},
      // Half a turn and a bit: the heading stays within -pi..pi.
      {"wrap", -300, 300, {}, 4.0, {0.0, 0.0, 4.0 - 2 * kPi}},
  };
  for (const auto& c : cases) {
    Motion m(instant(), c.start, 100.0);
    m.setTargets(c.left, c.right, 100.0);
    const uint64_t steps = m.advanceTo(100.0 + c.seconds);
    EXPECT_EQ(steps, static_cast<uint64_t>(c.seconds / m.params().stepSeconds + 1e-6)) << c.name;
    EXPECT_NEAR(m.pose().x, c.want.x, 1e-3) << c.name;
    EXPECT_NEAR(m.pose().y, c.want.y, 1e-3) << c.name;
    EXPECT_NEAR(m.pose().heading, c.want.heading, 1e-6) << c.name;
  }
}

// The heartbeat time-out counts from the last heartbeat: with heartbeats every 0.1 s the cart
// drives on, without them it comes to rest.
TEST(CarrumSimMotion, WheelsRampToTheTargetsAndStopWhenHeartbeatsStop) {
  MotionParams p;  // 2000 mm/s^2, 5 ms steps, 1 s time-out
  Motion m(p, {}, 0.0);
  m.setTargets(500, 500, 0.0);
  // The ramp: 10 mm/s more each step, 500 mm/s after 50 steps (0.25 s).
  m.step();
  EXPECT_DOUBLE_EQ(m.speedLeft(), 10);
  m.advanceTo(0.25);
  EXPECT_DOUBLE_EQ(m.speedLeft(), 500);
  EXPECT_DOUBLE_EQ(m.speedRight(), 500);
  // Distance over the ramp: (10 + 20 + ... + 500) mm/s x 5 ms = 63.75 mm.
  EXPECT_NEAR(m.odometerMm(), 63.75, 1e-9);
  EXPECT_NEAR(m.pose().x, 0.06375, 1e-12);
  for (int i = 1; i <= 20; ++i) {  // heartbeats every 0.1 s for 2 s
    m.advanceTo(0.25 + 0.1 * i);
    m.setTargets(500, 500, 0.25 + 0.1 * i);
  }
  EXPECT_NEAR(m.odometerMm(), 63.75 + 1000, 1e-6);
  EXPECT_DOUBLE_EQ(m.speedLeft(), 500);
  // Silence: 1 s more at speed, then 0.25 s of ramp down; then the cart stands.
  m.advanceTo(2.25 + 1.0);
  EXPECT_DOUBLE_EQ(m.speedLeft(), 500);
  m.advanceTo(2.25 + 1.5);
  EXPECT_DOUBLE_EQ(m.speedLeft(), 0);
  EXPECT_DOUBLE_EQ(m.speedRight(), 0);
  const double stopped = m.pose().x;
  m.advanceTo(10.0);
  EXPECT_DOUBLE_EQ(m.pose().x, stopped);
  EXPECT_NEAR(m.odometerMm(), stopped * 1000, 1e-6);
}

TEST(CarrumSimMotion, StepsCountFromTheStartTimeAndNeverRunAhead) {
  Motion m(MotionParams{}, {}, 50.0);
  EXPECT_EQ(m.advanceTo(49.0), 0u);
  EXPECT_EQ(m.advanceTo(50.0049), 0u);
  EXPECT_EQ(m.advanceTo(51.0), 200u);
  EXPECT_DOUBLE_EQ(m.time(), 51.0);
  EXPECT_EQ(m.advanceTo(51.0), 0u);
  EXPECT_EQ(m.steps(), 200u);
  // A standing cart without heartbeats stays put.
  EXPECT_EQ(m.pose().x, 0.0);
  EXPECT_FALSE(m.driven());
}

namespace {

const char* kProgram = CART_BINARY_DIR "/sim/carrum-sim/carrum-sim";

struct Link {
  int fd = -1;
  explicit Link(const std::string& device) {
    fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  ~Link() { ::close(fd); }
  void send(const carrum::Frame& f) { ASSERT_EQ(::write(fd, f.data(), f.len), static_cast<ssize_t>(f.len)); }
  // The newest whole status frame among what has arrived, decoded.
  std::optional<carrum::CarrumStatus> newestStatus() {
    uint8_t b[4096];
    ssize_t r;
    while ((r = ::read(fd, b, sizeof(b))) > 0) buf.insert(buf.end(), b, b + r);
    std::optional<carrum::CarrumStatus> out;
    std::size_t at = 0;
    while (at + 3 <= buf.size()) {
      if (buf[at] != 0x55) {
        ++at;
        continue;
      }
      const std::size_t n = buf[at + 2];
      if (n < 3 || at + n > buf.size()) break;
      if (carrum::checkFrame(buf.data() + at, n) && buf[at + 1] == carrum::kCarrumCmdStatus)
        out = carrum::decodeStatus(buf.data() + at, n);
      at += n;
    }
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(at));
    return out;
  }
  std::vector<uint8_t> buf;
};

}  // namespace

// The box takes its wheel base from the version request, drives on the heartbeats' targets,
// publishes the pose in the record and the CSV, and reports speeds, target echoes and the
// odometer that match the motion.
TEST(CarrumSimMotion, HeartbeatsDriveThePublishedPoseAndTheReportedSpeeds) {
  testkit::TempDir dir("carrum-sim-motion");
  const auto record = (dir / "pose").string();
  const auto log = (dir / "pose.csv").string();
  carrumsim::SimProcess sim(kProgram, dir / "box", {"--pose", record, "--pose-log", log, "--start", "1,2,0.5"});
  Link link(sim.device());
  world::PoseReader reader(record);
  ASSERT_TRUE(testkit::wait_until([&] { return reader.read().has_value(); }));
  const auto start = *reader.read();
  EXPECT_DOUBLE_EQ(start.x, 1.0);
  EXPECT_DOUBLE_EQ(start.y, 2.0);
  EXPECT_DOUBLE_EQ(start.heading, 0.5);

  // A 0.5 m wheel base, as rollhub's configuration hands it over.
  link.send(carrum::buildVersionRequestFrame({255.0f, 255.0f, 3520, 15, 24.2f, 500}));
  ASSERT_TRUE(testkit::wait_until([&] { return sim.request({{"cmd", "get"}}).at("pose").at("wheel_base_mm") == 500.0; }));

  // Straight on at 0.4 m/s, heartbeats every cycle the way rollhub sends them, until the cart
  // has driven 0.6 m.
  auto driveUntil = [&](int16_t l, int16_t r, auto done) {
    return testkit::wait_until(
        [&] {
          link.send(carrum::buildHeartBeatFrame(4, l, r, 0));
          const auto s = reader.read();
          return s && done(*s);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
  };
  ASSERT_TRUE(driveUntil(400, 400, [&](const world::PoseSample& s) { return std::hypot(s.x - 1, s.y - 2) > 0.6; }));
  auto s = *reader.read();
  EXPECT_NEAR(std::atan2(s.y - 2, s.x - 1), 0.5, 1e-6);  // along the start heading
  EXPECT_NEAR(s.heading, 0.5, 1e-9);
  EXPECT_GT(s.t, start.t);
  // At speed: the status frames report 400 mm/s on both wheels (the right one negated on the
  // wire, put right by the decoding), the echoed targets, and the odometer in mm.
  std::optional<carrum::CarrumStatus> st;
  ASSERT_TRUE(testkit::wait_until([&] {
    link.send(carrum::buildHeartBeatFrame(4, 400, 400, 0));
    if (auto n = link.newestStatus()) st = n;
    return st && st->realSpeedLeft == 400 && st->realSpeedRight == 400;
  }, std::chrono::seconds(30), std::chrono::milliseconds(100)));
  EXPECT_EQ(st->targetSpeedLeft, 400);
  EXPECT_EQ(st->targetSpeedRight, 400);
  EXPECT_EQ(st->realTurnSpeed, 0);
  const auto got = sim.request({{"cmd", "get"}});
  EXPECT_EQ(got.at("status").at("odo").get<double>(), std::round(got.at("pose").at("odometer_mm").get<double>()));
  EXPECT_GT(got.at("status").at("odo").get<double>(), 600);

  // Opposite targets on the 0.5 m base: 1 rad/s counter-clockwise, in place.
  // The straight run ramps down while the spin ramps up, so the centre moves a little first
  // (how far depends on when the first spin heartbeat lands); from full spin on it stays.
  world::PoseSample a;
  ASSERT_TRUE(driveUntil(-250, 250, [&](const world::PoseSample& p) {
    a = p;
    return p.v_left <= -0.25 + 1e-9 && p.v_right >= 0.25 - 1e-9;
  }));
  const double heading0 = a.heading;
  ASSERT_TRUE(driveUntil(-250, 250, [&](const world::PoseSample& p) {
    return std::remainder(p.heading - heading0, 2 * kPi) > 1.0;
  }));
  auto spun = *reader.read();
  EXPECT_NEAR(spun.x, a.x, 1e-3);
  EXPECT_NEAR(spun.y, a.y, 1e-3);
  const auto spinning = *reader.read();
  EXPECT_NEAR(spinning.v_left, -0.25, 1e-9);
  EXPECT_NEAR(spinning.v_right, 0.25, 1e-9);

  // The log: the header, then rows 50 ms apart in time, the last within a row of the record.
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "t,x,y,heading,v_left,v_right");
  double prevT = 0, t = 0, x = 0, y = 0;
  int rows = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    char c;
    double h, vl, vr;
    ASSERT_TRUE(row >> t >> c >> x >> c >> y >> c >> h >> c >> vl >> c >> vr) << line;
    if (rows > 0) {
      // Times are written to the microsecond, so two rounded ends may differ from 50 ms by
      // one microsecond, plus the last bits of the subtraction.
      EXPECT_NEAR(t - prevT, 0.05, 1e-6 + 1e-9) << line;
    }
    prevT = t;
    ++rows;
  }
  EXPECT_GT(rows, 10);
  const auto last = *reader.read();
  EXPECT_LE(last.t - t, 0.05 + 1e-6);
  EXPECT_NEAR(x, last.x, 0.05);
  EXPECT_NEAR(y, last.y, 0.05);
}
