#pragma once
// SMBus byte access over a Bus: one register byte read or written per transfer, as the
// kernel's read_byte_data / write_byte_data do it. A failed transfer throws
// std::system_error in the generic category with the transfer's errno value, so callers
// can tell a bus failure from their own errors.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/i2c/bus.hpp"

namespace platform::i2c {

class SimMpu6050;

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
// about its x axis and PITCH degrees about its y axis (SimMpu6050::set_tilt); "sim:pose=PATH"
// is the level chip on the simulated cart, turning as the cart's pose record at PATH says
// (turn_with_pose); anything else is the path of an i2c-dev device. Throws std::system_error
// when it cannot be opened and std::invalid_argument for a "sim:" text that is neither.
std::shared_ptr<Bus> open_bus(const std::string& name, uint16_t sim_address);

// The PATH of a "sim:pose=PATH" bus name (a simulated chip on the simulated cart); nothing
// for any other name.
std::optional<std::string> sim_pose_path(const std::string& name);

// The chip turns with the simulated cart: its gyroscope reads the cart's turn rate from the
// pose record at `pose_path` (world::TurnRateReader), along the chip's own up axis
// (SimMpu6050::set_turn_source). No record yet: no turn.
void turn_with_pose(SimMpu6050& chip, const std::string& pose_path);

}  // namespace platform::i2c
