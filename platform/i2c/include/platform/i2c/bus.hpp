#pragma once
// An I2C bus as i2c-dev offers it: one combined transfer (several messages under one
// START ... STOP) per call. The Linux backend is the bus device's I2C_RDWR request; tests
// use a simulated chip behind the same interface.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace platform::i2c {

// Message flags, the values of the kernel's i2c_msg flags.
inline constexpr uint16_t kMsgRead = 0x0001;    // read from the chip
inline constexpr uint16_t kMsgTenBit = 0x0010;  // ten-bit slave address

// One segment of a combined transfer. For a read, `data` receives `len` bytes.
struct Message {
  uint16_t addr = 0;
  uint16_t flags = 0;
  uint8_t* data = nullptr;
  uint16_t len = 0;
};

class Bus {
 public:
  virtual ~Bus() = default;
  // Runs the messages as one combined transfer. Returns 0, or the errno value of the failure.
  virtual int transfer(std::span<Message> messages) = 0;
};

// The i2c-dev character device of one adapter, for example "/dev/i2c-0".
class LinuxBus final : public Bus {
 public:
  ~LinuxBus() override;
  LinuxBus(const LinuxBus&) = delete;
  LinuxBus& operator=(const LinuxBus&) = delete;

  // Opens the device read-write. Null on failure, with *error set to the errno value.
  static std::unique_ptr<LinuxBus> open(const std::string& path, int* error = nullptr);

  int transfer(std::span<Message> messages) override;
  int fd() const { return fd_; }

 private:
  explicit LinuxBus(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace platform::i2c
