// The worker's steps in-process, against the simulated chip: register start-up, register
// layer, unit conversion, both calibrations and the cycle with its guards.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "platform/i2c/sim_mpu6050.hpp"
#include "testkit/wait.hpp"
#include "vision/inertor.hpp"

using namespace vision;
using platform::i2c::SimMpu6050;

namespace {

using Writes = std::vector<std::pair<uint8_t, uint8_t>>;

// The simulated chip behind a counter of transfers: chosen transfers fail with EIO, and a
// script may change the chip after every reading (twelve byte reads make one reading).
class ScriptedBus : public platform::i2c::Bus {
 public:
  explicit ScriptedBus(std::shared_ptr<SimMpu6050> sim) : sim(std::move(sim)) {}
  int transfer(std::span<platform::i2c::Message> m) override {
    const long n = count++;
    if (fail.count(n) || (fail_from >= 0 && n >= fail_from)) return EIO;
    return sim->transfer(m);
  }
  std::shared_ptr<SimMpu6050> sim;
  long count = 0;
  std::set<long> fail;
  long fail_from = -1;
};

json imu_conf() {
  return json{{"enable", true},
              {"addr", "0x68"},
              {"smbus", "sim"},
              {"orientation", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}},
              {"gyro_config_index", 0},
              {"accel_config_index", 0},
              {"affinity", json::array()},
              {"niceness", 0},
              {"oom_adj", nullptr},
              {"oom_score_adj", nullptr},
              {"gyro_cal_size", 0},
              {"accel_cal_size", 0},
              {"delta_t", 0.0},
              {"kalmanfilter", {{"enable", false}}},
              {"smoothener", {{"enable", false}}},
              {"complementaryfilter",
               {{"x", {{"enable", true}, {"tau", 0.0}}}, {"y", {{"enable", false}}}, {"z", {{"enable", false}}}}}};
}

struct Fixture {
  explicit Fixture(json c = imu_conf()) {
    sim = std::make_shared<SimMpu6050>(0x68);
    bus = std::make_shared<ScriptedBus>(sim);
    auto in = platform::ipc::Queue::create();
    auto out_q = platform::ipc::Queue::create();
    p = std::make_unique<MPU6050Process>(in, out_q, std::move(c),
                                         [this](const std::string& name, uint16_t addr) {
                                           opened.emplace_back(name, addr);
                                           return bus;
                                         });
    p->out = [this](const std::string& l) { lines.push_back(l); };
    p->sleep = [this](double s) { pauses.push_back(s); };
  }
  // The bus opened and the full scales set, as run() leaves them before the calibrations.
  void started(double gyro = 250.0, double accel = 2.0) {
    p->bus = std::make_unique<platform::i2c::SmBus>(bus);
    p->gyro_sens = gyro;
    p->accel_sens = accel;
  }
  std::shared_ptr<SimMpu6050> sim;
  std::shared_ptr<ScriptedBus> bus;
  std::unique_ptr<MPU6050Process> p;
  std::vector<std::pair<std::string, uint16_t>> opened;
  std::vector<std::string> lines;
  std::vector<double> pauses;
};

Writes start_writes(uint8_t gyro, uint8_t accel, uint8_t user_ctrl) {
  return {{0x6B, 0x80}, {0x6B, 0x01}, {0x19, 0x00}, {0x1A, 0x03}, {0x1B, gyro},
          {0x1C, accel}, {0x37, 0x22}, {0x38, 0x01}, {0x6A, user_ctrl}};
}

}  // namespace

TEST(Mpu6050Start, WritesTheSetUpRegistersInOrderAndReturnsTheFullScales) {
  struct Case {
    int gi, ai;
    uint8_t gyro_reg, accel_reg;
    double gyro_fs, accel_fs;
  };
  for (const Case& c : {Case{0, 0, 0x00, 0x00, 250.0, 2.0}, Case{2, 0, 0x10, 0x00, 1000.0, 2.0},
                        Case{1, 2, 0x08, 0x10, 500.0, 8.0}, Case{3, 3, 0x18, 0x18, 2000.0, 16.0}}) {
    json conf = imu_conf();
    conf["gyro_config_index"] = c.gi;
    conf["accel_config_index"] = c.ai;
    conf["addr"] = "104";
    Fixture f(conf);
    EXPECT_EQ(f.p->_MPU6050_start(), std::make_pair(c.gyro_fs, c.accel_fs));
    EXPECT_EQ(f.opened, (std::vector<std::pair<std::string, uint16_t>>{{"sim", 0x68}}));
    // The FIFO bit is cleared by read-modify-write of a USER_CTRL that the reset cleared.
    EXPECT_EQ(f.sim->writes(), start_writes(c.gyro_reg, c.accel_reg, 0x00)) << c.gi << c.ai;
    EXPECT_EQ(f.pauses, std::vector<double>(10, 0.1));
    EXPECT_EQ(f.sim->reg(0x6B), 0x01);  // awake
  }
}

