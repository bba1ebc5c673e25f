#include "vision/inertor.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "testkit/process.hpp"
#include "testkit/stdout_capture.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"

using namespace vision;
using namespace std::chrono_literals;

namespace {

json mpu6050(bool enable, const std::string& bus = "sim", double delta_t = 0.01) {
  return json{{"enable", enable},
              {"addr", "0x68"},
              {"smbus", bus},
              {"orientation", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
              {"gyro_config_index", 0},
              {"accel_config_index", 0},
              {"affinity", json::array()},
              {"niceness", 0},
              {"oom_adj", nullptr},
              {"oom_score_adj", nullptr},
              {"gyro_cal_size", 50},
              {"accel_cal_size", 50},
              {"delta_t", delta_t},
              {"kalmanfilter", {{"enable", true}, {"Q", 0.001}, {"R", 0.03}}},
              {"smoothener", {{"enable", true}, {"rc", 0.05}}},
              {"complementaryfilter",
               {{"x", {{"enable", true}, {"tau", 0.9}}},
                {"y", {{"enable", true}, {"tau", 0.9}}},
                {"z", {{"enable", false}}}}}};
}

std::shared_ptr<Conf> conf_with(json entry) { return Conf::from_json(json{{"imu", {{"mpu6050", std::move(entry)}}}}); }

class InertorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VISION_WORKER_PROGRAM");
    std::tie(logger_, sink_) = testkit::capture_logger("inertor");
  }
  // The front end's own lines (the reader's packet lines left out).
  std::vector<std::string> life_lines() const {
    std::vector<std::string> out;
    for (const auto& l : sink_->lines())
      if (l.level != spdlog::level::debug) out.push_back(l.text);
    return out;
  }
  std::string pid_tag() const { return "Inertor[" + std::to_string(::getpid()) + "] _get"; }

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<testkit::CaptureSink> sink_;
  testkit::TempDir dir_;
};

}  // namespace

TEST_F(InertorTest, StatusLinesAreTakenByTheLastCompleteLine) {
  Inertor in(logger_, conf_with(mpu6050(false)));
  using F = std::vector<std::optional<std::string>>;
  auto fields = [&] { return F{in[IMU_STATUS::TEMP], in[IMU_STATUS::ROLL], in[IMU_STATUS::PITCH], in[IMU_STATUS::YAW]}; };
  EXPECT_EQ(fields(), F(4, std::nullopt));
  struct Case {
    std::optional<std::string> text;
    F expected;
    bool error_logged;
  };
  const std::vector<Case> cases = {
      {"25.10,1.00,-2.50,90.00", {"25.10", "1.00", "-2.50", "90.00"}, false},
      {"1,2,3,4\n5,6,7,8", {"5", "6", "7", "8"}, false},
      {"1,2,3,4\n9,9", {"1", "2", "3", "4"}, false},                 // the last line with four fields
      {"25.10,1.00,2.00,3.00,", {"1", "2", "3", "4"}, false},        // five pieces: rejected silently
      {"11,12,13,14\n5,,6,7,8", {"1", "2", "3", "4"}, false},        // chosen, rejected, no fallback
      {"a,b,c,d", {"a", "b", "c", "d"}, false},                      // fields need not be numbers
      {" 36.53, 0.12,1.50,270.00 ", {"36.53", " 0.12", "1.50", "270.00"}, false},
      {"   ", {"36.53", " 0.12", "1.50", "270.00"}, true},           // white space only: an error
      {"", {"36.53", " 0.12", "1.50", "270.00"}, false},             // empty: ignored
      {std::nullopt, {"36.53", " 0.12", "1.50", "270.00"}, false},
  };
  for (const auto& c : cases) {
    sink_->clear();
    in.update(c.text);
    EXPECT_EQ(fields(), c.expected) << c.text.value_or("None");
    EXPECT_EQ(!sink_->matching("no status line").empty(), c.error_logged) << c.text.value_or("None");
  }
}

TEST_F(InertorTest, TextFormShowsTheFieldsAndTheAgeOfAnOldReading) {
  std::atomic<long> ms{0};
  auto clock = [&] { return Inertor::Clock::time_point(std::chrono::milliseconds(ms.load())); };
  json entry = mpu6050(false);
  entry["stale_seconds"] = 2.0;
  Inertor in(logger_, conf_with(entry), clock);
  EXPECT_EQ(in.str(), "Temp:None, Roll:None, Pitch:None, Yaw:None");
  EXPECT_FALSE(in.age_seconds());
  in.update("36.53,-0.12,1.50,270.00");
  EXPECT_EQ(in.str(), "Temp:36.53, Roll:-0.12, Pitch:1.50, Yaw:270.00");
  ms = 2000;  // not older than stale_seconds yet
  EXPECT_EQ(in.str(), "Temp:36.53, Roll:-0.12, Pitch:1.50, Yaw:270.00");
  ms = 2540;
  EXPECT_DOUBLE_EQ(*in.age_seconds(), 2.54);
  EXPECT_EQ(in.str(), "Temp:36.53, Roll:-0.12, Pitch:1.50, Yaw:270.00, Age:2.5s");
  in.update("36.60,-0.10,1.40,271.00");  // a fresh line: the age goes
  EXPECT_EQ(in.str(), "Temp:36.60, Roll:-0.10, Pitch:1.40, Yaw:271.00");
}

