/*
 * Simulates the chip's registers behind the Bus interface. Setters place sensor values in the
 * output registers, either as raw counts or as physical values that are kept and rescaled when a
 * range changes, and transfer lets a driver read and write the registers through a moving pointer.
 * One mutex guards all the state: the public methods take it, and the private helpers rely on
 * their caller holding it.
 */
#include "platform/i2c/sim_mpu6050.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

namespace platform::i2c {
namespace {

using mpu6050::address;
using mpu6050::Register;

constexpr uint8_t kRegCount = 128;
constexpr uint8_t kOutFirst = address(mpu6050::kFirstOutput);
constexpr uint8_t kOutLast = address(mpu6050::kLastOutput);
constexpr uint8_t kPwrMgmt1 = address(Register::PWR_MGMT_1);
constexpr uint8_t kWhoAmI = address(Register::WHO_AM_I);
constexpr uint8_t kGyroConfig = address(Register::GYRO_CONFIG);
constexpr uint8_t kAccelConfig = address(Register::ACCEL_CONFIG);

bool gyro_high(uint8_t reg) {
  return reg == address(Register::GYRO_XOUT_H) || reg == address(Register::GYRO_YOUT_H) ||
         reg == address(Register::GYRO_ZOUT_H);
}

// Bus writes to these registers are logged but do not change them; the setters fill them instead.
bool read_only(uint8_t reg) { return (reg >= kOutFirst && reg <= kOutLast) || reg == kWhoAmI; }

constexpr Register kAccelOut[3] = {Register::ACCEL_XOUT_H, Register::ACCEL_YOUT_H, Register::ACCEL_ZOUT_H};
constexpr Register kGyroOut[3] = {Register::GYRO_XOUT_H, Register::GYRO_YOUT_H, Register::GYRO_ZOUT_H};

// Clamps before the cast, since converting a double outside the int16_t range is undefined. For
// example, 4 g at the 2 g range is 65536 counts and becomes 32767.
int16_t saturate(double v) {
  v = std::round(v);
  v = std::clamp(v, double(std::numeric_limits<int16_t>::min()),
                 double(std::numeric_limits<int16_t>::max()));
  return static_cast<int16_t>(v);
}

}  // namespace

SimMpu6050::SimMpu6050(uint16_t address, uint8_t who_am_i) : address_(address), who_am_i_(who_am_i) {
  reset_registers();
}

// Clears the configuration, which puts both ranges back to row 0, so apply_write calls
// put_physical afterwards to rescale the outputs. The pointer, the write log and the failure
// settings stay as they are.
void SimMpu6050::reset_registers() {
  // Output registers survive a reset: they hold what the "world" shows the sensor.
  std::array<uint8_t, kOutLast - kOutFirst + 1> outputs{};
  std::copy(regs_.begin() + kOutFirst, regs_.begin() + kOutLast + 1, outputs.begin());
  regs_.fill(0);
  std::copy(outputs.begin(), outputs.end(), regs_.begin() + kOutFirst);
  regs_[kPwrMgmt1] = mpu6050::pwr_mgmt_1::kSleep;  // asleep after power-on or reset
  regs_[kWhoAmI] = who_am_i_;
}

// Stores the two's complement form, high byte first: -2 is 0xFFFE, so 0xFF and then 0xFE.
void SimMpu6050::put16(Register high, int16_t value) {
  auto u = static_cast<uint16_t>(value);
  regs_[address(high)] = static_cast<uint8_t>(u >> 8);
  regs_[address(mpu6050::low_byte(high))] = static_cast<uint8_t>(u & 0xFF);
}

// Logs the write before deciding its effect, so writes to read-only registers and the reset itself
// appear in writes().
void SimMpu6050::apply_write(uint8_t reg, uint8_t value) {
  writes_.emplace_back(reg, value);
  if (reg == kPwrMgmt1 && (value & mpu6050::pwr_mgmt_1::kDeviceReset)) {
    reset_registers();  // device reset; the bit clears itself
    put_physical();
    return;
  }
  if (read_only(reg)) return;
  regs_[reg] = value;
  if (reg == kAccelConfig || reg == kGyroConfig) put_physical();
}

// Recomputes the counts of values that were set in physical units; outputs set raw have no such
// value and stay untouched. For example, 1 g is 32768 / 2 = 16384 counts in row 0 and 32768 / 16 =
// 2048 in row 3.
void SimMpu6050::put_physical() {
  if (accel_g_) {
    const double lsb = mpu6050::kFullScaleCounts / mpu6050::kAccelFullScaleG[mpu6050::fs_row(regs_[kAccelConfig])];
    for (int i = 0; i < 3; ++i) put16(kAccelOut[i], saturate((*accel_g_)[i] * lsb));
  }
  if (gyro_dps_) {
    const double lsb = mpu6050::kFullScaleCounts / mpu6050::kGyroFullScaleDps[mpu6050::fs_row(regs_[kGyroConfig])];
    for (int i = 0; i < 3; ++i) put16(kGyroOut[i], saturate((*gyro_dps_)[i] * lsb));
  }
}

// Works in two passes: the first follows a copy of the pointer to find a failure, the second moves
// the real pointer and the data. Both must advance the pointer alike, or the injected failures
// would hit the wrong registers. The general failures are tested first, so EIO wins over the ENXIO
// of an absent chip.
int SimMpu6050::transfer(std::span<Message> messages) {
  std::lock_guard lock(mutex_);
  ++transfers_;
  if (failing_) return EIO;
  if (fail_next_ > 0) {
    --fail_next_;
    return EIO;
  }
  // Check the whole transfer first, so a failed one changes nothing.
  uint8_t pointer = pointer_;
  for (const auto& m : messages) {
    if (!present_ || m.addr != address_) return ENXIO;
    if (m.len > 0 && m.data == nullptr) return EFAULT;
    if (m.flags & kMsgRead) {
      for (uint16_t i = 0; i < m.len; ++i) {
        if (fail_read_regs_.count(pointer)) return EIO;
        pointer = (pointer + 1) % kRegCount;
      }
    } else if (m.len > 0) {
      // The first byte of a write sets the pointer and the rest are data for successive registers.
      // A one-byte write therefore changes no register and only prepares the next read.
      pointer = m.data[0] % kRegCount;
      for (uint16_t i = 1; i < m.len; ++i) {
        if (fail_write_regs_.count(pointer)) return EIO;
        pointer = (pointer + 1) % kRegCount;
      }
    }
  }
  for (auto& m : messages) {
    if (m.flags & kMsgRead) {
      for (uint16_t i = 0; i < m.len; ++i) {
        // Refreshes before the byte is taken. A burst over all three axes asks the source three
        // times, once for each high byte.
        if (turn_dps_ && gyro_high(pointer_)) turn();
        m.data[i] = regs_[pointer_];
        pointer_ = (pointer_ + 1) % kRegCount;
      }
    } else if (m.len > 0) {
      pointer_ = m.data[0] % kRegCount;
      for (uint16_t i = 1; i < m.len; ++i) {
        apply_write(pointer_, m.data[i]);
        pointer_ = (pointer_ + 1) % kRegCount;
      }
    }
  }
  return 0;
}

// Spreads the turn rate over the axes in proportion to the unit up vector. Upside down, with (0,
// 0, -1) g, a rate of 90 gives -90 on z, which is -11796 counts at the 250 range. The source runs
// with the mutex held, so it must not call this chip's public methods, which would lock the mutex
// again.
void SimMpu6050::turn() {
  // The chip's up axis: where the acceleration at rest points (level and upright when unset).
  std::array<double, 3> up{0, 0, 1};
  if (accel_g_) {
    const auto& a = *accel_g_;
    const double n = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
    // A zero acceleration has no direction, so the upright default stays and the division by zero
    // is avoided.
    if (n > 0) up = {a[0] / n, a[1] / n, a[2] / n};
  }
  const double rate = turn_dps_();
  gyro_dps_ = std::array<double, 3>{rate * up[0], rate * up[1], rate * up[2]};
  put_physical();
}

void SimMpu6050::set_turn_source(std::function<double()> rate_dps) {
  std::lock_guard lock(mutex_);
  // The gyroscope values stay as they are here: a new source is first asked at the next read of a
  // high byte, and after an empty one the last rate remains.
  turn_dps_ = std::move(rate_dps);
}

void SimMpu6050::set_accel_raw(int16_t x, int16_t y, int16_t z) {
  std::lock_guard lock(mutex_);
  // Forgetting the physical value keeps put_physical from overwriting the raw counts at a later
  // range change. It also makes turn() take the chip as upright.
  accel_g_.reset();
  put16(Register::ACCEL_XOUT_H, x);
  put16(Register::ACCEL_YOUT_H, y);
  put16(Register::ACCEL_ZOUT_H, z);
}

void SimMpu6050::set_gyro_raw(int16_t x, int16_t y, int16_t z) {
  std::lock_guard lock(mutex_);
  // The source has to go too, or the next read of a gyroscope high byte would replace these
  // counts.
  turn_dps_ = nullptr;
  gyro_dps_.reset();
  put16(Register::GYRO_XOUT_H, x);
  put16(Register::GYRO_YOUT_H, y);
  put16(Register::GYRO_ZOUT_H, z);
}

void SimMpu6050::set_temp_raw(int16_t t) {
  std::lock_guard lock(mutex_);
  put16(Register::TEMP_OUT_H, t);
}

void SimMpu6050::set_accel_g(double x, double y, double z) {
  std::lock_guard lock(mutex_);
  accel_g_ = std::array<double, 3>{x, y, z};
  put_physical();
}

void SimMpu6050::set_gyro_dps(double x, double y, double z) {
  std::lock_guard lock(mutex_);
  turn_dps_ = nullptr;
  gyro_dps_ = std::array<double, 3>{x, y, z};
  put_physical();
}

// Takes no lock itself, because the two setters each lock the mutex, which is not recursive; a
// transfer can thus fall between them. A roll of 90 with no pitch gives (0, 1, 0) g.
void SimMpu6050::set_tilt(double roll_deg, double pitch_deg) {
  const double r = roll_deg * M_PI / 180.0, p = pitch_deg * M_PI / 180.0;
  set_accel_g(std::sin(p), std::cos(p) * std::sin(r), std::cos(p) * std::cos(r));
  set_gyro_dps(0, 0, 0);
}

void SimMpu6050::set_temp_c(double celsius) {
  std::lock_guard lock(mutex_);
  // Inverts temp_celsius: 25 degrees is (25 - 36.53) * 340 = -3920.2, stored as -3920. No range
  // applies to it, so the counts alone are kept.
  put16(Register::TEMP_OUT_H, saturate((celsius - mpu6050::kTempOffsetDegrees) * mpu6050::kTempCountsPerDegree));
}

void SimMpu6050::set_who_am_i(uint8_t value) {
  std::lock_guard lock(mutex_);
  // The member lets the value survive a device reset, and the register shows it at once.
  who_am_i_ = value;
  regs_[kWhoAmI] = value;
}

void SimMpu6050::set_present(bool present) {
  std::lock_guard lock(mutex_);
  present_ = present;
}

void SimMpu6050::set_failing(bool failing) {
  std::lock_guard lock(mutex_);
  failing_ = failing;
}

void SimMpu6050::fail_next(int n) {
  std::lock_guard lock(mutex_);
  fail_next_ = n;
}

void SimMpu6050::fail_register_write(uint8_t reg, bool fail) {
  std::lock_guard lock(mutex_);
  if (fail) fail_write_regs_.insert(reg); else fail_write_regs_.erase(reg);
}

void SimMpu6050::fail_register_read(uint8_t reg, bool fail) {
  std::lock_guard lock(mutex_);
  if (fail) fail_read_regs_.insert(reg); else fail_read_regs_.erase(reg);
}

uint8_t SimMpu6050::reg(uint8_t address) const {
  std::lock_guard lock(mutex_);
  // Looks at a register without moving the pointer or asking the turn source, so gyroscope bytes
  // are those last computed.
  return regs_[address % kRegCount];
}

std::vector<std::pair<uint8_t, uint8_t>> SimMpu6050::writes() const {
  std::lock_guard lock(mutex_);
  // Returns a copy made under the lock, so the caller can go through it while transfers add to the
  // log.
  return writes_;
}

void SimMpu6050::clear_writes() {
  std::lock_guard lock(mutex_);
  writes_.clear();
}

int SimMpu6050::transfers() const {
  std::lock_guard lock(mutex_);
  return transfers_;
}

}  // namespace platform::i2c