TEST(Mpu6050Start, FailuresStopAtTheirStep) {
  {  // no chip answers: the first write fails with ENXIO, nothing is written
    Fixture f;
    f.sim->set_present(false);
    try {
      f.p->_MPU6050_start();
      FAIL() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENXIO);
    }
    EXPECT_TRUE(f.sim->writes().empty());
  }
  {  // a failing transfer at ACCEL_CONFIG: the steps before it stay done
    Fixture f;
    f.sim->fail_register_write(0x1C);
    EXPECT_THROW(f.p->_MPU6050_start(), std::system_error);
    const Writes all = start_writes(0, 0, 0);
    EXPECT_EQ(f.sim->writes(), Writes(all.begin(), all.begin() + 5));
  }
  {  // a gyroscope index outside the table fails after CONFIG has been written
    json conf = imu_conf();
    conf["gyro_config_index"] = 4;
    Fixture f(conf);
    EXPECT_THROW(f.p->_MPU6050_start(), std::out_of_range);
    const Writes all = start_writes(0, 0, 0);
    EXPECT_EQ(f.sim->writes(), Writes(all.begin(), all.begin() + 4));
  }
  {  // a bus device that does not exist
    json conf = imu_conf();
    conf["smbus"] = 987;
    auto in = platform::ipc::Queue::create(), out = platform::ipc::Queue::create();
    MPU6050Process p(in, out, conf);
    p.sleep = [](double) {};
    try {
      p._MPU6050_start();
      FAIL() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENOENT);
      EXPECT_NE(std::string(e.what()).find("/dev/i2c-987"), std::string::npos);
    }
  }
}

TEST(Mpu6050Registers, RawPairsTemperatureAndBitWrites) {
  Fixture f;
  f.started();
  struct Raw {
    int16_t value;
    int expected;
  };
  for (const Raw& r : {Raw{int16_t(0x8000), -32768}, Raw{-1, -1}, Raw{0x7FFF, 32767}, Raw{1, 1}}) {
    f.sim->set_accel_raw(r.value, 0, 0);
    EXPECT_EQ(f.p->_read_raw_bits(MPU6050Process::ACCEL_XOUT_H), r.expected);
  }
  for (auto [raw, celsius] : {std::pair{0, 36.53}, {-340, 35.53}, {340, 37.53}}) {
    f.sim->set_temp_raw(static_cast<int16_t>(raw));
    EXPECT_NEAR(f.p->_get_temp(), celsius, 1e-12);
  }
  struct Bit {
    uint8_t before;
    int bit;
    bool set;
    uint8_t written;
  };
  for (const Bit& b : {Bit{0x00, 7, true, 0x80}, Bit{0x40, 6, false, 0x00}, Bit{0x44, 6, false, 0x04},
                       Bit{0x5A, 8, true, 0x5A}, Bit{0x5A, 40, false, 0x5A}, Bit{0x01, 6, true, 0x41}}) {
    f.p->bus->write_byte_data(0x68, 0x6A, b.before);
    f.sim->clear_writes();
    f.p->_write_bit(0x6A, b.bit, b.set);
    EXPECT_EQ(f.sim->writes(), (Writes{{0x6A, b.written}})) << int(b.before) << " bit " << b.bit;
  }
  f.p->bus->write_byte_data(0x68, 0x6A, 0x44);
  f.p->_set_FIFO_enabled(false);
  EXPECT_EQ(f.sim->reg(0x6A), 0x04);
  f.p->_set_FIFO_enabled(true);
  EXPECT_EQ(f.sim->reg(0x6A), 0x44);
}

TEST(Mpu6050Registers, AddressTexts) {
  EXPECT_EQ(parse_address("0x69"), 105);
  EXPECT_EQ(parse_address("104"), 104);
  EXPECT_EQ(parse_address("0X68"), 104);
  for (const json& bad : {json("0x"), json(""), json("68h"), json("0x1g"), json(" 104"), json("200"), json(104)})
    EXPECT_THROW(parse_address(bad), std::exception) << bad.dump();
  EXPECT_THROW(parse_orientation(json{{1, 0, 0}, {0, 1, 0}}), std::invalid_argument);
}

