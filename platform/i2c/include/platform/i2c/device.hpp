#pragma once
// Register access to one chip on a bus through combined transfers: a read is the register
// address written then the data read in one transfer; a write is cut into pieces that never
// cross a page boundary of the chip, each piece prefixed with its register address.

#include <cstddef>
#include <cstdint>

#include "platform/clock.hpp"
#include "platform/i2c/bus.hpp"

namespace platform::i2c {

// Describes one chip on a bus.
struct Device {
  uint16_t slave_addr = 0;
  uint8_t ten_bit = 0;      // nonzero: ten-bit slave address
  uint8_t delay_ms = 0;     // pause after each written piece (0 counts as 1)
  uint16_t msg_flags = 0;   // added to every message
  uint32_t page_size = 0;   // bytes per write page, 0 for no paging
  uint32_t iaddr_size = 0;  // bytes of the register address, 0 to 4
};

// Largest data piece of one write message.
inline constexpr size_t kMaxWritePiece = 4096;

// 7-bit address, 1 ms pause, 8-byte pages, 1-byte register address; other fields untouched.
void init_device(Device& dev);

// Writes the `size` low bytes of `iaddr` into `out`, most significant first.
void iaddr_convert(unsigned iaddr, unsigned size, unsigned char* out);

// Reads `len` bytes from register `iaddr`. Returns `len`, or -1 after printing
// "Ioctl read i2c error:" and the system's error text on standard error.
long ioctl_read(Bus& bus, const Device& dev, unsigned iaddr, void* buf, size_t len);

// Writes `len` bytes from register `iaddr` on, page by page, pausing `delay_ms` after each
// piece on `clock`. Returns the data bytes written, 0 for an empty write, or -1 after
// printing "Ioctl write i2c error:" and the system's error text on standard error.
long ioctl_write(Bus& bus, const Device& dev, unsigned iaddr, const void* buf, size_t len,
                 Clock& clock = SystemClock::instance());

}  // namespace platform::i2c
