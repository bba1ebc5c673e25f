#pragma once
// The vision side's inertial sensing: the front end `Inertor` in the host process and its
// worker `MPU6050Process`, which reads an MPU-6050 over SMBus, calibrates it, runs the
// orientation filter chain and sends one status line "temp,roll,pitch,yaw" per cycle.
//
// The front end starts its reader thread and a loader thread at construction; the loader
// starts the worker when `imu` . `mpu6050` . `enable` is true and then stays until stop,
// because the worker's parent-death signal follows the thread that started it.

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/i2c/bus.hpp"
#include "platform/i2c/mpu6050_registers.hpp"
#include "platform/i2c/smbus.hpp"
#include "vision/orientation_filter.hpp"
#include "vision/status_line.hpp"
#include "vision/worker.hpp"

namespace vision {

class Inertor : public WorkerFrontEnd {
 public:
  using Clock = std::chrono::steady_clock;
  // The clock that stamps accepted status lines (tests drive the age through it).
  using Now = std::function<Clock::time_point()>;

  // Starts the loader and the reader thread; logs nothing.
  Inertor(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, Now now = Clock::now);
  // Ends the worker, the loader and the reader, whether or not stop() ran.
  ~Inertor() override;

  // The text of a field of the latest accepted status line, or nothing before the first.
  std::optional<std::string> operator[](IMU_STATUS k) const;
  // True from the worker's creation until stop(); says nothing about the process being alive.
  bool has_imu() const { return has_imu_.load(); }
  // Parses one packet and merges an accepted line into the record; logs its own errors.
  void update(const std::optional<std::string>& data);
  // The status-line rule for IMU_STATUS fields; throws when no line has four non-empty fields.
  static StatusParse _parse_data(const std::optional<std::string>& data);
  // Seconds since the latest accepted status line; nothing before the first.
  std::optional<double> age_seconds() const;
  // "Temp:a, Roll:b, Pitch:c, Yaw:d" ("None" for a field not received). When the latest
  // line is older than `imu` . `mpu6050` . `stale_seconds` (default 1 s), ", Age:{:.1f}s"
  // follows, so an old reading never passes for a fresh one.
  std::string str() const;

  // Waits for the loader to have created (or not) the worker, then the stop sequence:
  // "stop-1/stop-2 exitcode: {}/{}" for a worker still alive after the exit command,
  // "{} stop" for one that has ended, then "{} stop-e". Nothing is logged without a worker.
  void stop() override;

  static constexpr const char* kClassName = "Inertor";
  static constexpr const char* kWorkerKind = "MPU6050Process";

 protected:
  void reader_turn() override;
  double reader_pause_seconds() override { return 0.01; }

 private:
  void _load();
  void wait_loaded();
  void release_loader();

  Now now_;
  mutable std::mutex record_mutex_;
  std::map<int, std::string> dict;
  std::optional<Clock::time_point> last_line_;

  std::atomic<bool> has_imu_{false};
  std::mutex loader_mutex_;
  std::condition_variable loader_cv_;
  bool loaded_ = false, released_ = false;
  std::thread loader_;
};

class MPU6050Process : public WorkerProcess {
 public:
  // Register map of the MPU-6050, as the worker's integer constants.
  using Register = platform::i2c::mpu6050::Register;
  static constexpr int USER_CTRL = platform::i2c::mpu6050::address(Register::USER_CTRL);
  static constexpr int PWR_MGMT_1 = platform::i2c::mpu6050::address(Register::PWR_MGMT_1);
  static constexpr int SMPLRT_DIV = platform::i2c::mpu6050::address(Register::SMPLRT_DIV);
  static constexpr int CONFIG = platform::i2c::mpu6050::address(Register::CONFIG);
  static constexpr int GYRO_CONFIG = platform::i2c::mpu6050::address(Register::GYRO_CONFIG);
  static constexpr int ACCEL_CONFIG = platform::i2c::mpu6050::address(Register::ACCEL_CONFIG);
  static constexpr int INT_PIN_CFG = platform::i2c::mpu6050::address(Register::INT_PIN_CFG);
  static constexpr int INT_ENABLE = platform::i2c::mpu6050::address(Register::INT_ENABLE);
  static constexpr int ACCEL_XOUT_H = platform::i2c::mpu6050::address(Register::ACCEL_XOUT_H);
  static constexpr int ACCEL_YOUT_H = platform::i2c::mpu6050::address(Register::ACCEL_YOUT_H);
  static constexpr int ACCEL_ZOUT_H = platform::i2c::mpu6050::address(Register::ACCEL_ZOUT_H);
  static constexpr int GYRO_XOUT_H = platform::i2c::mpu6050::address(Register::GYRO_XOUT_H);
  static constexpr int GYRO_YOUT_H = platform::i2c::mpu6050::address(Register::GYRO_YOUT_H);
  static constexpr int GYRO_ZOUT_H = platform::i2c::mpu6050::address(Register::GYRO_ZOUT_H);
  static constexpr int TEMP_OUT = platform::i2c::mpu6050::address(Register::TEMP_OUT_H);
  static constexpr int USERCTRL_FIFO_EN_BIT = platform::i2c::mpu6050::user_ctrl::kFifoEnBit;
  // Failed readings a calibration retries before it gives up (`cal_max_failures`).
  static constexpr long kDefaultCalMaxFailures = 100;

