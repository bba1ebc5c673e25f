/*
 * Brings up the inertial chip over I2C, samples it on a background thread and publishes attitude,
 * heading and stillness in the state record. The constructor opens the bus and tries the set-up
 * once; the thread retries until it succeeds, loads the stored bias, then loops. A complete sample
 * goes either into a running bias calibration or into the five-reading window that feeds filters
 * and integration. One mutex guards angles and bias, while calibration requests travel as bits in
 * the state record. Set-up zeroes the bias, so the bias file has to be read after it.
 */
#include "rollhub/imu.hpp"

#include <climits>
#include <cmath>

#include "platform/i2c/mpu6050_registers.hpp"
#include "platform/i2c/sim_mpu6050.hpp"
#include "platform/i2c/smbus.hpp"
#include "rollhub/imu_bias_file.hpp"

namespace rollhub {
namespace {

using platform::i2c::ioctl_read;
using platform::i2c::ioctl_write;
namespace mpu = platform::i2c::mpu6050;
using mpu::Register;

// One register write of the set-up, with the text logged when it fails. The table runs top to
// bottom, and waking the chip comes first because it powers up asleep.
struct InitWrite {
  Register reg;
  uint8_t value;
  const char* failure;
};
// Awake on the internal clock, every axis on, rate divider 1, low-pass setting 6,
// gyroscope 250 degrees per second and accelerometer 2 g (the conversions rely on both).
constexpr InitWrite kInitWrites[] = {
    {Register::PWR_MGMT_1, mpu::pwr_mgmt_1::kClockInternal, "imu PWR_MGMT_1 init error"},
    {Register::PWR_MGMT_2, mpu::pwr_mgmt_2::kAllAxesOn, "imu PWR_MGMT_2 init error"},
    {Register::SMPLRT_DIV, 1, "imu SMPLRT_DIV init error"},
    {Register::CONFIG, mpu::config::kDlpf5Hz, "imu CONFIG init error"},
    {Register::GYRO_CONFIG, mpu::fs_sel(imu::kFullScaleRow), "imu GYRO_CONFIG init error"},
    {Register::ACCEL_CONFIG, mpu::fs_sel(imu::kFullScaleRow), "imu ACCEL_CONFIG init error"},
};

// An angle cut toward zero into a 16-bit record field.
int16_t cut16(double v) {
  // Converting an out-of-range or non-finite double to an integer is undefined, so both are caught
  // before the cast. 359.9 gives 359, -0.7 gives 0 and 40000 gives 32767.
  if (!std::isfinite(v)) return 0;
  v = std::trunc(v);
  if (v > SHRT_MAX) return SHRT_MAX;
  if (v < SHRT_MIN) return SHRT_MIN;
  return static_cast<int16_t>(v);
}

}  // namespace

std::shared_ptr<platform::i2c::Bus> open_imu_bus(const std::string& path, int* error) {
  // The simulated chip answers at the same address imuInit uses, so the set-up and read paths run
  // unchanged on it. A pose path that is present but empty does not select the simulation; the
  // string then goes to LinuxBus as a device path.
  const auto pose = platform::i2c::sim_pose_path(path);
  if (path == "sim" || (pose && !pose->empty())) {
    auto sim = std::make_shared<platform::i2c::SimMpu6050>(mpu::kAddressAd0High);
    sim->set_accel_g(0, 0, -1);  // mounted upside down, as on the cart: gravity reads -1 g on z
    sim->set_temp_c(25);
    if (pose) platform::i2c::turn_with_pose(*sim, *pose);
    if (error) *error = 0;
    return sim;
  }
  return platform::i2c::LinuxBus::open(path, error);
}

// clock_ is bound from the base's context_, since the parameter has been moved from by then. An
// early return leaves thread_ empty, which stop() accepts.
IMU_Thread::IMU_Thread(HubContext context, ImuOptions options)
    : commonClass(std::move(context)),
      options_(std::move(options)),
      clock_(*context_.clock) {
  if (!attached()) return;  // no record: no thread
  filtPitch = filtRoll = 0;
  state->inertial.pitch = 0;
  state->inertial.roll = 0;
  logger->debug("enter imu thread");
  caliBiasFlag = 0;
  clear_bits(state->mode.ownFault, OwnBit::ImuInitFail);

  const ConfigPtr cfg = config();
  if (!cfg->imu.enable) {
    logger->debug("IMU disable");
    phase_ = Phase::Disabled;
    return;
  }
  logger->debug("IMU enable");
  int err = 0;
  bus_ = options_.openBus(cfg->imu.i2cBus, &err);
  if (!bus_) {
    logger->error("i2c init fail");
    set_bits(state->mode.ownFault, OwnBit::ImuInitFail);
    phase_ = Phase::BusMissing;
    return;
  }
  // The bus is open at this point but no attempt has been made, so the caller has to run
  // initAttempt before beginData and cycle.
  if (!options_.startThread) return;
  // The first attempt runs here; later ones run on the thread, so a silent chip never
  // holds up the rest of the start-up.
  const bool ok = initAttempt();
  thread_ = std::jthread([this, ok](std::stop_token st) { run(st, ok); });
}

IMU_Thread::~IMU_Thread() { stop(); }

// The thread works on this object's members, so it must be joined before they go. The joinable
// test makes a second call, or a call without a thread, do nothing.
void IMU_Thread::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void IMU_Thread::setConfig(ConfigPtr config) {
  logger->debug("set IMU_Thread config");
  storeConfig(std::move(config));
}


void IMU_Thread::setYaw(float angle) {
  std::lock_guard lock(mutex_);
  // The full value stays in yawAngle_ and the record gets whole degrees. Integration continues
  // from the former, so increments below one degree add up instead of being cut away.
  yawAngle_ = angle;
  state->inertial.yaw = cut16(angle);
}

void IMU_Thread::setPitch(float angle) {
  std::lock_guard lock(mutex_);
  casePitchAngle_ = angle;
  state->inertial.casePitch = cut16(angle);
}

// The caller must hold mutex_, as cycle does around imuDataCali. Calling setYaw from there instead
// would lock the same non-recursive mutex twice.
void IMU_Thread::setYaw4Integral(float d) {
  yawAngle_ = imu::wrap_yaw(yawAngle_ + d);
  state->inertial.yaw = cut16(yawAngle_);
}

void IMU_Thread::setPitch4Integral(float d) {
  casePitchAngle_ = imu::wrap_case_pitch(casePitchAngle_ + d);
  state->inertial.casePitch = cut16(casePitchAngle_);
}

double IMU_Thread::yawAngle() const {
  std::lock_guard lock(mutex_);
  return yawAngle_;
}

double IMU_Thread::casePitchAngle() const {
  std::lock_guard lock(mutex_);
  return casePitchAngle_;
}

bool IMU_Thread::calibrating() const {
  std::lock_guard lock(mutex_);
  return caliBiasFlag != 0;
}

imu::Bias IMU_Thread::bias() const {
  std::lock_guard lock(mutex_);
  // While a calibration runs, the acc and gyro parts are running sums, not offsets.
  return {biasPitch, biasRoll, biasAcc, biasGyro, yawFactor};
}

double IMU_Thread::curTemp() const {
  std::lock_guard lock(mutex_);
  return curTemp_;
}

bool IMU_Thread::initAttempt() {
  const int ok = imuInit();
  const int n = ++initAttempts_;
  if (!ok) {
    // The constructor's attempt counts as the first, so the bit appears after four failed retries,
    // roughly 200 ms of pauses later. Retrying goes on after that.
    if (n >= 5) set_bits(state->mode.ownFault, OwnBit::ImuInitFail);
    return false;
  }
  clear_bits(state->mode.ownFault, OwnBit::ImuInitFail);
  logger->debug("i2c init succeed");
  phase_ = Phase::Running;
  return true;
}

int IMU_Thread::imuInit() {
  {
    // This happens before the chip is contacted, so even a failed attempt discards the bias and
    // any heading or case pitch set earlier.
    std::lock_guard lock(mutex_);
    biasAcc = biasGyro = curAcc = curGyro = {};
    biasPitch = biasRoll = 0;
    curTemp_ = 0;
    anglePitch = angleRoll = 0;
    yawAngle_ = casePitchAngle_ = 0;
  }
  device = platform::i2c::Device{};
  device.slave_addr = mpu::kAddressAd0High;
  device.ten_bit = 0;
  device.delay_ms = 10;
  device.msg_flags = 0;
  device.page_size = 8;
  device.iaddr_size = 1;

  uint8_t who = 0;
  if (ioctl_read(*bus_, device, mpu::address(Register::WHO_AM_I), &who, 1) != 1) {
    logger->error("imu init error");
    return 0;
  }
  logger->debug("i2c WHO_AM_I:{:02X}", who);
  if (who != mpu::kWhoAmIMpu6050 && who != mpu::kWhoAmICompatible) {
    logger->error("imu init error");
    return 0;
  }
  // The first failed write ends the attempt, and the next attempt starts again from the identity
  // check and the whole table.
  for (const auto& w : kInitWrites) {
    if (ioctl_write(*bus_, device, mpu::address(w.reg), &w.value, 1, clock_) == -1) {
      logger->error(w.failure);
      return 0;
    }
  }
  return 1;
}

std::optional<int16_t> IMU_Thread::readPair(Register highReg) {
  uint8_t high = 0, low = 0;
  if (ioctl_read(*bus_, device, mpu::address(highReg), &high, 1) != 1) return std::nullopt;
  if (ioctl_read(*bus_, device, mpu::address(mpu::low_byte(highReg)), &low, 1) != 1) return std::nullopt;
  // The bytes are joined as unsigned and then reinterpreted as two's complement: 0xFF and 0x38
  // give 0xFF38, which is -200.
  return static_cast<int16_t>(static_cast<uint16_t>(high << 8 | low));
}

std::optional<int16_t> IMU_Thread::getAccX() { return readPair(Register::ACCEL_XOUT_H); }
std::optional<int16_t> IMU_Thread::getAccY() { return readPair(Register::ACCEL_YOUT_H); }
std::optional<int16_t> IMU_Thread::getAccZ() { return readPair(Register::ACCEL_ZOUT_H); }
std::optional<int16_t> IMU_Thread::getGyroX() { return readPair(Register::GYRO_XOUT_H); }
std::optional<int16_t> IMU_Thread::getGyroY() { return readPair(Register::GYRO_YOUT_H); }
std::optional<int16_t> IMU_Thread::getGyroZ() { return readPair(Register::GYRO_ZOUT_H); }
std::optional<int16_t> IMU_Thread::getTemperature() { return readPair(Register::TEMP_OUT_H); }

std::optional<IMU_Thread::Reading> IMU_Thread::readSample() {
  // A reading with any failed transfer is dropped whole: no value comes from a stale byte.
  auto ax = getAccX(), ay = ax ? getAccY() : std::nullopt, az = ay ? getAccZ() : std::nullopt;
  // Each read is tried after the one before it succeeded, so testing the last axis covers all
  // three, and a dead bus costs one failed transfer per pass rather than seven.
  if (!az) return std::nullopt;
  auto gx = getGyroX(), gy = gx ? getGyroY() : std::nullopt, gz = gy ? getGyroZ() : std::nullopt;
  if (!gz) return std::nullopt;
  auto t = getTemperature();
  if (!t) return std::nullopt;
  Reading r;
  // At the selected ranges raw 16384 becomes 1 g, and raw 131 becomes 131 x 125 / 16384, about 1
  // degree per second.
  r.acc = {imu::acc_g(*ax), imu::acc_g(*ay), imu::acc_g(*az)};
  r.gyro = {imu::gyro_dps(*gx), imu::gyro_dps(*gy), imu::gyro_dps(*gz)};
  r.temp = imu::temp_c(*t);
  return r;
}

void IMU_Thread::beginData() {
  logger->debug("enter imu imuDataThread");
  readIMUBiasJson();
  std::lock_guard lock(mutex_);
  // The time base starts here, so the time spent on set-up retries and on reading the bias file
  // does not count in the first window.
  lastTime = nowTime = clock_.now();
  filtPitch = filtRoll = 0;
  state->inertial.pitch = 0;
  state->inertial.roll = 0;
}

void IMU_Thread::cycle(const std::stop_token& st) {
  // The bus transfers run without mutex_, so the setters and getters do not wait for them. A
  // dropped sample adds nothing to the window or to the calibration.
  const auto reading = readSample();
  if (!reading) return;
  const ConfigPtr cfg = config();
  {
    std::lock_guard lock(mutex_);
    curAcc = reading->acc;
    curGyro = reading->gyro;
    curTemp_ = reading->temp;
  }
  // A request made through the state record is turned into a calibration here. imuRequestCaliBias
  // takes mutex_ itself, so this has to stay outside the locked blocks.
  if (has_bits(state->mode.stateFlags, StateBit::CarrumFlagFrame) &&
      !has_bits(state->wheels.driveFlags, DriveBit::CorrectionGyro))
    imuRequestCaliBias();
  bool finished = false;
  {
    std::lock_guard lock(mutex_);
    // A calibration takes the whole sample, so tilt, yaw and case pitch are not updated from
    // readings until it ends.
    if (caliBiasFlag) {
      finished = imuBiasCali();
    } else {
      imuDataCali(*cfg);
    }
  }
  if (!finished) return;
  // Saving comes after the lock is released, because bias() locks again and the file is rewritten
  // once per value. The request bit is cleared too; left set, it would start another calibration
  // on the next pass.
  storeBias();
  clear_bits(state->mode.stateFlags, StateBit::CarrumFlagFrame);
  clear_bits(state->wheels.driveFlags, DriveBit::CorrectionGyro);
  pause(std::chrono::milliseconds(200), st);
  context_.beeps->beep(2, 2);
}

void IMU_Thread::imuRequestCaliBias() {
  // Test and set in one step: two callers never both start a calibration.
  if (anyOf(state->wheels.driveFlags.fetch_or(bits(DriveBit::CorrectionGyro)), DriveBit::CorrectionGyro)) return;
  {
    std::lock_guard lock(mutex_);
    // The old offsets are replaced by zero because these fields now collect sums. biasPitch and
    // biasRoll keep their values until the calibration finishes.
    biasAcc = biasGyro = {};
    caliBiasFlag = 1;
    caliBiasCnt = 0;
  }
  logger->debug("imuRequestCaliBias");
  context_.beeps->beep(2, 1);
}

bool IMU_Thread::imuBiasCali() {
  // curGyro is still the raw reading here, since the offset is taken off in imuDataCali, which
  // does not run meanwhile. A still chip reading -1 g on z ends with a z sum near -201.
  biasAcc = {biasAcc.x + curAcc.x, biasAcc.y + curAcc.y, biasAcc.z + curAcc.z};
  biasGyro = {biasGyro.x + curGyro.x, biasGyro.y + curGyro.y, biasGyro.z + curGyro.z};
  const int32_t cartType = state->settings.cartType.load();
  if (cartType >= 0 && cartType <= 2 && logger->should_log(spdlog::level::debug)) {
    const double n = caliBiasCnt + 1.0;
    logger->debug(
        "bias[{}]:{:.2f} {:.2f} {:.2f} | {:.2f} {:.2f} {:.2f} | {:.2f} {:.2f} {:.2f} | {:.2f} {:.2f} {:.2f} | "
        "{:.2f} {:.2f} {:.2f} | {:.2f} {:.2f} {:.2f} | {:.2f}",
        caliBiasCnt, biasAcc.x, curAcc.x, biasAcc.x / n, biasAcc.y, curAcc.y, biasAcc.y / n, biasAcc.z,
        curAcc.z, biasAcc.z / n, biasGyro.x, curGyro.x, biasGyro.x / n, biasGyro.y, curGyro.y,
        biasGyro.y / n, biasGyro.z, curGyro.z, biasGyro.z / n, curTemp_);
  }
  ++caliBiasCnt;
  // The count has already been raised, so 1 to 200 continue, with a short beep at 50, 100, 150 and
  // 200, and the 201st sample finishes.
  if (caliBiasCnt <= imu::kBiasSamples - 1) {
    if (caliBiasCnt % 50 == 0) context_.beeps->beep(1, 1);
    return false;
  }
  // finish_bias must read the sums before the assignments below overwrite the same fields with the
  // finished offsets.
  const imu::Bias b = imu::finish_bias(cartType, biasAcc, biasGyro, curAcc);
  caliBiasFlag = 0;
  caliBiasCnt = 0;
  yawFactor = b.yaw_factor;
  biasAcc = b.acc;
  biasGyro = b.gyro;
  biasPitch = b.pitch;
  biasRoll = b.roll;
  return true;
}

void IMU_Thread::storeBias() {
  const imu::Bias b = bias();
  // The order must match kImuBiasKeys, as values are paired with keys by index. The yaw factor is
  // not stored; readIMUBiasJson derives it again from the pitch.
  const double values[8] = {b.pitch, b.roll, b.acc.x, b.acc.y, b.acc.z, b.gyro.x, b.gyro.y, b.gyro.z};
  for (size_t i = 0; i < kImuBiasKeys.size(); ++i) modifyIMUBiasJson(std::string(kImuBiasKeys[i]), values[i]);
}

void IMU_Thread::readIMUBiasJson() {
  const std::string path = config()->path.imuBiasJson;
  const ImuBiasRead r = read_imu_bias_file(path, *logger);
  if (!r.parsed) {
    imuRequestCaliBias();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    double* targets[8] = {&biasPitch, &biasRoll, &biasAcc.x, &biasAcc.y, &biasAcc.z,
                          &biasGyro.x, &biasGyro.y, &biasGyro.z};
    // Members that are present are taken even if others are missing, but an incomplete set still
    // falls through to a new calibration, requested after the lock's block ends because the
    // request locks too.
    for (size_t i = 0; i < 8; ++i)
      if (r.values[i]) *targets[i] = *r.values[i];
    if (r.complete()) {
      // Compensates for the resting tilt of the yaw axis: a stored pitch of 10 degrees gives 1 /
      // cos(10 / 57.3), about 1.015.
      yawFactor = 1 / std::cos(biasPitch / imu::kDegPerRad);
      return;
    }
  }
  imuRequestCaliBias();
}

void IMU_Thread::modifyIMUBiasJson(const std::string& key, double value) {
  modify_imu_bias_file(config()->path.imuBiasJson, key, value, *logger);
}

void IMU_Thread::imuDataCali(const Config& cfg) {
  // Only the gyroscope offset is subtracted. The accelerometer stays as read, and its rest
  // attitude is taken off in measure through biasPitch and biasRoll.
  curGyro = {curGyro.x - biasGyro.x, curGyro.y - biasGyro.y, curGyro.z - biasGyro.z};
  imu::Vec3 a, g;
  // Four passes out of five end here, so with the 10 ms pause the code below runs at most about 20
  // times a second.
  if (!window_.add(curAcc, curGyro, a, g)) return;

  const float accNorm = static_cast<float>(std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z));
  const float gyroNorm = static_cast<float>(std::sqrt(g.x * g.x + g.y * g.y + g.z * g.z));
  state->inertial.accNorm = accNorm;
  state->inertial.gyroNorm = gyroNorm;
  const bool idle = gyroNorm < cfg.imu.imuSVMGIdle;
  if (idle) {
    set_bits(state->mode.stateFlags, StateBit::ImuIdle);
  } else {
    clear_bits(state->mode.stateFlags, StateBit::ImuIdle);
  }

