#pragma once
// The MPU-6050 register map as the chip's published register map gives it: the register
// addresses this system touches, the bit values written into them, and the scales that turn
// the output registers into g, degrees per second and degrees Celsius. rollhub's sensor
// thread, the vision side's sensor worker and the simulated chip all name the chip through
// this one header.

#include <array>
#include <cstdint>

namespace platform::i2c::mpu6050 {

// Slave address: 0x68 with the AD0 pin low, 0x69 with it high.
inline constexpr uint16_t kAddressAd0Low = 0x68;
inline constexpr uint16_t kAddressAd0High = 0x69;

enum class Register : uint8_t {
  SMPLRT_DIV = 0x19,    // sample rate divider
  CONFIG = 0x1A,        // digital low-pass setting
  GYRO_CONFIG = 0x1B,   // gyroscope full scale
  ACCEL_CONFIG = 0x1C,  // accelerometer full scale
  INT_PIN_CFG = 0x37,
  INT_ENABLE = 0x38,
  // Output pairs, signed 16-bit, high byte first.
  ACCEL_XOUT_H = 0x3B,
  ACCEL_XOUT_L = 0x3C,
  ACCEL_YOUT_H = 0x3D,
  ACCEL_YOUT_L = 0x3E,
  ACCEL_ZOUT_H = 0x3F,
  ACCEL_ZOUT_L = 0x40,
  TEMP_OUT_H = 0x41,
  TEMP_OUT_L = 0x42,
  GYRO_XOUT_H = 0x43,
  GYRO_XOUT_L = 0x44,
  GYRO_YOUT_H = 0x45,
  GYRO_YOUT_L = 0x46,
  GYRO_ZOUT_H = 0x47,
  GYRO_ZOUT_L = 0x48,
  USER_CTRL = 0x6A,
  PWR_MGMT_1 = 0x6B,
  PWR_MGMT_2 = 0x6C,
  WHO_AM_I = 0x75,
};

// The register's address on the bus.
constexpr uint8_t address(Register r) { return static_cast<uint8_t>(r); }
// The low byte of an output pair.
constexpr Register low_byte(Register high) { return static_cast<Register>(address(high) + 1); }

// The sensor outputs, ACCEL_XOUT_H to GYRO_ZOUT_L: read-only on the chip.
inline constexpr Register kFirstOutput = Register::ACCEL_XOUT_H;
inline constexpr Register kLastOutput = Register::GYRO_ZOUT_L;

// WHO_AM_I answers: the MPU-6050's own, and the one of its register-compatible successor.
inline constexpr uint8_t kWhoAmIMpu6050 = 0x68;
inline constexpr uint8_t kWhoAmICompatible = 0x70;

namespace pwr_mgmt_1 {
inline constexpr uint8_t kDeviceReset = 0x80;   // bit 7, clears itself
inline constexpr uint8_t kSleep = 0x40;         // bit 6, set after power-on and reset
inline constexpr uint8_t kClockInternal = 0x00;  // CLKSEL 0: the internal 8 MHz oscillator
inline constexpr uint8_t kClockPllXGyro = 0x01;  // CLKSEL 1: the PLL on the x gyroscope
}  // namespace pwr_mgmt_1

namespace pwr_mgmt_2 {
inline constexpr uint8_t kAllAxesOn = 0x00;  // no axis in standby, no low-power wake-ups
}  // namespace pwr_mgmt_2

namespace config {
// DLPF_CFG values (bandwidth of the accelerometer's filter).
inline constexpr uint8_t kDlpf44Hz = 0x03;
inline constexpr uint8_t kDlpf5Hz = 0x06;
}  // namespace config

namespace int_pin_cfg {
inline constexpr uint8_t kLatchIntEn = 0x20;   // bit 5: the interrupt line stays until cleared
inline constexpr uint8_t kI2cBypassEn = 0x02;  // bit 1: the auxiliary bus reaches the host
}  // namespace int_pin_cfg

namespace int_enable {
inline constexpr uint8_t kDataRdyEn = 0x01;  // bit 0
}  // namespace int_enable

namespace user_ctrl {
inline constexpr int kFifoEnBit = 6;  // bit number of FIFO_EN
}  // namespace user_ctrl

// Full-scale select: the row number in bits 4 and 3 of GYRO_CONFIG and ACCEL_CONFIG.
inline constexpr unsigned kFsSelShift = 3;
inline constexpr uint8_t kFsSelMask = 0x18;
constexpr uint8_t fs_sel(unsigned row) { return static_cast<uint8_t>((row << kFsSelShift) & kFsSelMask); }
constexpr unsigned fs_row(uint8_t config_value) { return (config_value & kFsSelMask) >> kFsSelShift; }

// The full scale of each row: degrees per second and g.
inline constexpr std::array<double, 4> kGyroFullScaleDps = {250.0, 500.0, 1000.0, 2000.0};
inline constexpr std::array<double, 4> kAccelFullScaleG = {2.0, 4.0, 8.0, 16.0};

// A full scale spans this many counts of an output register.
inline constexpr double kFullScaleCounts = 32768.0;
// An output count in the unit of `full_scale`. The division by a power of two is exact, so
// the result is the same as count x full scale / 32768.
constexpr double to_units(double count, double full_scale) { return count / kFullScaleCounts * full_scale; }

// Temperature: count / 340 + 36.53 degrees Celsius.
inline constexpr double kTempCountsPerDegree = 340.0;
inline constexpr double kTempOffsetDegrees = 36.53;
constexpr double temp_celsius(double count) { return count / kTempCountsPerDegree + kTempOffsetDegrees; }

}  // namespace platform::i2c::mpu6050
