#pragma once
// The Carrum (motor box) link and its firmware update: the serial port, the command queue,
// the send and receive loops with the handshake, the heartbeat record and its segment, the
// battery ratio, the host name and address, and the burn of new firmware over 0xAA frames.
// Every byte layout comes from carrum/protocol.hpp, which the simulated box shares.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "carrum/protocol.hpp"
#include "rollhub/burn_status.hpp"
#include "rollhub/carrum_io.hpp"
#include "rollhub/common.hpp"

namespace rollhub {

// Target numbers of the burn frames.
enum BURN_TYPE_e : uint8_t { BURN_HUBFW = 2, BURN_HUBFW2530 = 3, BURN_HANDSET = 4 };

struct BurnImage {
  bool want = false;
  bool done = false;
  uint32_t packetCount = 0;
  uint32_t packetSize = 1024;
  std::vector<uint8_t> bytes;
  uint32_t imageSize = 0;
};

class updateCarrum_Thread : public commonClass {
 public:
  static constexpr std::size_t kBurnFrameSize = 1050;
  static constexpr uint8_t kMaxSends = 20;

  explicit updateCarrum_Thread(HubContext context);

  std::shared_ptr<const BurnStatus> burnStatus() const { return status_; }

  // Reads the update description and the wanted images; true when the burn can start. A
  // description that is missing, does not parse or asks for no image, or a wanted image that
  // is missing or empty, refuses the request: one warning line names the file and why, and
  // burnFail is set for the lamp. A later request is read afresh.
  bool readBurnCheckInfo();
  // Picks the next image not yet done (handset, hubfw2530, hubfw) and starts it.
  void chooseBurningObject();
  // Builds the start frame of the current image.
  void startBurningInfo();
  // Builds data frame `index`, or ends the current image when the index passes its count.
  void sendBurningBin(uint32_t index);
  // Writes the current frame to the port (the send loop, every 500 ms while burning).
  void sendBurnCarrumBuffer(int fd);
  // True once a burn frame has gone to the port: the box then talks through its loader.
  bool burnFramesSent() const;
  // A checked burn reply from the receive loop. Only a reply to the frame in flight counts:
  // code 2 while the start frame is out, code 4 with the index of the data frame that is out.
  void onBurnReply(const carrum::BurnReply& reply);

  // Read-outs for tests and the link.
  bool burnAcked() const;
  bool burnFinished() const;
  bool burnReady() const;
  bool frameReady() const;
  uint8_t resendCount() const;
  uint8_t burnTarget() const;
  std::vector<uint8_t> currentFrame() const;
  BurnImage image(BURN_TYPE_e which) const;

 private:
  BurnImage& imageRef(BURN_TYPE_e which);
  void logFlags(spdlog::level::level_enum level, const char* format);

  std::shared_ptr<BurnStatus> status_ = std::make_shared<BurnStatus>();
  BurnImage hubfwImage, hubfw2530Image, handsetImage;
  // The current image.
  uint8_t burnTarget_ = 0;
  uint32_t packetCount_ = 0;
  uint32_t packetSize_ = 1024;
  std::vector<uint8_t> imageBytes_;
  uint32_t imageSize_ = 0;
  // The frame to send; -1 in `inFlight_` is the start frame, otherwise the data frame index.
  std::array<uint8_t, kBurnFrameSize> burnFrame_{};
  uint16_t burnFrameLen_ = 0;
  int64_t inFlight_ = -1;
  bool burnAcked_ = false, burnFinished_ = false, burnReady_ = false, frameReady_ = false;
  bool framesSent_ = false;
  uint8_t resendCount_ = 0;
  // Guards everything above: the three calling threads (command reader, receive loop, send
  // loop) never see a frame or the flags half changed.
  mutable std::recursive_mutex burnLock;
};

class baseInfo_Thread : public commonClass {
 public:
  // With `startThreads` false nothing runs on its own (tests drive the passes); the port and
  // the heartbeat segment are set up either way.
  baseInfo_Thread(HubContext context, std::string programDir, std::string startTimestamp,
                  uint64_t runCount, bool startThreads = true);
  // The orderly stop: standStill(), then the other threads end, the port closes and the
  // heartbeat segment is removed.
  ~baseInfo_Thread();
  // The first step of a stop: the send loop ends and a standby heartbeat with zero wheel
  // targets, the drive flags as they are, goes out as the last frame (unless burn frames went out);
  // logged as sent only when it was written. Once; later calls do nothing.
  void standStill();