  const imu::Measurement m = imu::measure(state->settings.cartType.load(), a, g, biasPitch, biasRoll);
  const float fp = pitchFilter_.step(m.pitch);
  const float fr = rollFilter_.step(m.roll);

  // Integration steps over the time the window really took, on the monotonic clock.
  nowTime = clock_.now();
  const int64_t elapsed = imu::elapsed_ms(lastTime, nowTime);
  lastTime = nowTime;
  // After a long gap, such as a calibration of 201 samples that lasts over two seconds, one rate
  // cannot stand for the whole interval. At or above the limit the integration is skipped, while
  // lastTime has already moved on.
  if (elapsed < cfg.imu.imuFilterDt) {
    const imu::Increment yawInc = imu::yaw_increment(elapsed, m.yaw_rate, yawFactor, cfg.imu.imuFilterYaw);
    if (yawInc.apply) {
      setYaw4Integral(yawInc.delta);
      // These two totals take the increment without wrapping: a step of 1 degree from 359.5 brings
      // the heading to 0.5 but still adds 1 here.
      state->inertial.yawSum.fetch_add(yawInc.delta);
      state->inertial.azimuthAngle.fetch_add(yawInc.delta);
    }
    // Stillness holds the case pitch so that leftover gyroscope offset does not make it drift. Yaw
    // relies on the dead band in yaw_increment instead.
    if (!idle) setPitch4Integral(imu::case_pitch_increment(elapsed, m.pitch_rate));
  }