// Worked by hand: a count c is c / 32768 of the full scale.
TEST(Mpu6050Conversion, CountsBecomeUnitsInTheCartFrame) {
  Fixture f;
  f.started(250.0, 2.0);
  f.sim->set_accel_raw(0, -32768, 16384);
  f.sim->set_gyro_raw(32767, -32768, 16384);
  EXPECT_EQ(f.p->_mpu6050_conv(), (MotionReading{0.0, -2.0, 1.0, 249.99237060546875, -250.0, 125.0}));
  f.sim->set_accel_raw(32767, 0, 0);
  EXPECT_EQ(f.p->_mpu6050_conv()[0], 1.99993896484375);
  // Rows (0 1 0), (1 0 0), (0 0 -1): (0.5, 0.25, 1.0) g becomes (0.25, 0.5, -1.0); the rates
  // 62.5, 31.25, 125 turn the same way.
  json conf = imu_conf();
  conf["orientation"] = {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}};
  Fixture g(conf);
  g.started(250.0, 2.0);
  g.sim->set_accel_raw(8192, 4096, 16384);
  g.sim->set_gyro_raw(8192, 4096, 16384);
  EXPECT_EQ(g.p->_mpu6050_conv(), (MotionReading{0.25, 0.5, -1.0, 31.25, 62.5, -125.0}));
  // A failing read gives no partial reading.
  g.sim->fail_register_read(0x47);
  EXPECT_THROW(g.p->_mpu6050_conv(), std::system_error);
}

TEST(Mpu6050Calibration, GyroscopeAveragesAfterTheWarmUp) {
  Fixture f;
  f.started(250.0, 2.0);
  // 4096 counts are 31.25 degrees per second at 250. Warm-up readings show (100 x 31.25) on
  // every axis; then (1, 2, 3), (3, 2, 1), (2, 2, 2) times 31.25, whose mean is 62.5 each.
  const std::vector<std::array<int16_t, 3>> script = {{25600, 25600, 25600}, {25600, 25600, 25600},
                                                      {25600, 25600, 25600}, {4096, 8192, 12288},
                                                      {12288, 8192, 4096},   {8192, 8192, 8192}};
  std::size_t next = 0;
  auto chip = [&] {
    f.sim->set_gyro_raw(script[next][0], script[next][1], script[next][2]);
    ++next;
  };
  // The chip changes between readings: each reading is twelve single-byte transfers.
  struct Stepper : platform::i2c::Bus {
    ScriptedBus* inner;
    std::function<void()> step;
    long n = 0;
    int transfer(std::span<platform::i2c::Message> m) override {
      if (n++ % 12 == 0) step();
      return inner->transfer(m);
    }
  };
  auto stepper = std::make_shared<Stepper>();
  stepper->inner = f.bus.get();
  stepper->step = chip;
  f.p->bus = std::make_unique<platform::i2c::SmBus>(stepper);
  const auto offsets = f.p->_gyro_cal(3);
  EXPECT_EQ(offsets, (std::array<double, 3>{62.5, 62.5, 62.5}));
  EXPECT_EQ(f.lines, (std::vector<std::string>{std::string(50, '-'), "Gyro Calibrating(count: 3) - Keep the IMU Steady",
                                               "Gyro Calibration Complete"}));
  EXPECT_EQ(list_text(offsets), "[62.5, 62.5, 62.5]");
}