  void setConfig(ConfigPtr config);
  // Opens and sets up the port; sets serialFd (-1 for an unsupported rate or a failed open).
  void serialOpen(const std::string& device, int rate);
  static uint16_t App_CRC(const uint8_t* data, uint16_t len) { return carrum::App_CRC(data, len); }
  // Queue a beep frame / a command frame without payload for the send loop. The queue holds
  // at most kMaxQueuedCommands frames: a frame that finds it full is dropped (a warning when
  // dropping starts, the count once the queue takes a frame again).
  void sendBeepSoundCmd(uint8_t a, uint8_t b);
  void sendNoParmCmd(uint8_t cmd);
  static constexpr std::size_t kMaxQueuedCommands = 8;
  // While heartbeats flow, a queued frame takes a cycle's place only within this time of the
  // last heartbeat: two in a row at the 100 ms cycle, fewer when cycles run long, so the box
  // hears a heartbeat at least every 0.5 s unless a single cycle takes 250 ms.
  static constexpr std::chrono::milliseconds kCommandWindow{250};
  // Entry of the firmware update: true when the burn starts (the caller then puts the link in
  // burning mode), false when the request was refused (readBurnCheckInfo).
  bool readyToBurnCarrum();

  // The heartbeat record: built, logged, copied into the segment, returned.
  std::string GenerateHeartBeatInfo();
  // Battery ratio from the lowest voltage seen.
  void calcCapacity(float v);

  // One pass of each loop, for the runners and for tests.
  void sendLoopStart();                      // the send loop's first step
  std::chrono::milliseconds sendStep();      // steps up to the send; returns the sleep
  void handleRead(const uint8_t* buf, std::size_t n);  // one read of the receive loop
  void systemInfoPass();                     // one pass of getSystemInfo
  // Logs once when nothing has come from the box for longer than Carrum.silentTimeout
  // (the send loop calls it every pass).
  void silencePass();

  // How long the receive loop waits between attempts to reopen a lost port.
  static constexpr std::chrono::milliseconds kReopenInterval{1000};

  std::shared_ptr<const BurnStatus> burnStatus() const { return updater_->burnStatus(); }
  updateCarrum_Thread& updater() const { return *updater_; }
  int serialFd() const { return serialFd_.load(); }
  const HeartBeatSegment& heartBeatSegment() const { return heartBeatShm_; }
  std::string hostName() const;
  std::string ipAddress() const;
  Version versions() const;
  std::size_t queuedCommands() const;

 private:
  void sendRequestVersionToCarrum();
  void sendHeartBeatToCarrum();
  void sendCmdInfoToCarrum(carrum::USART_CMD_BUFFER_s cmd);
  void enqueue(const carrum::USART_CMD_BUFFER_s& frame);
  // The last frame of an orderly stop: standby, both wheel targets 0, the drive flags kept.
  void sendStandbyFrame();
  // That frame; false (with why in `failure`) when it was not written whole.
  bool writeStandbyFrame(std::string* failure = nullptr);
  // One frame in one write; false (with why in `failure`) when it was not written whole.
  bool writeFrame(const uint8_t* p, std::size_t n, const char* logFormat, std::string* failure = nullptr);
  void takeStatus(const carrum::CarrumStatus& s);
  void takeVersions(const carrum::CarrumVersions& v);

  // A lost port (hang-up, read or write error): closed, logged once, the box's status in
  // the record back to its start values, and the handshake due again.
  void loseLink(const std::string& reason);
  // Reopens the configured device every kReopenInterval until it opens or a stop comes.
  void reopenLink(std::stop_token stop);
  void heardFromBox();

  void sendInfoToCarrum_Thread(std::stop_token stop);
  void readCarrumInfo_Thread(std::stop_token stop);
  void getSystemInfo(std::stop_token stop);

  std::string programDir_;
  std::string startTimestamp_;
  uint64_t runCount_;
  // The port; replaced only by the receive loop, under portMutex_, which every write holds
  // so no write ever reaches a closed (or reused) descriptor.
  std::atomic<int> serialFd_{-1};
  std::mutex portMutex_;
  std::atomic<bool> linkLost_{false};
  std::string lostReason_;  // guarded by portMutex_
  // Re-base the odometer on the first status after a reopen: the box may have restarted.
  std::atomic<bool> odoRebase_{false};
  std::atomic<int64_t> lastHeardNs_{0};  // steady clock, nanoseconds
  std::atomic<bool> silent_{false};
  std::unique_ptr<updateCarrum_Thread> updater_;

  mutable std::mutex cmdMutex_;
  std::deque<carrum::USART_CMD_BUFFER_s> cmdQueue;
  std::size_t cmdDropped_ = 0;  // frames refused since the queue was last full (cmdMutex_)
  int pauseCount_ = 0;
  std::chrono::steady_clock::time_point lastHeartbeat_{};  // on the context's clock (send loop)
  uint32_t prevOdo_ = 0;
  // The last heartbeat the box got had wheel targets other than 0 (send loop): a burn then
  // stands the box first.
  bool boxDriving_ = false;

  HeartBeatSegment heartBeatShm_;
  std::shared_ptr<spdlog::logger> heartBeatLogger;
  mutable std::mutex sysInfoMutex_;
  std::string hostName_;
  std::string ipAddress_;
  mutable std::mutex versionMutex_;

  std::jthread readThread_, sendThread_, systemThread_;
};

}  // namespace rollhub