  filtPitch = fp;
  filtRoll = fr;
  state->inertial.pitch = cut16(fp);
  state->inertial.roll = cut16(fr);
  if (state->settings.IMU_log.load()) {
    logger->info("imu info [{}] : {:.6f} {:.6f} | {:.6f} {:.6f} {:.6f} | {:.6f} {:.6f} {:.6f} | {} {} {} | {}",
                  idle, accNorm, gyroNorm, a.x, a.y, a.z, g.x, g.y, g.z, state->inertial.pitch.load(),
                  state->inertial.roll.load(), state->inertial.yaw.load(), state->inertial.casePitch.load());
  }
}

bool IMU_Thread::pause(std::chrono::milliseconds d, const std::stop_token& st) {
  // On the system clock the wait can be ended by a stop request; another clock does its own
  // sleeping, and the token is checked afterwards. False tells the caller to stop.
  if (&clock_ == &platform::SystemClock::instance()) return pause_for(st, d);
  clock_.sleep_for(d);
  return !st.stop_requested();
}

void IMU_Thread::run(std::stop_token st, bool initialised) {
  try {
    if (!initialised) {
      name_thread("imuInit");
      while (!initialised) {
        // The wait comes before the retry because an attempt has just failed, first in the
        // constructor and later in this loop.
        if (!pause(std::chrono::milliseconds(50), st)) return;
        initialised = initAttempt();
      }
    }
    name_thread("imuData");
    beginData();
    while (!st.stop_requested()) {
      // The inner handler keeps the loop alive when one pass throws. The outer ones end the thread
      // with a log line, since an exception leaving a thread function would terminate the program.
      try {
        cycle(st);
      } catch (const std::exception& e) {
        logger->error("imuData: {}", e.what());
      }
      pause(std::chrono::milliseconds(10), st);
    }
  } catch (const std::exception& e) {
    logger->error("imuData: {}", e.what());
  } catch (...) {
    logger->error("imuData: unknown error");
  }
}

}  // namespace rollhub
