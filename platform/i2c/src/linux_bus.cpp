/*
 * Carries combined transfers to an i2c-dev device through the I2C_RDWR request. open hands the
 * descriptor to a LinuxBus, which owns it and closes it when destroyed.
 */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/i2c/bus.hpp"

namespace platform::i2c {

// transfer copies the flags unchanged, so they must equal the kernel's.
static_assert(kMsgRead == I2C_M_RD && kMsgTenBit == I2C_M_TEN);

LinuxBus::~LinuxBus() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<LinuxBus> LinuxBus::open(const std::string& path, int* error) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = errno;
    return nullptr;
  }
  if (error) *error = 0;
  return std::unique_ptr<LinuxBus>(new LinuxBus(fd));
}

int LinuxBus::transfer(std::span<Message> messages) {
  std::vector<i2c_msg> msgs(messages.size());
  for (size_t i = 0; i < messages.size(); ++i) {
    msgs[i].addr = messages[i].addr;
    msgs[i].flags = messages[i].flags;
    msgs[i].len = messages[i].len;
    msgs[i].buf = messages[i].data;
  }
  i2c_rdwr_ioctl_data data{};
  data.msgs = msgs.data();
  data.nmsgs = static_cast<__u32>(msgs.size());
  // Success returns a count that is not negative. The EIO fallback keeps a failure from being
  // reported as 0.
  if (::ioctl(fd_, I2C_RDWR, &data) < 0) return errno ? errno : EIO;
  return 0;
}

}  // namespace platform::i2c
