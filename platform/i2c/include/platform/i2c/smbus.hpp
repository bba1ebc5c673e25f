#pragma once
// SMBus byte access over a Bus: one register byte read or written per transfer, as the
// kernel's read_byte_data / write_byte_data do it. A failed transfer throws
// std::system_error in the generic category with the transfer's errno value, so callers
// can tell a bus failure from their own errors.

#include <cstdint>
#include <memory>
#include <string>

#include "platform/i2c/bus.hpp"

namespace platform::i2c {

class SmBus {
 public:
  explicit SmBus(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}

  // The register pointer written, then one byte read, in one combined transfer.
  uint8_t read_byte_data(uint16_t addr, uint8_t reg);
  // The register pointer and the low 8 bits of `value` in one message.
  void write_byte_data(uint16_t addr, uint8_t reg, int value);

  Bus& bus() { return *bus_; }

 private:
  std::shared_ptr<Bus> bus_;
};

// Opens a bus by its name: "sim" is a simulated MPU-6050 at `sim_address`, lying level and
// still at 25 degrees Celsius; "sim:ROLL,PITCH" is the same chip tilted by ROLL degrees
// about its x axis and PITCH degrees about its y axis (SimMpu6050::set_tilt); anything else
// is the path of an i2c-dev device. Throws std::system_error when it cannot be opened and
// std::invalid_argument for a "sim:" text that is not two numbers.
std::shared_ptr<Bus> open_bus(const std::string& name, uint16_t sim_address);

}  // namespace platform::i2c
