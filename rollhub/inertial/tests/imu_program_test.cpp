// rollhub as a process with its inertial sensor simulated or absent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "rollhub/imu_bias_file.hpp"
#include "rollhub/state.hpp"
#include "testkit/capture_sink.hpp"
#include "testkit/temp_dir.hpp"
#include "testkit/wait.hpp"
#include "program.hpp"

extern char** environ;

namespace rollhub {
namespace {

namespace fs = std::filesystem;
// The program in its folder, quiet: its own logs are what the tests read.
struct Program : test::Program {
  explicit Program(const std::string& dir)
      : test::Program({test::kRollhubProgram, "--dir", dir}, "/dev/null", "/dev/null") {}
};


struct ImuProgram : test::ProgramFolder {
  // The bus goes into the JSON unescaped, so it must hold no quote or backslash. The name sim
  // selects the simulated chip, which needs no device.
  void writeConfig(const std::string& bus) {
    testkit::write_file(dir / "init" / "config.json",
                        "{" + pathSection({{"imuBiasJson", "imuBias.json"}}) + "," + heartBeatSection() + R"(,
      "imu": {"enable": true, "i2cBus": ")" + bus + R"("},
      "Carrum": {"device": ")" + d + R"(/no-serial"}
    })");
  }
};

// Two runs share one folder: the first finds no bias file and calibrates, the second must find a
// complete one and start reading at once.
TEST_F(ImuProgram, OnASimulatedChipTheFirstStartCalibratesAndTheNextReadsItBack) {
  writeConfig("sim");
  {
    Program p(d);
    ASSERT_TRUE(logHas("i2c init succeed"));
    EXPECT_TRUE(logHas("imuRequestCaliBias"));
    auto logger = testkit::capture_logger().first;
    // complete() turns true only when all eight members are there as fractions, so a file still
    // being filled keeps the wait going.
    ASSERT_TRUE(testkit::wait_until(
        [&] { return read_imu_bias_file(d + "/imuBias.json", *logger).complete(); }));
    auto record = StateSegment::attach(key());
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(testkit::wait_until(
        [&] { return !has_bits(record->info()->wheels.driveFlags, DriveBit::CorrectionGyro); }));
    EXPECT_FALSE(has_bits(record->info()->mode.ownFault, OwnBit::ImuInitFail));
    EXPECT_TRUE(testkit::wait_until(
        [&] { return has_bits(record->info()->mode.stateFlags, StateBit::ImuIdle); }));  // level and still
    EXPECT_EQ(record->info()->inertial.pitch.load(), 0);
    record.reset();
    EXPECT_EQ(p.stop(), 0);
  }
  Program again(d);
  // gyroZ is the last member looked up, and it is logged only when found as a double; a stored 0.0
  // prints as 0.
  ASSERT_TRUE(logHas("imu bias gyroZ :0"));
  ASSERT_TRUE(logHas("enter imu imuDataThread"));
  const std::string log = runLog();
  // Equal first and last positions mean a single occurrence in a log that spans both runs. Both
  // would also be equal with none at all, which the check in the first run rules out.
  EXPECT_EQ(log.find("imuRequestCaliBias"), log.rfind("imuRequestCaliBias"));  // the first run's only
  EXPECT_EQ(again.stop(), 0);
}

TEST_F(ImuProgram, WithoutTheSensorItRunsOnAndReportsIt) {
  writeConfig(d + "/no-i2c-bus");
  Program p(d);
  ASSERT_TRUE(logHas("i2c init fail"));
  auto record = StateSegment::attach(key());
  ASSERT_NE(record, nullptr);
  // Read once without polling, so the bit has to be set by the time the log line and the record
  // are there.
  EXPECT_TRUE(has_bits(record->info()->mode.ownFault, OwnBit::ImuInitFail));
  ASSERT_TRUE(logHas("fault into SB:32 0"));  // the mode loop acts on it and goes on
  record.reset();
  EXPECT_EQ(p.stop(), 0);
}

}  // namespace
}  // namespace rollhub
