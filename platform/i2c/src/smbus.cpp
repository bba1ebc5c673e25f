/*
 * Reads and writes single device registers over a Bus, and picks the bus behind a name. open_bus
 * tries the pose form first, then the other simulated names, and passes the rest to LinuxBus.
 * Failed transfers and opens are thrown as std::system_error, while malformed simulated names give
 * std::invalid_argument.
 */
#include "platform/i2c/smbus.hpp"

#include <cerrno>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <system_error>

#include "platform/i2c/sim_mpu6050.hpp"
#include "world/pose_io.hpp"

namespace platform::i2c {

namespace {

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

double number_of(const std::string& text, const std::string& name) {
  const char* b = text.c_str();
  char* e = nullptr;
  errno = 0;
  const double v = std::strtod(b, &e);
  // The whole text must be a number: "" stops at its start and "1x" stops before the x. errno is
  // cleared beforehand because strtod sets it for "1e999" but never resets it.
  if (e == b || *e != '\0' || errno == ERANGE) throw std::invalid_argument("bad simulated bus name '" + name + "'");
  return v;
}

}  // namespace

uint8_t SmBus::read_byte_data(uint16_t addr, uint8_t reg) {
  uint8_t pointer = reg, value = 0;
  Message msgs[2] = {{addr, 0, &pointer, 1}, {addr, kMsgRead, &value, 1}};
  if (int err = bus_->transfer(std::span<Message>(msgs, 2)); err != 0) fail(err, "read_byte_data");
  return value;
}

void SmBus::write_byte_data(uint16_t addr, uint8_t reg, int value) {
  uint8_t data[2] = {reg, static_cast<uint8_t>(value & 0xFF)};
  Message msg{addr, 0, data, 2};
  if (int err = bus_->transfer(std::span<Message>(&msg, 1)); err != 0) fail(err, "write_byte_data");
}

std::optional<std::string> sim_pose_path(const std::string& name) {
  static const std::string kPrefix = "sim:pose=";
  if (name.rfind(kPrefix, 0) != 0) return std::nullopt;
  return name.substr(kPrefix.size());
}

void turn_with_pose(SimMpu6050& chip, const std::string& pose_path) {
  // The lambda shares ownership of the reader, so the reader lives as long as the source does and
  // copies of the lambda use the same one.
  auto rate = std::make_shared<world::TurnRateReader>(pose_path);
  chip.set_turn_source([rate] { return rate->radians_per_second() * 180.0 / std::numbers::pi; });
}

std::shared_ptr<Bus> open_bus(const std::string& name, uint16_t sim_address) {
  // This form must be tested before the general "sim:" one, which would take "pose=..." for a pair
  // of angles.
  if (const auto pose = sim_pose_path(name)) {
    if (pose->empty()) throw std::invalid_argument("bad simulated bus name '" + name + "': no pose record");
    auto sim = std::make_shared<SimMpu6050>(sim_address);
    sim->set_tilt(0, 0);
    sim->set_temp_c(25.0);
    turn_with_pose(*sim, *pose);
    return sim;
  }
  if (name == "sim" || name.rfind("sim:", 0) == 0) {
    double roll = 0, pitch = 0;
    if (name.size() > 3) {
      const std::string rest = name.substr(4);
      const auto comma = rest.find(',');
      if (comma == std::string::npos) throw std::invalid_argument("bad simulated bus name '" + name + "'");
      roll = number_of(rest.substr(0, comma), name);
      // "sim:1,2" gives roll 1 and pitch 2; a second comma would stay in this part and be refused.
      pitch = number_of(rest.substr(comma + 1), name);
    }
    auto sim = std::make_shared<SimMpu6050>(sim_address);
    sim->set_tilt(roll, pitch);
    sim->set_temp_c(25.0);
    return sim;
  }
  int err = 0;
  auto bus = LinuxBus::open(name, &err);
  if (!bus) fail(err, "cannot open " + name);
  return bus;
}

}  // namespace platform::i2c
