#pragma once
// A simulated MPU-6050 behind the Bus interface: a 128-register file with WHO_AM_I, the
// register pointer a write sets and reads and writes advance, scriptable accelerometer,
// gyroscope and temperature outputs, and failure injection. Thread-safe, so a test can
// script it while a sensor thread reads it.

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "platform/i2c/bus.hpp"
#include "platform/i2c/mpu6050_registers.hpp"

namespace platform::i2c {

class SimMpu6050 final : public Bus {
 public:
  explicit SimMpu6050(uint16_t address = mpu6050::kAddressAd0Low,
                      uint8_t who_am_i = mpu6050::kWhoAmIMpu6050);

  int transfer(std::span<Message> messages) override;

  // Raw output registers (signed 16-bit, as the chip's ADCs give them).
  void set_accel_raw(int16_t x, int16_t y, int16_t z);
  void set_gyro_raw(int16_t x, int16_t y, int16_t z);
  void set_temp_raw(int16_t t);
  // The same in physical units, scaled by the full-scale ranges set in ACCEL_CONFIG /
  // GYRO_CONFIG; like a real chip, the outputs follow a later range change or reset.
  // Temperature as the datasheet's t / 340 + 36.53.
  void set_accel_g(double x, double y, double z);
  void set_gyro_dps(double x, double y, double z);
  void set_temp_c(double celsius);
  // The chip at rest, tilted by `roll_deg` about its x axis and then `pitch_deg` about its
  // y axis: it measures 1 g of gravity as (sin p, cos p sin r, cos p cos r) and no rotation.
  void set_tilt(double roll_deg, double pitch_deg);
  // The chip turning with what it sits on about the world's vertical: `rate_dps()` gives the
  // turn in degrees per second, counter-clockwise seen from above, and is asked whenever a
  // gyroscope output's high byte is read (so a high and its low byte belong together). The
  // gyroscope then reads that rate along the chip's up axis, the direction of the
  // acceleration set in g (at rest: against gravity, set_tilt or set_accel_g), scaled and
  // signed as the chip's own axes give it: a chip lying upside down reads a left turn as a
  // negative z rate. An empty function ends it; set_tilt, set_gyro_dps and set_gyro_raw
  // replace it.
  void set_turn_source(std::function<double()> rate_dps);

  void set_who_am_i(uint8_t value);
  // false: the chip does not acknowledge its address (every transfer fails with ENXIO).
  void set_present(bool present);
  // Every transfer fails with EIO while set.
  void set_failing(bool failing);
  // The next n transfers fail with EIO.
  void fail_next(int n);
  // Transfers that write to (or read from) these registers fail with EIO.
  void fail_register_write(uint8_t reg, bool fail = true);
  void fail_register_read(uint8_t reg, bool fail = true);
  void fail_register_write(mpu6050::Register reg, bool fail = true) { fail_register_write(mpu6050::address(reg), fail); }
  void fail_register_read(mpu6050::Register reg, bool fail = true) { fail_register_read(mpu6050::address(reg), fail); }

  uint8_t reg(uint8_t address) const;
  uint8_t reg(mpu6050::Register r) const { return reg(mpu6050::address(r)); }
  // Every register write the chip accepted, in order: (register, value).
  std::vector<std::pair<uint8_t, uint8_t>> writes() const;
  void clear_writes();
  // Transfers seen, failed ones included.
  int transfers() const;

 private:
  void reset_registers();  // power-on values; WHO_AM_I kept
  void put16(mpu6050::Register high, int16_t value);
  void apply_write(uint8_t reg, uint8_t value);
  void put_physical();  // outputs from the physical values at the current ranges
  void turn();          // the gyroscope from the turn source

  mutable std::mutex mutex_;
  uint16_t address_;
  std::array<uint8_t, 128> regs_{};
  uint8_t pointer_ = 0;
  uint8_t who_am_i_;
  bool present_ = true;
  bool failing_ = false;
  int fail_next_ = 0;
  std::set<uint8_t> fail_write_regs_;
  std::set<uint8_t> fail_read_regs_;
  std::vector<std::pair<uint8_t, uint8_t>> writes_;
  int transfers_ = 0;
  std::optional<std::array<double, 3>> accel_g_, gyro_dps_;
  std::function<double()> turn_dps_;
};

}  // namespace platform::i2c