  // Opens the bus named by `smbus` for the chip at the given address.
  using BusOpener = std::function<std::shared_ptr<platform::i2c::Bus>(const std::string& name, uint16_t address)>;

  // The worker in its own process: queues from the launch, `imu_conf` from its arguments.
  explicit MPU6050Process(platform::ipc::Boot& boot);
  // The same object built from its parts (the steps are tested in-process this way).
  MPU6050Process(std::shared_ptr<platform::ipc::Queue> queueIn, std::shared_ptr<platform::ipc::Queue> queueOut,
                 json imu_conf, BusOpener open_bus = platform::i2c::open_bus);

  // Start, calibrations, then cycles with their pauses until PROCESS_CMD.EXIT.
  void run() override;

  // Opens the bus, resets and configures the chip; returns (gyroscope full scale in
  // degrees per second, accelerometer full scale in g).
  std::pair<double, double> _MPU6050_start();
  void _set_FIFO_enabled(bool a_enabled);
  void _write_bit(int a_reg_add, int a_bit_num, bool a_bit);
  // The signed 16-bit value of a register pair, high byte first, two single-byte reads.
  int _read_raw_bits(int reg);
  double _get_temp();
  MotionReading _mpu6050_conv();
  std::array<double, 3> _gyro_cal(long cal_size = 500);
  std::array<double, 3> _accel_cal(long cal_size = 1000);

  // The command poll and one sensor cycle with their guards; the status line is put on
  // queueOut.
  void turn() override;
  // One sensor cycle: reading, filter chain, temperature; returns the status line.
  std::string _cycle();
  // The set-up of the filter chain and the start of the cycle clock (run does both).
  void _setup_chain();
  void _start_clock() { t0 = now(); }

  json imu_conf;
  uint16_t MPU6050_ADDR = 0;
  std::array<std::array<double, 3>, 3> orientation{};
  std::unique_ptr<platform::i2c::SmBus> bus;
  double gyro_sens = 0, accel_sens = 0;
  std::optional<OrientationFilter> chain;
  std::chrono::steady_clock::time_point t0{};

  // Seams: standard-output lines, pauses and the monotonic clock.
  std::function<void(const std::string&)> out = print_line;
  std::function<void(double)> sleep = sleep_seconds;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;

 protected:
  Tuning tuning() override;
  double pause_seconds() override;

 private:
  void write(int reg, int value);
  std::array<double, 3> calibrate(long cal_size, std::size_t first, const char* name);
  void end_failure_run();

  BusOpener open_bus_;
  long failed_in_a_row_ = 0;
  std::string last_failure_;
};

// The slave address of `addr`: decimal digits, or 0x / 0X and hexadecimal digits, 0 to 127.
uint16_t parse_address(const json& addr);
// The 3 x 3 matrix of `orientation`, the first row first.
std::array<std::array<double, 3>, 3> parse_orientation(const json& rows);
// "[a, b, c]" with each value in its shortest round-trip form.
std::string list_text(const std::array<double, 3>& v);

}  // namespace vision
