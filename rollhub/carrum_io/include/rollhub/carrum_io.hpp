#pragma once
// The operating-system side of rollhub's Carrum link: the serial port, the heartbeat
// segment and the network-address walk. No state record here, so each is tested alone.

#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <termios.h>
#include <vector>

namespace rollhub {

// The termios speed of an accepted rate (9600 ... 460800); nothing for any other rate.
std::optional<speed_t> serialSpeed(int rate);

// Opens `device` for the Carrum: raw 8N1 at `rate`, receiver on, modem lines ignored,
// VMIN 0 / VTIME 100 (a read returns with the first bytes or after 10 s), blocking reads,
// DTR and RTS raised, then a 10 ms pause. Returns the handle, or -1 for an unsupported rate
// or a failed open.
int openSerialPort(const std::string& device, int rate);

// The 4096-byte System V segment that holds the heartbeat JSON for an outside reader.
class HeartBeatSegment {
 public:
  static constexpr std::size_t kSize = 4096;
  // Only rollhub writes it; the outside reader reads it through the group; nobody else
  // attaches it (it shows the cart's serial number, address, state and the person followed).
  static constexpr int kMode = 0640;

  HeartBeatSegment() = default;
  ~HeartBeatSegment();
  HeartBeatSegment(const HeartBeatSegment&) = delete;
  HeartBeatSegment& operator=(const HeartBeatSegment&) = delete;

  // Key from ftok(path, id); removes a segment an earlier run left under that key, creates
  // a fresh one (kMode) and attaches it. Logs as the link does; false when it could not be attached.
  bool create(const std::string& path, uint8_t id, const std::shared_ptr<spdlog::logger>& logger);
  // Copies the text and its terminating zero to the segment's start, only when attached and
  // when both fit in 4096 bytes; otherwise the record is skipped with a log line.
  bool copy(const std::string& text, const std::shared_ptr<spdlog::logger>& logger);
  // Detaches, and removes the segment (for orderly ends in tests and tools).
  void release(bool remove);

  bool attached() const { return addr_ != nullptr; }
  int id() const { return shmId_; }
  key_t key() const { return key_; }

 private:
  enum class Skip { none, detached, tooLong };
  char* addr_ = nullptr;
  int shmId_ = -1;
  key_t key_ = -1;
  Skip lastSkip_ = Skip::none;
};

// One pass of the address choice: the candidate starts at "0.0.0.0"; each IPv4 address in
// list order except 127.0.0.1 becomes the candidate, and the walk stops at the address in
// use. So the address in use stays while any interface has it.
std::string chooseAddress(const std::vector<std::string>& ipv4InOrder, const std::string& current);
// The system's IPv4 interface addresses in dotted form, in the list's order.
std::vector<std::string> listIPv4Addresses();

}  // namespace rollhub