TEST(Mpu6050Calibration, FailedReadingsAreRetriedUpToTheBound) {
  {  // cal_size 2, the first sampled reading fails once: five readings in all
    Fixture f;
    f.started();
    f.sim->set_gyro_raw(4096, 0, -4096);
    f.bus->fail = {24};  // the 25th transfer: first read of the first sampled reading
    EXPECT_EQ(f.p->_gyro_cal(2), (std::array<double, 3>{31.25, 0.0, -31.25}));
    EXPECT_EQ(f.bus->count, 24 + 1 + 24);
    ASSERT_EQ(f.lines.size(), 4u);
    EXPECT_NE(f.lines[2].find("read_byte_data"), std::string::npos);
  }
  {  // a chip that stops answering after the warm-up ends the calibration at the bound
    json conf = imu_conf();
    conf["cal_max_failures"] = 3;
    Fixture f(conf);
    f.started();
    f.bus->fail_from = 24;
    try {
      f.p->_gyro_cal(2);
      FAIL() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find("Gyro Calibration failed: 3 readings failed"), std::string::npos);
    }
    EXPECT_EQ(f.lines.size(), 2u + 3u);
    EXPECT_EQ(f.bus->count, 24 + 3);
  }
  {  // a warm-up reading that fails ends the calibration with its error
    Fixture f;
    f.started();
    f.bus->fail = {13};
    EXPECT_THROW(f.p->_accel_cal(2), std::system_error);
    EXPECT_EQ(f.lines.size(), 2u);
  }
  {  // cal_size 0 takes no reading
    Fixture f;
    f.started();
    EXPECT_EQ(f.p->_gyro_cal(0), (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(f.p->_accel_cal(-1), (std::array<double, 3>{0.0, 0.0, 0.0}));
    EXPECT_EQ(f.bus->count, 0);
    EXPECT_EQ(f.lines[1], "Gyro Calibrating(count: 0) - Keep the IMU Steady");
    EXPECT_EQ(f.lines[4], "Accelerometer Calibration(count: -1)");
  }
}

// The offsets are the sensor's error only: 1 g along the measured direction stays.
//   (0, 0, 1.25) g: |m| = 1.25, offsets = m - m / 1.25 = (0, 0, 0.25)
//   (0.75, 0, 1.0) g: |m| = 1.25 (a 3-4-5 triangle), m / |m| = (0.6, 0, 0.8),
//   offsets = (0.15, 0, 0.2)
//   level and exact (0, 0, 1) g: no offset.
TEST(Mpu6050Calibration, AccelerometerKeepsGravity) {
  struct Case {
    std::array<int16_t, 3> raw;  // 16384 counts per g at 2 g
    std::array<double, 3> offsets;
  };
  for (const Case& c : {Case{{0, 0, 20480}, {0, 0, 0.25}}, Case{{12288, 0, 16384}, {0.15, 0, 0.2}},
                        Case{{0, 0, 16384}, {0, 0, 0}}, Case{{0, 0, 0}, {0, 0, 0}}}) {
    Fixture f;
    f.started();
    f.sim->set_accel_raw(c.raw[0], c.raw[1], c.raw[2]);
    const auto o = f.p->_accel_cal(4);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(o[k], c.offsets[k], 1e-12) << c.raw[2];
    EXPECT_EQ(f.lines, (std::vector<std::string>{std::string(50, '-'), "Accelerometer Calibration(count: 4)",
                                                 "Accel Calibration Complete"}));
  }
}

TEST(Mpu6050Cycle, StatusLinesCommandsAndFailures) {
  Fixture f;
  f.started();
  auto far_in = platform::ipc::Queue::attach(platform::ipc::dup_fd(f.p->queueIn->peer_fd()),
                                             platform::ipc::dup_fd(f.p->queueIn->counter_fd()));
  auto far_out = platform::ipc::Queue::attach(platform::ipc::dup_fd(f.p->queueOut->peer_fd()),
                                              platform::ipc::dup_fd(f.p->queueOut->counter_fd()));
  auto t = std::chrono::steady_clock::time_point{};
  f.p->now = [&] { return t; };
  f.p->_setup_chain();
  f.p->_start_clock();
  f.sim->set_accel_g(0, 0, 1);
  f.sim->set_temp_raw(0);
  auto next_line = [&] { return far_out->take(std::chrono::seconds(5)).get<std::string>(); };

  t += std::chrono::milliseconds(100);
  f.p->_cycle();  // a direct cycle: the chain runs, nothing is put
  EXPECT_EQ(far_out->qsize(), 0);

  // x blends with tau 0: roll is the accelerometer angle, atan2(-0.0025, 1) = -0.143 degrees.
  f.sim->set_accel_raw(0, -41, 16384);
  f.sim->set_temp_raw(-340);
  t += std::chrono::milliseconds(100);
  far_in->put(5);                                          // another item: taken and dropped
  far_in->put(static_cast<int>(PROCESS_CMD::EXIT));        // the stop command, one cycle later
  ASSERT_TRUE(testkit::wait_until([&] { return f.p->queueIn->qsize() == 2; }));
  f.p->turn();
  EXPECT_FALSE(f.p->stopped);
  EXPECT_EQ(next_line(), "35.53,-0.14,0.00,0.00");
  f.p->turn();
  EXPECT_TRUE(f.p->stopped);  // the cycle that takes the command still publishes
  EXPECT_EQ(next_line(), "35.53,-0.14,0.00,0.00");

  // Bus failures: silent while they last, then one line with their count.
  f.bus->fail_from = f.bus->count;
  for (int i = 0; i < 3; ++i) f.p->turn();
  EXPECT_EQ(far_out->qsize(), 0);
  EXPECT_TRUE(f.lines.empty());
  f.bus->fail_from = -1;
  f.p->turn();
  EXPECT_EQ(next_line(), "35.53,-0.14,0.00,0.00");
  ASSERT_EQ(f.lines.size(), 1u);
  EXPECT_EQ(f.lines[0].rfind("MPU6050Process: 3 readings failed in a row, the last with: read_byte_data", 0), 0u)
      << f.lines[0];

  // Any other error: one "{}: {}" line per failing cycle, nothing put.
  f.p->imu_conf.erase("complementaryfilter");
  f.p->turn();
  f.p->turn();
  EXPECT_EQ(far_out->qsize(), 0);
  ASSERT_EQ(f.lines.size(), 3u);
  EXPECT_EQ(f.lines[1].rfind("MPU6050Process: ", 0), 0u);
}
