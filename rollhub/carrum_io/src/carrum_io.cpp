/*
 * Sets up a serial line, publishes text through a shared memory segment and picks an IPv4 address;
 * the three parts share no state. For the segment, create must succeed before copy stores
 * anything, and each copy overwrites the previous text from the start. Listing addresses asks the
 * system, while choosing one works on plain strings.
 */
#include "rollhub/carrum_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rollhub {

std::optional<speed_t> serialSpeed(int rate) {
  switch (rate) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    default: return std::nullopt;
  }
}

int openSerialPort(const std::string& device, int rate) {
  const auto speed = serialSpeed(rate);
  if (!speed) return -1;
  // Non-blocking only for the open itself (a line without carrier must not hang it).
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);

  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::cfsetispeed(&t, *speed);
  ::cfsetospeed(&t, *speed);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ISIG);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 100;
  ::tcsetattr(fd, TCSANOW, &t);

  int lines = 0;
  // Reading the lines first keeps the other modem bits as they are. Where this ioctl fails, the
  // port is still returned.
  if (::ioctl(fd, TIOCMGET, &lines) == 0) {
    lines |= TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd, TIOCMSET, &lines);
  }
  // When a signal interrupts the sleep, nanosleep writes the time left back into pause, so the
  // loop finishes the 10 ms instead of restarting it.
  timespec pause{0, 10'000'000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
  return fd;
}

HeartBeatSegment::~HeartBeatSegment() { release(false); }

bool HeartBeatSegment::create(const std::string& path, uint8_t id, const std::shared_ptr<spdlog::logger>& logger) {
  release(false);
  key_ = ::ftok(path.c_str(), id);
  if (key_ == -1) {
    // Without a key no segment of ours can be found or made; never fall back to a shared one.
    logger->error("baseInfo_Thread shmHeartBeatInfo shmget failed");
    return false;
  }
  // Size 0 without IPC_CREAT only looks up an existing segment, so a leftover of another size is
  // found too.
  int old = ::shmget(key_, 0, 0);
  if (old >= 0) {
    ::shmctl(old, IPC_RMID, nullptr);
    logger->info("baseInfo_Thread clear shmHeartBeatInfo memory");
  }
  logger->debug("heartBeat path[0x{:X}]:{} | {}", static_cast<unsigned>(key_), path, id);
  // IPC_EXCL fails if the key is taken again after the removal, so success means a new,
  // zero-filled segment.
  shmId_ = ::shmget(key_, kSize, IPC_CREAT | IPC_EXCL | kMode);
  if (shmId_ < 0) {
    logger->error("baseInfo_Thread shmHeartBeatInfo shmget failed");
    return false;
  }
  void* a = ::shmat(shmId_, nullptr, 0);
  if (a == reinterpret_cast<void*>(-1)) {
    logger->error("baseInfo_Thread shmHeartBeatInfo shmat failed");
    return false;
  }
  addr_ = static_cast<char*>(a);
  logger->debug("create baseInfo_Thread shmHeartBeatInfo shmat successed");
  return true;
}

bool HeartBeatSegment::copy(const std::string& text, const std::shared_ptr<spdlog::logger>& logger) {
  Skip skip = Skip::none;
  // The terminating zero counts: 4095 characters fit, 4096 need 4097 bytes and are skipped.
  if (!addr_) skip = Skip::detached;
  else if (text.size() + 1 > kSize) skip = Skip::tooLong;
  if (skip == Skip::none) {
    std::memcpy(addr_, text.c_str(), text.size() + 1);
    lastSkip_ = Skip::none;
    return true;
  }
  // One line per run of skipped records of the same cause, not one every 100 ms.
  if (skip != lastSkip_) {
    if (skip == Skip::detached) logger->error("heartBeat record not copied: segment not attached");
    else logger->error("heartBeat record not copied: {} bytes do not fit the segment", text.size() + 1);
  }
  lastSkip_ = skip;
  return false;
}

// Without remove, the id is kept and the segment outlives the detach, so a later release(true) can
// still remove it.
void HeartBeatSegment::release(bool remove) {
  if (addr_) ::shmdt(addr_);
  addr_ = nullptr;
  if (remove && shmId_ >= 0) ::shmctl(shmId_, IPC_RMID, nullptr);
  if (remove) shmId_ = -1;
}

std::string chooseAddress(const std::vector<std::string>& ipv4InOrder, const std::string& current) {
  std::string candidate = "0.0.0.0";
  for (const auto& a : ipv4InOrder) {
    if (a == "127.0.0.1") continue;
    // With A then B listed, current A stops at A; a current address no longer listed lets the walk
    // end on B.
    candidate = a;
    if (a == current) break;
  }
  return candidate;
}

std::vector<std::string> listIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can have no address, so the pointer is tested before its family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text))) out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace rollhub
