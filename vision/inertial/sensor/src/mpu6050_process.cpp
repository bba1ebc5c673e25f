/*
 * Runs the sensor worker: it opens and sets up the chip, measures the resting offsets, then puts
 * one text line of temperature and angles on the output queue per turn. run() keeps a fixed order,
 * because chip start returns the full-scale ranges the conversion needs, calibration needs the
 * conversion, and its offsets go into a filter chain that must already exist. A failed reading in
 * the loop costs only its own line, whereas an error during set-up leaves run(). The host also
 * calls the two parse functions to check an entry before it launches a worker.
 */
#include <unistd.h>

#include <cctype>
#include <cmath>

#include "vision/inertor.hpp"

namespace vision {

namespace {

namespace mpu = platform::i2c::mpu6050;

constexpr double kSetupPause = 0.1;

// A missing key throws from at(). Booleans and reals are refused too, so 1.0 is an error rather
// than being cut to 1.
long integer_key(const json& conf, const char* key) {
  const json& v = conf.at(key);
  if (!v.is_number_integer()) throw std::invalid_argument(fmt::format("'{}' must be an integer, not {}", key, repr(v)));
  return v.get<long>();
}

// A row of the full-scale table; any other index is an error, as a list index would be.
std::size_t table_row(const json& conf, const char* key) {
  const long i = integer_key(conf, key);
  if (i < 0 || i > 3) throw std::out_of_range(fmt::format("list index out of range: {} {}", key, i));
  return static_cast<std::size_t>(i);
}

// Row i of the matrix says how the chip's axes add up to output axis i: rows {0,1,0}, {-1,0,0},
// {0,0,1} turn (x, y, z) into (y, -x, z).
std::array<double, 3> rotate(const std::array<std::array<double, 3>, 3>& o, double x, double y, double z) {
  std::array<double, 3> r{};
  for (std::size_t i = 0; i < 3; ++i) r[i] = o[i][0] * x + o[i][1] * y + o[i][2] * z;
  return r;
}

}  // namespace

// Takes text only, in hex with a 0x prefix or in plain decimal: "0x68" gives 6 * 16 + 8 = 104, the
// same as "104". A bare "0x" is too short to count as hex and fails on its 'x'.
uint16_t parse_address(const json& addr) {
  if (!addr.is_string()) throw std::invalid_argument("invalid literal for int() with base 0: " + repr(addr));
  const std::string s = addr.get<std::string>();
  auto bad = [&] { return std::invalid_argument("invalid literal for int() with base 0: " + quoted_text(s)); };
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  const std::string digits = hex ? s.substr(2) : s;
  // Four digits at most keep the sum below at 65535 or less, so it cannot overflow before the
  // range check.
  if (digits.empty() || digits.size() > 4) throw bad();
  long v = 0;
  for (char c : digits) {
    if (hex ? !std::isxdigit(static_cast<unsigned char>(c)) : !std::isdigit(static_cast<unsigned char>(c))) throw bad();
    v = v * (hex ? 16 : 10) + (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10);
  }
  // I2C addresses here have 7 bits, so 127 is the highest.
  if (v > 127) throw std::out_of_range("slave address out of range: " + quoted_text(s));
  return static_cast<uint16_t>(v);
}

std::array<std::array<double, 3>, 3> parse_orientation(const json& rows) {
  if (!rows.is_array() || rows.size() != 3) throw std::invalid_argument("orientation must be 3 rows of 3 numbers");
  std::array<std::array<double, 3>, 3> o{};
  for (std::size_t i = 0; i < 3; ++i) {
    const json& row = rows[i];
    if (!row.is_array() || row.size() != 3) throw std::invalid_argument("orientation must be 3 rows of 3 numbers");
    for (std::size_t j = 0; j < 3; ++j) {
      if (!row[j].is_number()) throw std::invalid_argument("orientation must be 3 rows of 3 numbers");
      o[i][j] = row[j].get<double>();
    }
  }
  return o;
}

std::string list_text(const std::array<double, 3>& v) {
  return "[" + real_text(v[0]) + ", " + real_text(v[1]) + ", " + real_text(v[2]) + "]";
}

// Members are initialised in the order of their declaration, so imu_conf must stay declared ahead
// of the address and the orientation, which are parsed from it.
MPU6050Process::MPU6050Process(platform::ipc::Boot& boot)
    : WorkerProcess(Inertor::kWorkerKind, boot),
      imu_conf(boot.args().at("imu_conf")),
      MPU6050_ADDR(parse_address(imu_conf.at("addr"))),
      orientation(parse_orientation(imu_conf.at("orientation"))),
      open_bus_(platform::i2c::open_bus) {}

// Takes its queues and bus opener from the caller and gives the base an empty configuration, so
// the sensor settings come from imu_conf_ alone.
MPU6050Process::MPU6050Process(std::shared_ptr<platform::ipc::Queue> queueIn_,
                               std::shared_ptr<platform::ipc::Queue> queueOut_, json imu_conf_, BusOpener open_bus)
    : WorkerProcess(Inertor::kWorkerKind, std::move(queueIn_), std::move(queueOut_), Conf::from_json(json::object())),
      imu_conf(std::move(imu_conf_)),
      MPU6050_ADDR(parse_address(imu_conf.at("addr"))),
      orientation(parse_orientation(imu_conf.at("orientation"))),
      open_bus_(std::move(open_bus)) {}

// ---- register layer ---------------------------------------------------------------------

void MPU6050Process::write(int reg, int value) {
  if (!bus) throw std::logic_error("the bus is not open");
  bus->write_byte_data(MPU6050_ADDR, static_cast<uint8_t>(reg), value);
}

// Joins two registers, high byte first, into a signed 16-bit number: 0xFF and 0x38 make 65336,
// which is returned as -200.
int MPU6050Process::_read_raw_bits(int reg) {
  if (!bus) throw std::logic_error("the bus is not open");
  const int high = bus->read_byte_data(MPU6050_ADDR, static_cast<uint8_t>(reg));
  const int low = bus->read_byte_data(MPU6050_ADDR, static_cast<uint8_t>(reg + 1));
  const int value = (high << 8) | low;
  return value >= 32768 ? value - 65536 : value;
}

// Reads the register, changes one bit and writes it back, so the other bits keep their values:
// clearing bit 6 of 0x41 writes 0x01.
void MPU6050Process::_write_bit(int a_reg_add, int a_bit_num, bool a_bit) {
  if (a_bit_num < 0) throw std::invalid_argument("negative shift count");
  if (!bus) throw std::logic_error("the bus is not open");
  long long byte = bus->read_byte_data(MPU6050_ADDR, static_cast<uint8_t>(a_reg_add));
  // A bit beyond the register's eight leaves the byte as it was.
  const long long mask = a_bit_num < 62 ? (1LL << a_bit_num) : 0;
  byte = a_bit ? (byte | mask) : (byte & ~mask);
  write(a_reg_add, static_cast<int>(byte & 0xFF));
}

void MPU6050Process::_set_FIFO_enabled(bool a_enabled) { _write_bit(USER_CTRL, USERCTRL_FIFO_EN_BIT, a_enabled); }

double MPU6050Process::_get_temp() { return mpu::temp_celsius(_read_raw_bits(TEMP_OUT)); }

// Returns the full scales as gyro first, then accelerometer, which is the order run() unpacks. The
// table indexes are checked as they are reached, so a bad one throws with the bus open and the
// chip partly set up.
std::pair<double, double> MPU6050Process::_MPU6050_start() {
  const json& smbus = imu_conf.at("smbus");
  std::string name;
  if (smbus.is_number_integer())
    name = "/dev/i2c-" + std::to_string(smbus.get<long>());
  else if (smbus.is_string())
    name = smbus.get<std::string>();
  else
    throw std::invalid_argument("'smbus' must be a bus number or name, not " + repr(smbus));
  bus = std::make_unique<platform::i2c::SmBus>(open_bus_(name, MPU6050_ADDR));
  sleep(kSetupPause);
  // The reset puts the registers back to their defaults, so it has to come before every other
  // setting.
  write(PWR_MGMT_1, mpu::pwr_mgmt_1::kDeviceReset);
  sleep(kSetupPause);
  write(PWR_MGMT_1, mpu::pwr_mgmt_1::kClockPllXGyro);  // awake
  sleep(kSetupPause);
  write(SMPLRT_DIV, 0);
  sleep(kSetupPause);
  write(CONFIG, mpu::config::kDlpf44Hz);  // with the divider 0: 1 kHz sampling
  sleep(kSetupPause);
  // The same row picks the register bits and the full scale returned at the end, which keeps the
  // chip's range and the conversion in step.
  const std::size_t g = table_row(imu_conf, "gyro_config_index");
  write(GYRO_CONFIG, mpu::fs_sel(static_cast<unsigned>(g)));
  sleep(kSetupPause);
  const std::size_t a = table_row(imu_conf, "accel_config_index");
  write(ACCEL_CONFIG, mpu::fs_sel(static_cast<unsigned>(a)));
  sleep(kSetupPause);
  write(INT_PIN_CFG, mpu::int_pin_cfg::kLatchIntEn | mpu::int_pin_cfg::kI2cBypassEn);
  sleep(kSetupPause);
  write(INT_ENABLE, mpu::int_enable::kDataRdyEn);
  sleep(kSetupPause);
  _set_FIFO_enabled(false);
  sleep(kSetupPause);
  return {mpu::kGyroFullScaleDps[g], mpu::kAccelFullScaleG[a]};
}

// ---- conversion and calibrations --------------------------------------------------------

MotionReading MPU6050Process::_mpu6050_conv() {
  // Needs the ranges from _MPU6050_start(). Accelerations and rates go through the same matrix, so
  // both end up in one frame. No offsets are taken off here, which lets calibration measure them
  // with this method.
  const int ax = _read_raw_bits(ACCEL_XOUT_H), ay = _read_raw_bits(ACCEL_YOUT_H), az = _read_raw_bits(ACCEL_ZOUT_H);
  const int wx = _read_raw_bits(GYRO_XOUT_H), wy = _read_raw_bits(GYRO_YOUT_H), wz = _read_raw_bits(GYRO_ZOUT_H);
  auto scale = [](int c, double full) { return mpu::to_units(c, full); };
  const auto acc = rotate(orientation, scale(ax, accel_sens), scale(ay, accel_sens), scale(az, accel_sens));
  const auto rate = rotate(orientation, scale(wx, gyro_sens), scale(wy, gyro_sens), scale(wz, gyro_sens));
  return {acc[0], acc[1], acc[2], rate[0], rate[1], rate[2]};
}

// Averages three neighbouring values of the reading, starting at `first`: 0 for accelerations, 3
// for rates. A cal_size of 50 discards 50 readings, then averages 50 good ones; zero or less reads
// nothing and returns zero offsets.
std::array<double, 3> MPU6050Process::calibrate(long cal_size, std::size_t first, const char* name) {
  for (long i = 0; i < cal_size; ++i) _mpu6050_conv();  // warm-up: an error here ends the calibration
  long max_failures = kDefaultCalMaxFailures;
  if (imu_conf.contains("cal_max_failures")) max_failures = integer_key(imu_conf, "cal_max_failures");
  std::array<double, 3> sums{0.0, 0.0, 0.0}, offsets{0.0, 0.0, 0.0};
  long rows = 0, failures = 0;
  // Failed readings are not counted as rows, so the mean always rests on cal_size good ones.
  // Failures add up over the whole calibration, not just in a row: with a limit of 3, the third
  // ends it.
  while (cal_size > 0) {
    MotionReading r;
    try {
      r = _mpu6050_conv();
    } catch (const std::exception& e) {
      out(e.what());
      // A sensor that keeps failing ends the calibration instead of holding the worker.
      if (++failures >= max_failures)
        throw std::runtime_error(
            fmt::format("{} Calibration failed: {} readings failed, the last with: {}", name, failures, e.what()));
      continue;
    }
    for (std::size_t k = 0; k < 3; ++k) sums[k] += r[first + k];
    if (++rows == cal_size) {
      for (std::size_t k = 0; k < 3; ++k) offsets[k] = sums[k] / static_cast<double>(rows);
      break;
    }
  }
  return offsets;
}

// At rest the true rate is zero, so the whole mean is offset; movement during this time would be
// subtracted from every later rate.
std::array<double, 3> MPU6050Process::_gyro_cal(long cal_size) {
  out(std::string(50, '-'));
  out(fmt::format("Gyro Calibrating(count: {}) - Keep the IMU Steady", cal_size));
  const auto offsets = calibrate(cal_size, 3, "Gyro");
  out("Gyro Calibration Complete");
  return offsets;
}

std::array<double, 3> MPU6050Process::_accel_cal(long cal_size) {
  out(std::string(50, '-'));
  out(fmt::format("Accelerometer Calibration(count: {})", cal_size));
  auto mean = calibrate(cal_size, 0, "Accel");
  // The resting sensor measures gravity as well as its own error. Only the error is an
  // offset: 1 g along the measured direction stays in the readings, so the accelerometer
  // angles still show the tilt.
  const double norm = std::sqrt(mean[0] * mean[0] + mean[1] * mean[1] + mean[2] * mean[2]);
  // A mean of (0, 0.63, 0.84) has length 1.05 and direction (0, 0.6, 0.8), so the offset is (0,
  // 0.03, 0.04). An all-zero mean, as from a cal_size of 0, has no direction and is left alone to
  // avoid dividing by zero.
  if (norm > 0)
    for (auto& m : mean) m -= m / norm;
  out("Accel Calibration Complete");
  return mean;
}

// ---- the loop -----------------------------------------------------------------------------

MPU6050Process::Tuning MPU6050Process::tuning() {
  // The two oom values are handed on as raw JSON, so null is accepted, but their keys must exist.
  Tuning t;
  t.affinity = imu_conf.at("affinity").get<std::vector<int>>();
  t.niceness = static_cast<int>(integer_key(imu_conf, "niceness"));
  t.oom_adj = imu_conf.at("oom_adj");
  t.oom_score_adj = imu_conf.at("oom_score_adj");
  return t;
}

double MPU6050Process::pause_seconds() { return seconds_of(imu_conf.at("delta_t")); }

// Builds a fresh chain and drops any earlier offsets, angles and filter state, so it must run
// before calibration stores its results.
void MPU6050Process::_setup_chain() { chain.emplace(imu_conf); }

// If the motion reading throws, t0 has not moved, so the next good step covers the gap: after
// three failures at 0.01 s apart it is about 0.04 s. If only the temperature read throws, the
// angles have already advanced and just the line is lost.
std::string MPU6050Process::_cycle() {
  if (!chain) throw std::logic_error("the filter chain is not set up");
  const MotionReading reading = _mpu6050_conv();
  // Steps come from the monotonic clock: a wall-clock change never makes a jump in the angles.
  const auto t = now();
  const double steptime = std::chrono::duration<double>(t - t0).count();
  t0 = t;
  const Attitude a = chain->cycle(reading, steptime, imu_conf);
  const double temp = _get_temp();
  return fmt::format("{:.2f},{:.2f},{:.2f},{:.2f}", temp, a.roll, a.pitch, a.yaw);
}

// Does nothing when no failure is pending, so it can be called after every good turn.
void MPU6050Process::end_failure_run() {
  if (failed_in_a_row_ == 0) return;
  out(fmt::format("{}: {} readings failed in a row, the last with: {}", class_name(), failed_in_a_row_, last_failure_));
  failed_in_a_row_ = 0;
}

// Takes at most one command, then one reading. The inner handlers keep a failing command from
// costing the reading, and the outer one keeps errors such as a failed queue check from ending the
// loop.
void MPU6050Process::turn() {
  try {
    if (!queueIn->empty()) {
      try {
        take_command();
      } catch (const std::exception& e) {
        out(e.what());
      }
    }
    try {
      std::string line = _cycle();
      // The run of failures ends only once the line is on the queue.
      queueOut->put(std::move(line));
      end_failure_run();
    } catch (const std::system_error& e) {
      // A bus failure: counted, and reported as one line when the run of failures ends.
      ++failed_in_a_row_;
      last_failure_ = e.what();
    } catch (const std::exception& e) {
      out(fmt::format("{}: {}", class_name(), e.what()));
    }
  } catch (const std::exception& e) {
    out(e.what());
  }
}

void MPU6050Process::run() {
  out(fmt::format("{}[{}] run", class_name(), ::getpid()));
  apply_tuning(tuning());
  _setup_chain();
  // The order must match the pair returned: swapped, the rates would be scaled with the
  // accelerometer's range.
  std::tie(gyro_sens, accel_sens) = _MPU6050_start();
  sleep(kSetupPause);
  out("Reading Data of Gyroscope and Accelerometer");
  chain->gyro_offsets = _gyro_cal(integer_key(imu_conf, "gyro_cal_size"));
  out(list_text(chain->gyro_offsets));
  chain->accel_offsets = _accel_cal(integer_key(imu_conf, "accel_cal_size"));
  out(list_text(chain->accel_offsets));
  chain->AngleX = chain->AngleY = chain->AngleZ = 0;
  // Started after calibration, so the first step does not take in the time spent calibrating.
  _start_clock();
  while (!stopped) {
    turn();
    // The pause is added to the time the turn took, so the period is longer than delta_t; _cycle()
    // therefore measures its step instead of assuming it.
    sleep(pause_seconds());
  }
  // Reports failures still pending when the loop stops, which no good reading has closed.
  end_failure_run();
  out(fmt::format("{} run - while - finished", class_name()));
}

}  // namespace vision
