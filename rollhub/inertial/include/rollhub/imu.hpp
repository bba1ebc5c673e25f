#pragma once
// rollhub's own MPU-6050: chip set-up with retries, the data thread "imuData" that reads the
// chip every 10 ms, windows of five readings turned into pitch, roll, yaw, case pitch, the
// norms and the stillness bit of the state record, and the bias calibration with its beeps
// and its bias file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/clock.hpp"
#include "platform/i2c/bus.hpp"
#include "platform/i2c/device.hpp"
#include "platform/i2c/mpu6050_registers.hpp"
#include "rollhub/common.hpp"
#include "rollhub/imu_math.hpp"

namespace rollhub {

// Opens the bus named by the setting: "sim" gives a simulated MPU-6050 lying level and
// still; "sim:pose=PATH" the same chip on the simulated cart, its gyroscope turning as the
// cart's pose record at PATH does (platform::i2c::turn_with_pose); anything else the i2c-dev
// device at that path. Null on failure (*error: errno).
std::shared_ptr<platform::i2c::Bus> open_imu_bus(const std::string& path, int* error);

// What the inertial thread is given besides its configuration.
struct ImuOptions {
  std::function<std::shared_ptr<platform::i2c::Bus>(const std::string&, int*)> openBus = open_imu_bus;
  bool startThread = true;  // false: tests drive initAttempt, beginData and cycle themselves
};

class IMU_Thread : public commonClass {
 public:
  explicit IMU_Thread(HubContext context, ImuOptions options = {});
  ~IMU_Thread();

  void setConfig(ConfigPtr config);
  // Heading and case pitch references (degrees).
  void setYaw(float angle);
  void setPitch(float angle);

  // Starts a bias calibration unless one runs.
  void imuRequestCaliBias();
  void readIMUBiasJson();
  void modifyIMUBiasJson(const std::string& key, double value);

  // Chip check and set-up: 1 on success, 0 on failure.
  int imuInit();
  // One start-up attempt: imuInit, counted; from the fifth failure on the IMU-init-fail bit
  // is set, success clears it. True on success.
  bool initAttempt();
  // The data thread's start (its first step, without naming the thread).
  void beginData();
  // One pass of the data loop without its 10 ms sleep (a calibration's end still waits its
  // 200 ms before the last beep, on the clock, cut short by `st`).
  void cycle(const std::stop_token& st = {});

  // Register pairs, high byte first; nothing when a transfer failed.
  std::optional<int16_t> getAccX();
  std::optional<int16_t> getAccY();
  std::optional<int16_t> getAccZ();
  std::optional<int16_t> getGyroX();
  std::optional<int16_t> getGyroY();
  std::optional<int16_t> getGyroZ();
  std::optional<int16_t> getTemperature();

  // Views for tests and diagnostics.
  enum class Phase { Disabled, BusMissing, Initialising, Running };
  Phase phase() const { return phase_.load(); }
  double yawAngle() const;
  double casePitchAngle() const;
  bool calibrating() const;
  imu::Bias bias() const;
  double curTemp() const;
  int initAttempts() const { return initAttempts_.load(); }

  // Ends the thread (tests; rollhub never stops it).
  void stop();

 private:
  struct Reading {
    imu::Vec3 acc, gyro;
    double temp = 0;
  };
  std::optional<int16_t> readPair(platform::i2c::mpu6050::Register highReg);
  std::optional<Reading> readSample();
  void imuDataCali(const Config& cfg);
  bool imuBiasCali();  // true when the calibration ended with this sample
  void storeBias();
  void setYaw4Integral(float d);
  void setPitch4Integral(float d);
  void run(std::stop_token st, bool initialised);
  bool pause(std::chrono::milliseconds d, const std::stop_token& st);

  ImuOptions options_;
  platform::Clock& clock_;

  std::shared_ptr<platform::i2c::Bus> bus_;
  platform::i2c::Device device{};
  std::atomic<Phase> phase_{Phase::Initialising};
  std::atomic<int> initAttempts_{0};

  // Guards everything below, which the command reader and the mode loop also reach.
  mutable std::mutex mutex_;
  uint8_t caliBiasFlag = 0;
  uint16_t caliBiasCnt = 0;
  double yawFactor = 1;
  imu::Vec3 biasAcc, biasGyro;  // during a calibration: sums of the raw readings
  double biasPitch = 0, biasRoll = 0;
  imu::Vec3 curAcc, curGyro;
  double curTemp_ = 0;
  double anglePitch = 0, angleRoll = 0;
  double yawAngle_ = 0;
  double casePitchAngle_ = 0;
  imu::Window window_;
  float filtPitch = 0, filtRoll = 0;
  // The tilt filters start at zero and are never reset, neither by a new set-up nor by a
  // calibration.
  imu::PitchFilter pitchFilter_;
  imu::RollFilter rollFilter_;
  platform::Clock::steady_time lastTime{}, nowTime{};

  std::jthread thread_;
};

}  // namespace rollhub