TEST_F(InertorTest, WithoutAWorkerStopLogsNothingButTheReader) {
  for (const json& c : {json{{"imu", {{"mpu6050", mpu6050(false)}}}}, json::object(),
                        json{{"imu", {{"mpu6050", {{"enable", true}, {"addr", "zz"}}}}}}}) {
    sink_->clear();
    Inertor in(logger_, Conf::from_json(c));
    ASSERT_TRUE(testkit::wait_until([&] { return sink_->contains(pid_tag()); }));
    EXPECT_FALSE(in.has_imu());
    in.stop();
    in.stop();  // a second stop does the same, without a line
    EXPECT_FALSE(in.has_imu());
    EXPECT_EQ(life_lines(), (std::vector<std::string>{pid_tag(), "Inertor _get - while - finished"})) << c.dump();
  }
}

// The worker on the simulated chip tilted by 20 degrees about x and lying at 0 about y:
// the accelerometer keeps gravity, so the complementary filter brings roll to 20.
TEST_F(InertorTest, AWorkerOnATiltedChipReportsItsTilt) {
  const auto out = dir_ / "stdout.txt";
  std::unique_ptr<Inertor> in;
  {
    testkit::StdoutToFile redirect(out);
    in = std::make_unique<Inertor>(logger_, conf_with(mpu6050(true, "sim:20,0")));
    ASSERT_TRUE(testkit::wait_until([&] { return in->has_imu(); }));
  }
  auto near = [&](IMU_STATUS k, double v) {
    auto t = (*in)[k];
    return t && std::abs(std::stod(*t) - v) < 0.2;
  };
  ASSERT_TRUE(testkit::wait_until([&] { return near(IMU_STATUS::ROLL, 20.0); }, 60s)) << in->str();
  EXPECT_TRUE(near(IMU_STATUS::PITCH, 0.0)) << in->str();
  EXPECT_TRUE(near(IMU_STATUS::YAW, 0.0)) << in->str();
  EXPECT_TRUE(near(IMU_STATUS::TEMP, 25.0)) << in->str();
  EXPECT_FALSE(sink_->matching("[Inertor]: ").empty());
  EXPECT_FALSE(sink_->matching("qOut.qsize=").empty());

  in->stop_pause = 2.0;  // the worker ends well within it after the exit command
  in->stop();
  EXPECT_FALSE(in->has_imu());
  EXPECT_TRUE(near(IMU_STATUS::ROLL, 20.0));  // the record keeps its last values
  EXPECT_EQ(life_lines(), (std::vector<std::string>{pid_tag(), "Inertor _get - while - finished", "Inertor stop",
                                                    "Inertor stop-e"}));
  const std::string printed = testkit::read_file(out);
  for (const char* line : {"MPU6050Process[", "] __init__\n", "] run\n", "Reading Data of Gyroscope and Accelerometer\n",
                           "Gyro Calibrating(count: 50) - Keep the IMU Steady\n", "Accel Calibration Complete\n",
                           "MPU6050Process run - while - finished\n"})
    EXPECT_NE(printed.find(line), std::string::npos) << line << " in\n" << printed;
}

// A worker still busy when asked to exit is terminated; a stop right after construction
// waits for the loader, so the worker it starts is never left running.
TEST_F(InertorTest, StopRightAfterConstructionEndsTheWorkerTheLoaderStarts) {
  const auto out = dir_ / "stdout.txt";
  testkit::StdoutToFile redirect(out);
  Inertor in(logger_, conf_with(mpu6050(true, "sim", 30.0)));
  in.stop_pause = 2.0;
  in.stop();
  EXPECT_FALSE(in.has_imu());
  const auto lines = life_lines();
  ASSERT_EQ(lines.size(), 5u) << testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "stop-1 exitcode: -15/False");
  EXPECT_EQ(lines[3], "stop-2 exitcode: -15/False");
  EXPECT_EQ(lines[4], "Inertor stop-e");
}

// Route following reads the sensor through this front end: a worker that dies is said at
// once, with its kind and how it ended, and the front end counts as down for its replacement.
TEST_F(InertorTest, ASensorWorkerThatDiesIsLoggedAndItsFrontEndIsDown) {
  testkit::StdoutToFile redirect(dir_ / "stdout.txt");
  Inertor in(logger_, conf_with(mpu6050(true, "sim", 30.0)));
  ASSERT_TRUE(testkit::wait_until([&] { return in.has_imu(); }));
  const pid_t pid = in._proc->pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  const std::string line =
      "worker MPU6050Process (pid " + std::to_string(pid) + ") ended unasked: killed by signal SIGKILL";
  ASSERT_TRUE(testkit::wait_until([&] { return sink_->contains(spdlog::level::err, line); }));
  EXPECT_TRUE(in.worker_down());
  EXPECT_TRUE(testkit::reaped_child(pid));
  in.stop_pause = 0.01;
  in.stop();
  EXPECT_TRUE(sink_->contains("Inertor stop"));  // found ended: no signals, no second death
  EXPECT_EQ(sink_->matching("ended unasked").size(), 1u);
}
