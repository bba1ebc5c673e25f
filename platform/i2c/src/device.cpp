/*
 * Reads and writes a chip's registers by building bus messages from a Device description.
 * ioctl_read sends the register address and the read as one transfer, while ioctl_write sends one
 * transfer per piece with a pause after each. Both encode the address with iaddr_convert and turn
 * a bus error into a printed line and -1.
 */
#include "platform/i2c/device.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace platform::i2c {
namespace {

// The standard error-printing form: the text, a colon, a blank and the system's error text.
void print_error(const char* text, int err) {
  std::fprintf(stderr, "%s: %s\n", text, std::strerror(err));
}

uint16_t flags_of(const Device& dev) {
  return static_cast<uint16_t>(dev.msg_flags | (dev.ten_bit ? kMsgTenBit : 0));
}

}  // namespace

void init_device(Device& dev) {
  dev.ten_bit = 0;
  dev.delay_ms = 1;
  dev.page_size = 8;
  dev.iaddr_size = 1;
}

void iaddr_convert(unsigned iaddr, unsigned size, unsigned char* out) {
  for (unsigned i = 0; i < size; ++i) {
    // For 0x1234 and size 2 the shifts are 8 and 0, giving 0x12 then 0x34. Shifting a 32-bit value
    // by 32 or more is undefined, so bytes beyond the lowest four are written as 0.
    unsigned shift = 8 * (size - 1 - i);
    out[i] = shift < 32 ? static_cast<unsigned char>((iaddr >> shift) & 0xFF) : 0;
  }
}

long ioctl_read(Bus& bus, const Device& dev, unsigned iaddr, void* buf, size_t len) {
  // The address must fit the 4-byte buffer below, and the length the 16-bit field of a message.
  if (dev.iaddr_size > 4 || len > 0xFFFF) {
    print_error("Ioctl read i2c error:", EINVAL);
    return -1;
  }
  unsigned char addr_bytes[4] = {};
  iaddr_convert(iaddr, dev.iaddr_size, addr_bytes);
  const uint16_t flags = flags_of(dev);
  Message msgs[2];
  size_t n = 0;
  // Without a register address the transfer is the read message alone.
  if (dev.iaddr_size > 0) {
    msgs[n++] = Message{dev.slave_addr, flags, addr_bytes, static_cast<uint16_t>(dev.iaddr_size)};
  }
  msgs[n++] = Message{dev.slave_addr, static_cast<uint16_t>(flags | kMsgRead),
                      static_cast<uint8_t*>(buf), static_cast<uint16_t>(len)};
  int err = bus.transfer(std::span<Message>(msgs, n));
  if (err != 0) {
    print_error("Ioctl read i2c error:", err);
    return -1;
  }
  return static_cast<long>(len);
}

long ioctl_write(Bus& bus, const Device& dev, unsigned iaddr, const void* buf, size_t len,
                 Clock& clock) {
  if (dev.iaddr_size > 4) {
    print_error("Ioctl write i2c error:", EINVAL);
    return -1;
  }
  if (len == 0) return 0;
  const auto* src = static_cast<const unsigned char*>(buf);
  const uint16_t flags = flags_of(dev);
  const unsigned pause_ms = dev.delay_ms == 0 ? 1 : dev.delay_ms;
  std::vector<uint8_t> piece_buf;
  size_t remaining = len;
  size_t written = 0;
  while (remaining > 0) {
    size_t piece = remaining;
    // With 8-byte pages, 12 bytes from register 5 go out as 3 bytes (5 to 7), 8 bytes (8 to 15)
    // and 1 byte (16).
    if (dev.page_size > 0) {
      // The first piece runs up to the next page boundary, the later ones are whole pages.
      piece = std::min<size_t>(remaining, dev.page_size - (iaddr % dev.page_size));
    }
    piece = std::min(piece, kMaxWritePiece);
    piece_buf.assign(dev.iaddr_size + piece, 0);
    iaddr_convert(iaddr, dev.iaddr_size, piece_buf.data());
    std::memcpy(piece_buf.data() + dev.iaddr_size, src + written, piece);
    Message msg{dev.slave_addr, flags, piece_buf.data(), static_cast<uint16_t>(piece_buf.size())};
    int err = bus.transfer(std::span<Message>(&msg, 1));
    if (err != 0) {
      print_error("Ioctl write i2c error:", err);
      // Earlier pieces may already be on the chip; the -1 does not tell how many.
      return -1;
    }
    // The pause also follows the last piece, so the chip has had its time when the caller goes on.
    clock.sleep_for(std::chrono::milliseconds(pause_ms));
    iaddr += static_cast<unsigned>(piece);
    written += piece;
    remaining -= piece;
  }
  return static_cast<long>(written);
}

}  // namespace platform::i2c
