/*
 * Runs the link to the motor box over a serial port and burns new firmware into it. One loop sends
 * version requests, queued commands, heartbeats or burn frames, another reads and decodes what the
 * box answers, and a third refreshes the host name and address. The loops meet in the shared state
 * record: a decoded version reply clears GetVersion and sets CarrumReady, which lets the send loop
 * start its heartbeats. A burn runs as a dialogue, where the send loop repeats the frame in flight
 * and the receive loop hands each reply to the updater, which builds the next frame. The receive
 * loop alone replaces a lost port, and portMutex_ keeps writers off it meanwhile.
 */
#include "rollhub/carrum.hpp"
#include "rollhub/heartbeat_record.hpp"
#include "rollhub/json_text.hpp"
#include "platform/log_file.hpp"
#include "protocol/printable.hpp"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <spdlog/async.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <utility>

namespace rollhub {

using namespace carrum;

namespace {

using namespace std::chrono_literals;

// Which attach step failed, for the link's own error lines (commonClass has printed its own).
bool stateSegmentExists(const StateKey& key) {
  // A size and flags of 0 make shmget look up an existing segment without creating one, so asking
  // has no side effect. A key of -1 counts as no segment.
  const key_t k = key.key();
  return k != -1 && ::shmget(k, 0, 0) >= 0;
}

// Tells the two failures apart after the fact: when the segment can be found, attaching must have
// failed, otherwise the lookup did. Prints nothing for an attached object.
void logAttach(const commonClass& c, const std::shared_ptr<spdlog::logger>& logger, const char* who) {
  if (c.attached()) return;
  if (stateSegmentExists(c.stateKey()))
    logger->error("{} shmCommonInfo shmat failed", who);
  else
    logger->error("{} shmCommonInfo shmget failed", who);
}

// An update file, whole, into `text`; otherwise why it cannot be used ("is missing", ...):
// refused are a link and a file another user owns or every user can write (nobody else's
// image goes into the box). The file checked is the file read (one descriptor).
std::optional<std::string> readUpdateFile(const std::string& path, std::string& text) {
  // An empty optional means success, and `text` is filled in that case alone. The returned words
  // follow the file's path in the refusal line, as in "<path> is missing".
  auto read = readOwnFile(path, nullptr, "update Carrum file");
  switch (read.outcome) {
    case platform::BoundedRead::Outcome::read:
      text = std::move(read.text);
      return std::nullopt;
    case platform::BoundedRead::Outcome::refused:
      return "is " + read.refusal;
    case platform::BoundedRead::Outcome::failed:
      if (read.error == ENOENT) return std::string("is missing");
      return std::string("cannot be read (") + std::strerror(read.error) + ")";
    // Leaves the switch for the return at the end, so this outcome and a value the switch does not
    // list give the same answer.
    case platform::BoundedRead::Outcome::too_large:
      break;
  }
  return std::string("is too large");
}

}  // namespace

// ---------------------------------------------------------------- firmware update

updateCarrum_Thread::updateCarrum_Thread(HubContext context) : commonClass(std::move(context)) {
  logAttach(*this, this->logger, "updateCarrum_Thread");
}

// A value other than BURN_HUBFW and BURN_HUBFW2530 selects the handset image. Callers hold
// burnLock, because the reference points at guarded data.
BurnImage& updateCarrum_Thread::imageRef(BURN_TYPE_e which) {
  return which == BURN_HUBFW ? hubfwImage : which == BURN_HUBFW2530 ? hubfw2530Image : handsetImage;
}

// Returns a copy made under the lock, so the caller can look at it while a burn goes on. The
// const_cast changes nothing: imageRef merely picks a member.
BurnImage updateCarrum_Thread::image(BURN_TYPE_e which) const {
  std::lock_guard lock(burnLock);
  return const_cast<updateCarrum_Thread*>(this)->imageRef(which);
}

// The format needs seven places, the resend count first and then want and done for each image.
// Callers hold burnLock.
void updateCarrum_Thread::logFlags(spdlog::level::level_enum level, const char* format) {
  logger->log(level, fmt::runtime(format), resendCount_, hubfwImage.want, hubfwImage.done, hubfw2530Image.want,
              hubfw2530Image.done, handsetImage.want, handsetImage.done);
}

bool updateCarrum_Thread::readBurnCheckInfo() {
  std::lock_guard lock(burnLock);
  logger->debug("enter readBurnCheckInfo");
  // A repeated request must not inherit the choices or the finished marks of the one before.
  for (auto* img : {&hubfwImage, &hubfw2530Image, &handsetImage}) img->want = img->done = false;
  // A request refused before is asked again: its result counts from now.
  status_->burnFail = false;
  const auto cfg = config();
  // A request that cannot be burned is refused before the link enters burning mode: it is
  // told in one line, the lamp shows the failure, and the link goes on with the box.
  auto refuse = [&](const std::string& why) {
    // Takes back choices already read from the description, so a refused request leaves no image
    // marked as wanted. It returns false so that a caller can refuse and leave in one statement.
    for (auto* img : {&hubfwImage, &hubfw2530Image, &handsetImage}) img->want = img->done = false;
    logger->warn("update Carrum refused: {}", why);
    status_->burnFail = true;
    return false;
  };
  const std::string& description = cfg->path.updateCarrumVersion;
  std::string text;
  std::optional<std::string> problem = readUpdateFile(description, text);
  rapidjson::Document doc;
  // Each check runs only while no problem is known, so the first one found is the one reported,
  // and IsObject is asked of a document that did parse.
  if (!problem && !parseJsonText(doc, text)) problem = "does not parse as JSON";
  if (!problem && !doc.IsObject()) problem = "is no JSON object";
  if (problem) {
    logger->debug("update Carrum read fail");
    return refuse(description + " " + *problem);
  }
  struct Entry {
    const char* key;
    BurnImage* img;
    const std::string* path;
    const char* info;
  };
  const Entry entries[] = {
      {"hubfw", &hubfwImage, &cfg->path.updateCarrumHUBFW, "hubfwInfo:{} | {}"},
      {"hubfw2530", &hubfw2530Image, &cfg->path.updateCarrumHubfw2530, "hubfw2530Info:{} | {}"},
      {"handset", &handsetImage, &cfg->path.updateCarrumHandset, "HandsetInfo:{} | {}"},
  };
  bool anyWanted = false;
  // Settles the wishes before an image file is opened, so a description that asks for nothing is
  // refused without reading one.
  for (const auto& e : entries) {
    auto it = doc.FindMember(e.key);
    // Only a JSON boolean counts: a missing key, or "hubfw": 1, leaves the image unwanted and is
    // no error.
    if (it != doc.MemberEnd() && it->value.IsBool()) {
      e.img->want = it->value.GetBool();
    } else {
      e.img->want = false;
      e.img->done = true;
    }
    anyWanted = anyWanted || e.img->want;
  }
  // Nothing to burn would leave the link in burning mode with no frame to send.
  if (!anyWanted) return refuse(description + " asks for no image (hubfw, hubfw2530 or handset true)");
  std::string unusable;  // each image that cannot be burned, and why
  // Goes through all wanted images even after one proves unusable, so the single refusal line
  // names each of them with its reason.
  for (const auto& e : entries) {
    if (!e.img->want) {
      // An unwanted image counts as done, because sendBurningBin declares success only when all
      // three are done.
      e.img->done = true;
      continue;
    }
    std::string bytes;
    if (auto why = readUpdateFile(*e.path, bytes)) {
      unusable += (unusable.empty() ? "" : ", ") + *e.path + " " + *why;
    } else if (bytes.empty()) {
      unusable += (unusable.empty() ? "" : ", ") + *e.path + " is empty";
    }
    e.img->bytes.assign(bytes.begin(), bytes.end());
    e.img->imageSize = static_cast<uint32_t>(e.img->bytes.size());
    // Rounds up, so a last part that is not full gets a packet too: 2500 bytes give (2500 + 1023)
    // / 1024 = 3, while 2048 bytes give exactly 2.
    e.img->packetCount = (e.img->imageSize + e.img->packetSize - 1) / e.img->packetSize;
    logger->info(fmt::runtime(e.info), e.img->imageSize, e.img->packetCount);
  }
  // Burning nothing over the box's firmware would leave it broken.
  if (!unusable.empty()) return refuse(unusable);
  resendCount_ = 0;
  // Set once the wanted images are in memory; chooseBurningObject and sendBurnCarrumBuffer do
  // nothing before that.
  burnReady_ = true;
  logFlags(spdlog::level::info, "update Carrum info[{}]:{} {} | {} {} | {} {}");
  return true;
}

// Called once by readyToBurnCarrum and again by sendBurningBin each time an image ends with others
// still open. The done marks carry the progress, so each call finds the next image in the order
// below. The lock is recursive because these methods call each other while holding it.
void updateCarrum_Thread::chooseBurningObject() {
  std::lock_guard lock(burnLock);
  logFlags(spdlog::level::debug, "chooseBurningObject[{}]:{} {} | {} {} | {} {}");
  if (!burnReady_) return;
  struct Choice {
    BurnImage* img;
    BURN_TYPE_e target;
    const char* text;
  };
  const Choice order[] = {{&handsetImage, BURN_HANDSET, "choose handset:{} {} | {}"},
                          {&hubfw2530Image, BURN_HUBFW2530, "choose hubfw2530:{} {} | {}"},
                          {&hubfwImage, BURN_HUBFW, "choose hubfw:{} {} | {}"}};
  for (const auto& c : order) {
    // With the handset done and hubfw2530 not wanted, for example, the loop passes both and takes
    // hubfw.
    if (!c.img->want || c.img->done) continue;
    burnTarget_ = c.target;
    packetCount_ = c.img->packetCount;
    packetSize_ = c.img->packetSize;
    // The current image is a copy, so the frame builders need not know which of the three images
    // it came from.
    imageBytes_ = c.img->bytes;
    imageSize_ = c.img->imageSize;
    logger->debug(fmt::runtime(c.text), imageSize_, packetSize_, packetCount_);
    startBurningInfo();
    return;
  }
}

// Leaves the start frame ready in burnFrame_; the send loop writes it on its next burning pass and
// repeats it until a start reply comes.
void updateCarrum_Thread::startBurningInfo() {
  std::lock_guard lock(burnLock);
  logger->debug("enter startBurningInfo [{}]:{}", burnTarget_, packetCount_);
  // An image needs its own start reply: until onBurnReply sets this again, sendBurningBin builds
  // no data frame.
  burnAcked_ = false;
  const auto f = buildBurnStartFrame(burnTarget_, packetCount_);
  std::copy(f.begin(), f.end(), burnFrame_.begin());
  burnFrameLen_ = static_cast<uint16_t>(f.size());
  // Set together with the frame under one lock, so a reply is compared with the frame that is
  // really waiting to go out.
  inFlight_ = -1;
  frameReady_ = true;
}

// Moves the burn on by one step, called from onBurnReply with the index that follows the confirmed
// one. It either replaces the frame in flight, starts the next image, or marks the whole update
// finished.
void updateCarrum_Thread::sendBurningBin(uint32_t index) {
  std::lock_guard lock(burnLock);
  // The send limit applies to one frame, not to the whole burn, so each step forward starts the
  // count again.
  resendCount_ = 0;
  logger->debug("enter sendBurningBin[{}]:{} | {} {}", resendCount_, burnAcked_, index, packetCount_);
  if (!burnAcked_) return;
  if (index > packetCount_) {
    // The mark goes on before the check for the remaining images, since chooseBurningObject would
    // otherwise pick this same image again.
    imageRef(static_cast<BURN_TYPE_e>(burnTarget_)).done = true;
    if (hubfwImage.done && hubfw2530Image.done && handsetImage.done) {
      burnFinished_ = true;
      status_->burnSuccess = true;
      logger->info("update Carrum success");
    } else {
      chooseBurningObject();
    }
    return;
  }
  buildBurnDataFrame(index, imageBytes_, packetSize_, burnFrame_.data());
  // The length comes from the packet size and not from the bytes left, so the last data frame is
  // as long as the others. With the default 1024 bytes, packet and overhead together must fit the
  // kBurnFrameSize bytes of burnFrame_.
  burnFrameLen_ = static_cast<uint16_t>(packetSize_ + kBurnDataOverhead);
  inFlight_ = index;
}

// Runs with the caller's portMutex_ held and takes burnLock second. Code that holds burnLock must
// therefore not go for portMutex_, or two threads could wait for each other.
void updateCarrum_Thread::sendBurnCarrumBuffer(int fd) {
  std::lock_guard lock(burnLock);
  if (!burnReady_ || !frameReady_) return;
  // After success or failure the last frame stays in the buffer, but it is not written again.
  if (burnFinished_ || status_->burnFail) return;
  logger->debug("Carrum burn time:{}", resendCount_);
  ++resendCount_;
  // Each attempt counts, whether or not the write succeeds. At one attempt every 500 ms the
  // twentieth comes about 9.5 s after the first; from then on neither this method nor onBurnReply
  // moves the burn until a new request clears burnFail.
  if (resendCount_ >= kMaxSends) status_->burnFail = true;
  // Stays set from the first bytes written on, because sendStandbyFrame uses it to decide whether
  // the box still understands heartbeats.
  if (::write(fd, burnFrame_.data(), burnFrameLen_) > 0) framesSent_ = true;
  // The updater can exist without an attached state record, so that is checked before `state` is
  // used.
  if (attached() && state->settings.tx_log.load())
    logger->debug("sendBurnCarrumBuffer:{}", hexText(burnFrame_.data(), burnFrameLen_));
}

// Runs on the receive loop's thread and drives the burn: a matching reply makes sendBurningBin
// prepare the next frame, which the send loop then picks up. Nothing is written to the port here.
void updateCarrum_Thread::onBurnReply(const BurnReply& reply) {
  std::lock_guard lock(burnLock);
  if (!frameReady_ || burnFinished_ || status_->burnFail) return;
  // A late or stray reply for another frame must not move the burn on: that would skip a
  // packet the box never took.
  if (reply.code == kBurnStartAck && inFlight_ == -1) {
    resendCount_ = 0;
    // Must come before sendBurningBin(0), which returns at once while the start is unconfirmed.
    burnAcked_ = true;
    sendBurningBin(0);
  } else if (reply.code == kBurnDataAck && inFlight_ >= 0 && reply.index == static_cast<uint64_t>(inFlight_)) {
    resendCount_ = 0;
    // Once data frame 5 is confirmed, frame 6 is in flight, so a second reply for 5 no longer
    // matches and is ignored.
    sendBurningBin(reply.index + 1);
  }
}

bool updateCarrum_Thread::burnFramesSent() const { std::lock_guard l(burnLock); return framesSent_; }
bool updateCarrum_Thread::burnAcked() const { std::lock_guard l(burnLock); return burnAcked_; }
bool updateCarrum_Thread::burnFinished() const { std::lock_guard l(burnLock); return burnFinished_; }
bool updateCarrum_Thread::burnReady() const { std::lock_guard l(burnLock); return burnReady_; }
bool updateCarrum_Thread::frameReady() const { std::lock_guard l(burnLock); return frameReady_; }
uint8_t updateCarrum_Thread::resendCount() const { std::lock_guard l(burnLock); return resendCount_; }
uint8_t updateCarrum_Thread::burnTarget() const { std::lock_guard l(burnLock); return burnTarget_; }
// Copies just the used part of the buffer; a short start frame may have older data bytes behind
// it.
std::vector<uint8_t> updateCarrum_Thread::currentFrame() const {
  std::lock_guard l(burnLock);
  return std::vector<uint8_t>(burnFrame_.begin(), burnFrame_.begin() + burnFrameLen_);
}

// ---------------------------------------------------------------- the link

baseInfo_Thread::baseInfo_Thread(HubContext context, std::string programDir,
                                 std::string startTimestamp, uint64_t runCount, bool startThreads)
    : commonClass(std::move(context)),
      programDir_(std::move(programDir)),
      startTimestamp_(std::move(startTimestamp)),
      runCount_(runCount) {
  if (!attached()) {
    // Without the record the link has nowhere to put what it hears: it stays silent.
    logAttach(*this, logger, "baseInfo_Thread");
    // Made here as well, so that updater() and burnStatus() have an object to return. Port,
    // heartbeat segment and threads are not set up on this path.
    updater_ = std::make_unique<updateCarrum_Thread>(context_);
    return;
  }
  logger->debug("create baseInfo_Thread shmCommonInfo shmat successed");
  const auto cfg = this->config();

  heartBeatShm_.create(cfg->heartBeatInfo.heartBeatPath, cfg->heartBeatInfo.heartBeatId, logger);
  const std::string logPath =
      programDir_ + "/log/log_" + std::to_string(runCount_) + "_" + startTimestamp_ + ".log";
  // A heartbeat log that cannot be created is not fatal: heartBeatLogger stays empty, which
  // GenerateHeartBeatInfo and the destructor check for.
  try {
    std::filesystem::create_directories(programDir_ + "/log");
    // Ten records a second: a board that runs all day needs the bound the configuration sets.
    const auto& hb = cfg->heartBeatInfo;
    // A full disk drops records (told once each way), never a torn line.
    platform::LogFile::Options bound;
    // With a size of 0 `bound` keeps its defaults. Otherwise the number of files is capped, so a
    // configured 500000 becomes 200000.
    if (hb.logMaxSize > 0)
      bound = {hb.logMaxSize, std::min<std::uint64_t>(hb.logMaxFiles, 200000), platform::LogFile::Naming::before_extension};
    spdlog::sink_ptr sink = std::make_shared<platform::LogFileSink>(logPath, false, bound);
    // The pool belongs to spdlog as a whole, so one that exists already is kept rather than
    // replaced under other loggers.
    if (!spdlog::thread_pool()) spdlog::init_thread_pool(8192, 1);
    // With the block policy a full queue makes the caller wait instead of losing a record, so a
    // slow disk can hold up the send loop.
    heartBeatLogger = std::make_shared<spdlog::async_logger>("heartBeat", sink, spdlog::thread_pool(),
                                                             spdlog::async_overflow_policy::block);
    heartBeatLogger->set_pattern("[%Y-%m-%d %T:%e][%l]: %v");
    heartBeatLogger->set_level(spdlog::level::debug);
    heartBeatLogger->flush_on(spdlog::level::debug);
  } catch (const std::exception& e) {
    logger->error("heartBeat log {} fail:{}", logPath, e.what());
  }

  serialOpen(cfg->Carrum.device, static_cast<int>(cfg->Carrum.baudrate));
  const bool opened = serialFd_ >= 0;
  if (opened)
    logger->debug("open Carrum serial successed");
  else
    logger->error("open Carrum serial fail");
  // The updater comes after the port, but before the loops that hand it burn replies start.
  updater_ = std::make_unique<updateCarrum_Thread>(context_);
  // Both loops need an open port to begin with. The system thread below does not, so host name and
  // address are kept up to date without one.
  if (opened && startThreads) {
    readThread_ = std::jthread([this](std::stop_token s) { readCarrumInfo_Thread(s); });
    sendThread_ = std::jthread([this](std::stop_token s) { sendInfoToCarrum_Thread(s); });
  }
  if (startThreads) systemThread_ = std::jthread([this](std::stop_token s) { getSystemInfo(s); });
}

void baseInfo_Thread::standStill() {
  // The send loop ends first, so the frame below is the last one the box gets: it keeps the
  // targets of the last heartbeat until its own time-out, and a stopped rollhub must leave
  // the cart standing.
  if (!sendThread_.joinable()) return;
  // After the join the thread is no longer joinable, which makes a second call, such as the
  // destructor's after an explicit one, return at the check above.
  sendThread_.request_stop();
  sendThread_.join();
  sendStandbyFrame();
}

baseInfo_Thread::~baseInfo_Thread() {
  standStill();
  // All loops must have ended before the port is closed and the segment released below, since they
  // use both. Threads that were never started are passed over by the joinable check.
  for (auto* t : {&readThread_, &sendThread_, &systemThread_}) {
    t->request_stop();
    if (t->joinable()) t->join();
  }
  if (serialFd_ >= 0) ::close(serialFd_.load());
  heartBeatShm_.release(true);
  if (heartBeatLogger) heartBeatLogger->flush();
}

void baseInfo_Thread::setConfig(ConfigPtr config) {
  logger->debug("set baseInfo_Thread config");
  storeConfig(std::move(config));
}

// Takes no portMutex_: the constructor calls it before the loops start. Once they run, the port
// may change only in loseLink and reopenLink.
void baseInfo_Thread::serialOpen(const std::string& device, int rate) {
  serialFd_ = openSerialPort(device, rate);
}

void baseInfo_Thread::sendBeepSoundCmd(uint8_t a, uint8_t b) { enqueue(buildBeepFrame(a, b)); }

void baseInfo_Thread::sendNoParmCmd(uint8_t cmd) { enqueue(buildNoParmFrame(cmd)); }

void baseInfo_Thread::enqueue(const USART_CMD_BUFFER_s& frame) {
  // Bounded: however fast commands come, what waits goes out within a few cycles and never
  // keeps the heartbeat from the box for long.
  bool full = false;
  std::size_t dropped = 0;
  {
    std::lock_guard lock(cmdMutex_);
    full = cmdQueue.size() >= kMaxQueuedCommands;
    if (full) {
      // The refused frame is the new one; those already waiting keep their places. If three are
      // refused in a row the count goes 1, 2, 3, and only the first gives a warning.
      dropped = ++cmdDropped_;
    } else {
      // Fetches and clears the count in one step: after three refusals the next accepted frame
      // gets 3 here, which is logged once the lock is released.
      dropped = std::exchange(cmdDropped_, 0);
      cmdQueue.push_back(frame);
    }
  }
  if (full && dropped == 1)
    logger->warn("Carrum command queue full ({} frames): further commands dropped", kMaxQueuedCommands);
  else if (!full && dropped != 0)
    logger->info("Carrum command queue: {} commands dropped while it was full", dropped);
}

std::size_t baseInfo_Thread::queuedCommands() const {
  std::lock_guard lock(cmdMutex_);
  return cmdQueue.size();
}

// Reading comes first because chooseBurningObject needs the loaded images and burnReady_. The
// caller sets burning mode only on true, so the start frame is ready before the send loop looks
// for it.
bool baseInfo_Thread::readyToBurnCarrum() {
  if (!updater_->readBurnCheckInfo()) return false;
  updater_->chooseBurningObject();
  return true;
}

std::string baseInfo_Thread::hostName() const {
  std::lock_guard lock(sysInfoMutex_);
  return hostName_;
}
std::string baseInfo_Thread::ipAddress() const {
  std::lock_guard lock(sysInfoMutex_);
  return ipAddress_;
}
Version baseInfo_Thread::versions() const {
  std::lock_guard lock(versionMutex_);
  return version;
}

// ---- sending

bool baseInfo_Thread::writeFrame(const uint8_t* p, std::size_t n, const char* logFormat, std::string* failure) {
  {
    // Held across both the check and the write, so loseLink cannot close the descriptor in
    // between.
    std::lock_guard lock(portMutex_);
    const int fd = serialFd_.load();
    if (fd < 0 || linkLost_.load()) {  // the receive loop is reopening it
      if (failure) *failure = fd < 0 ? "the port is not open" : "the port was lost and is being reopened";
      return false;
    }
    const ssize_t written = ::write(fd, p, n);
    // Saved right after the write, since later library calls may change errno.
    const int error = errno;
    // EAGAIN and EINTR fail this frame but not the link. The exchange lets only the first error
    // record its reason; the receive loop sees the flag and does the closing and reopening.
    if (written < 0 && error != EAGAIN && error != EINTR && !linkLost_.exchange(true))
      lostReason_ = std::string("write error: ") + std::strerror(error);
    // A partial write, such as 5 of 20 bytes, also counts as failed. The rest is not sent, and the
    // link is not marked lost for it.
    if (written != static_cast<ssize_t>(n)) {
      if (failure)
        *failure = written < 0 ? std::string("write error: ") + std::strerror(error)
                               : fmt::format("{} of {} bytes written", written, n);
      return false;
    }
  }
  if (state->settings.tx_log.load()) logger->debug(fmt::runtime(logFormat), hexText(p, n));
  return true;
}

// Sends the wheel, motor and battery settings along with the request. The result of the write is
// not needed: GetVersion stays set until a reply is decoded, so sendStep simply asks again.
void baseInfo_Thread::sendRequestVersionToCarrum() {
  const auto cfg = config();
  VersionRequestParams v;
  v.leftWheelDiam = cfg->motor.left_wheel_diam;
  v.rightWheelDiam = cfg->motor.right_wheel_diam;
  v.encoderCnt = cfg->motor.encoder_cnt;
  v.hallPolePair = cfg->motor.hallPolePair;
  v.batMinVoltage = cfg->batMinVoltage;
  v.motorMotorDist = cfg->motor.motor_motor_dist;
  const Frame f = buildVersionRequestFrame(v);
  writeFrame(f.data(), f.len, "sendRequestVersionToCarrum:{}");
}

void baseInfo_Thread::sendHeartBeatToCarrum() {
  // Each target is loaded once, so the values in the frame and those that decide boxDriving_ are
  // the same even if another thread changes them meanwhile.
  const int16_t left = state->wheels.wheelTargetLeft.load(), right = state->wheels.wheelTargetRight.load();
  const Frame f = buildHeartBeatFrame(static_cast<uint8_t>(toNumber(state->mode.cartState.load())), left, right,
                                      state->wheels.driveFlags.load());
  // Changes only after a whole write, because it describes what the box was last told and not what
  // the record holds.
  if (writeFrame(f.data(), f.len, "sendHeartBeatToCarrum:{}")) boxDriving_ = left != 0 || right != 0;
}

bool baseInfo_Thread::writeStandbyFrame(std::string* failure) {
  // The drive flags stay as they are: released motors (a cart pushed by hand in MR) stay
  // released, rather than braking the cart under the hands pushing it.
  const Frame f = buildHeartBeatFrame(static_cast<uint8_t>(toNumber(CartState::SB)), 0, 0, state->wheels.driveFlags.load());
  // On failure boxDriving_ stays true, which makes sendStep try the standby frame again before it
  // sends a burn frame.
  if (!writeFrame(f.data(), f.len, "sendHeartBeatToCarrum:{}", failure)) return false;
  boxDriving_ = false;
  return true;
}

void baseInfo_Thread::sendStandbyFrame() {
  // Without the state record there are no drive flags to put into the frame.
  if (!attached()) return;
  // Once burn frames went out the box talks through its loader, which takes burn frames only.
  if (updater_->burnFramesSent()) {
    logger->warn("stop: a firmware burn runs: no standby heartbeat sent to the Carrum");
    return;
  }
  std::string failure;
  if (writeStandbyFrame(&failure))
    logger->info("stop: standby heartbeat with zero wheel targets sent to the Carrum");
  else
    logger->error("stop: no standby heartbeat sent to the Carrum: {}", failure);
}

void baseInfo_Thread::sendCmdInfoToCarrum(USART_CMD_BUFFER_s cmd) {
  writeFrame(cmd.buf.data(), cmd.len, "sendCmdInfoToCarrum:{}");
}

// Puts the link at the beginning of its handshake: versions are asked for first, and heartbeats
// wait until takeVersions sets CarrumReady.
void baseInfo_Thread::sendLoopStart() {
  logger->debug("enter sendInfoToCarrum_Thread");
  set_bits(state->mode.stateFlags, StateBit::GetVersion);
  clear_bits(state->mode.stateFlags, StateBit::CarrumReady);
  pauseCount_ = 0;
}

// Does at most one thing per pass, in fixed precedence: burning, a channel change, the pause after
// it, the version request, then a queued command or a heartbeat. The caller sleeps for the
// returned time, so that value sets the pace of the link.
std::chrono::milliseconds baseInfo_Thread::sendStep() {
  if (has_bits(state->mode.stateFlags, StateBit::Burning)) {
    // The box keeps the last heartbeat's targets until its own time-out, and once the burn
    // starts it hears no heartbeat: a box that was driving is stood first.
    if (boxDriving_) {
      if (writeStandbyFrame()) logger->info("firmware burn: standby heartbeat with zero wheel targets sent to the Carrum first");
      return 100ms;
    }
    // Keeps the port open for the whole burn write; the updater takes the bare descriptor and does
    // no check of its own.
    std::lock_guard lock(portMutex_);
    if (serialFd_ >= 0 && !linkLost_.load()) updater_->sendBurnCarrumBuffer(serialFd_);
    return 500ms;
  }
  if (has_bits(state->box.carrumStatus, CarrumBit::ChangeRfChannel)) {
    clear_bits(state->box.carrumStatus, CarrumBit::ChangeRfChannel);
    // The pause lasts 50 sleeps of 100 ms, about 5 s: this pass sleeps once, the next 49 count
    // down to 1 and sleep, and the fiftieth reaches 0 and goes on to the version request. A new
    // status with the bit set starts it again.
    pauseCount_ = 50;
    set_bits(state->mode.stateFlags, StateBit::GetVersion);
    state->mode.nextCartState = CartState::None;
    state->mode.cartState = CartState::None;
    return 100ms;
  }
  if (pauseCount_ != 0 && --pauseCount_ != 0) return 100ms;
  // Repeats every 600 ms until takeVersions clears the flag. Until then queued commands wait in
  // the queue and no heartbeat goes out.
  if (has_bits(state->mode.stateFlags, StateBit::GetVersion)) {
    sendRequestVersionToCarrum();
    return 600ms;  // 500 ms after the request, then the cycle's 100 ms
  }
  const bool heartbeatDue =
      has_bits(state->mode.stateFlags, StateBit::CarrumReady) && state->mode.cartState.load() != CartState::None;
  // Read from the context's clock and not from the system directly, so whoever supplies the
  // context controls how the window below runs.
  const auto now = context_.clock->now();
  std::optional<USART_CMD_BUFFER_s> cmd;
  // Queued frames go ahead of the heartbeat, but only so long that the box, which stands the
  // wheels without one, always hears it in time.
  if (!heartbeatDue || now - lastHeartbeat_ < kCommandWindow) {
    std::lock_guard lock(cmdMutex_);
    if (!cmdQueue.empty()) {
      cmd = cmdQueue.front();
      cmdQueue.pop_front();
    }
  }
  if (cmd) {
    sendCmdInfoToCarrum(*cmd);
  } else if (heartbeatDue) {
    sendHeartBeatToCarrum();
    // Notes the attempt, whether or not the write succeeded. Sending a command leaves it alone, so
    // a run of commands uses up the window and the heartbeat gets its turn.
    lastHeartbeat_ = now;
  }
  return 100ms;
}

void baseInfo_Thread::sendInfoToCarrum_Thread(std::stop_token stop) {
  name_thread("sendInfoToCarrum");
  sendLoopStart();
  heardFromBox();  // silence counts from the start of the link
  silent_ = false;
  while (!stop.stop_requested()) {
    try {
      const auto sleep = sendStep();
      // The sleep lies between sending and building the record, so the record can already hold
      // what the box answered in this cycle.
      if (!pause_for(stop, sleep)) break;
      silencePass();
      GenerateHeartBeatInfo();
    } catch (const std::exception& e) {
      logger->error("sendInfoToCarrum_Thread:{}", e.what());
      // Keeps an error that returns on each pass from turning the loop into a busy one.
      if (!pause_for(stop, 100ms)) break;
    }
  }
}

// ---- receiving

static int64_t steadyNowNs() {
  // The steady clock is used because a change of the system time must not look like silence or
  // hide it.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Called for each frame or burn reply that passed its checks, and once when the send loop starts.
// Bytes that decode to nothing do not end a silence.
void baseInfo_Thread::heardFromBox() {
  const int64_t now = steadyNowNs();
  const int64_t before = lastHeardNs_.exchange(now);
  // The exchange both asks and clears, so one silence gives one message.
  if (silent_.exchange(false))
    logger->info("Carrum back after {} ms of silence", (now - before) / 1'000'000);
}

void baseInfo_Thread::silencePass() {
  const int64_t quietMs = (steadyNowNs() - lastHeardNs_.load()) / 1'000'000;
  // The flag is touched only once the limit is passed: with a limit of 2000 ms, 2000 is still
  // quiet and 2001 warns. Later passes find it set and say nothing until heardFromBox clears it.
  if (quietMs > static_cast<int64_t>(config()->Carrum.silentTimeout) && !silent_.exchange(true))
    logger->warn("Carrum silent for {} ms", quietMs);
}

// Called from the receive loop only, which follows it with reopenLink. Between the two, writeFrame
// refuses each frame because the descriptor is -1 and linkLost_ is set.
void baseInfo_Thread::loseLink(const std::string& reason) {
  {
    std::lock_guard lock(portMutex_);
    const int fd = serialFd_.exchange(-1);
    if (fd >= 0) ::close(fd);
    linkLost_ = true;
  }
  logger->error("Carrum serial lost ({}), reopening {} every {} ms", reason, config()->Carrum.device,
                kReopenInterval.count());
  // What the record holds of the box is no longer current: back to the start values, and
  // the handshake is due again, as at start.
  CommonInfo& s = *state;
  // Only the box's momentary values are cleared here. The lowest voltage, the battery ratio and
  // the summed distance keep what they had.
  s.box.carrumCartState = 0;
  s.box.realSpeedLeft = 0;
  s.box.realSpeedRight = 0;
  s.box.realLinearSpeed = 0;
  s.box.realTurnSpeed = 0;
  s.box.targetSpeedLeft = 0;
  s.box.targetSpeedRight = 0;
  s.box.temperatureLeft = 0;
  s.box.temperatureRight = 0;
  s.box.currentLeft = 0;
  s.box.currentRight = 0;
  s.box.pwmLeft = 0;
  s.box.pwmRight = 0;
  s.box.batVoltage = 0;
  s.box.carrumStatus = 0;
  s.box.odo = 0;
  // If the box restarts at 12 after prevOdo_ was 5000, the plain difference would take 4988 off
  // the sum. With this flag takeStatus sets the base to 12 first, and the step is 0.
  odoRebase_ = true;
  set_bits(s.mode.stateFlags, StateBit::GetVersion);
  clear_bits(s.mode.stateFlags, StateBit::CarrumReady);
}

void baseInfo_Thread::reopenLink(std::stop_token stop) {
  // Waits before the first attempt too. When a stop ends the wait the port stays closed, and the
  // receive loop then ends by itself.
  while (pause_for(stop, kReopenInterval)) {
    // Read afresh for each attempt, so a changed device or rate takes effect while the link is
    // down.
    const auto cfg = config();
    const int fd = openSerialPort(cfg->Carrum.device, static_cast<int>(cfg->Carrum.baudrate));
    if (fd < 0) continue;
    {
      std::lock_guard lock(portMutex_);
      // Descriptor, reason and flag change under one lock, so a writer sees either the lost port
      // or the fully restored one.
      serialFd_ = fd;
      lostReason_.clear();
      linkLost_ = false;
    }
    logger->info("Carrum serial reopened:{}", cfg->Carrum.device);
    return;
  }
}

void baseInfo_Thread::takeStatus(const CarrumStatus& s) {
  state->box.carrumCartState = s.modeRequest;
  const auto request = static_cast<CartState>(s.modeRequest);
  // A request from the box takes precedence. Its proposal counts only while it requests nothing
  // and the cart has no state yet.
  if (request != CartState::None) {
    // During a firmware update the box's own requests must not end the update mode.
    if (!(state->mode.nextCartState.load() == CartState::Update && state->mode.cartState.load() == CartState::Update))
      state->mode.nextCartState = request;
  } else if (state->mode.cartState.load() == CartState::None) {
    state->mode.nextCartState = static_cast<CartState>(s.modeProposal);
  }
  state->box.realSpeedLeft = s.realSpeedLeft;
  state->box.realSpeedRight = s.realSpeedRight;
  state->box.realLinearSpeed = s.realLinearSpeed;
  state->box.realTurnSpeed = s.realTurnSpeed;
  state->box.targetSpeedLeft = s.targetSpeedLeft;
  state->box.targetSpeedRight = s.targetSpeedRight;
  state->box.temperatureLeft = s.temperatureLeft;
  state->box.temperatureRight = s.temperatureRight;
  state->box.currentLeft = s.currentLeft;
  state->box.currentRight = s.currentRight;
  state->box.pwmLeft = s.pwmLeft;
  state->box.pwmRight = s.pwmRight;
  state->box.batVoltage = s.batVoltage;
  // Runs on each status, so the lowest voltage follows even short dips.
  calcCapacity(s.batVoltage);
  state->box.carrumStatus = s.carrumStatus;
  state->box.odo = s.odo;
  if (odoRebase_.exchange(false)) prevOdo_ = s.odo;
  // Signed 32-bit difference, so a wrapping odometer still adds the right step.
  const int32_t step = static_cast<int32_t>(s.odo - prevOdo_);
  // One atomic add: the person-following loop takes the sum with an exchange meanwhile.
  state->box.odoSum.fetch_add(step);
  // The raw reading is the base for the next step. With 4294967290 stored and 10 read, the
  // unsigned difference wraps to 16; a reading that falls from 10 to 4 gives -6.
  prevOdo_ = s.odo;
}

void baseInfo_Thread::takeVersions(const CarrumVersions& v) {
  {
    // Covers only the four texts. The file is written after the lock is released, so versions()
    // does not wait for the disk.
    std::lock_guard lock(versionMutex_);
    version.iapVersion = v.texts[0];
    version.carrumVersion = v.texts[1];
    version.cc2530Version = v.texts[2];
    version.handsetVersion = v.texts[3];
  }
  const auto cfg = config();
  static constexpr const char* kKeys[] = {"IAPVersion", "CarrumVersion", "CC2530Version", "HandsetVersion"};
  for (int i = 0; i < 4; ++i) insertVersionJson(cfg->path.versionJson, kKeys[i], v.texts[i]);
  // The flags change last: if storing the versions throws, GetVersion stays set and the send loop
  // asks again.
  clear_bits(state->mode.stateFlags, StateBit::GetVersion);
  set_bits(state->mode.stateFlags, StateBit::CarrumReady);
}

// Sorts one read by its first byte: a link frame, a burn frame, or else text from the box. Only
// frames that pass their check and decode reach the state record or the updater.
void baseInfo_Thread::handleRead(const uint8_t* buf, std::size_t n) {
  // Drops reads too short to matter, which also makes the access to buf[1] below valid.
  if (n <= 4) return;
  const bool carrumLog = state->settings.Carrum_log.load();
  if (buf[0] == kFrameStart) {
    const auto N = checkFrame(buf, n);
    bool used = false;
    if (N) {
      // A frame too short for what its command carries is dropped like a bad one.
      std::optional<CarrumStatus> status;
      std::optional<CarrumVersions> versions;
      switch (buf[1]) {
        // Assigns and tests in one go, so the decoded value is at hand below once the frame counts
        // as used.
        case kCarrumCmdStatus: used = (status = decodeStatus(buf, *N)).has_value(); break;
        case kCarrumCmdVersionReply: used = (versions = decodeVersionReply(buf, *N)).has_value(); break;
        case kCarrumCmdFlag: used = *N >= kFlagLen; break;
        // A well-formed frame with another command changes no state, but still proves that the box
        // is alive.
        default: used = true; break;
      }
      if (used) {
        heardFromBox();
        if (carrumLog) logger->info("read Carrum buffer[{}]:{}", *N, hexText(buf, *N));
        if (status) takeStatus(*status);
        if (versions) takeVersions(*versions);
        if (buf[1] == kCarrumCmdFlag) set_bits(state->mode.stateFlags, StateBit::CarrumFlagFrame);
      }
    }
    if (!used && carrumLog) logger->info("read Carrum origin buffer[{}]:{}", n, hexText(buf, n));
    return;
  }
  if (buf[0] == kBurnStart) {
    const auto N = checkBurnFrame(buf, n);
    const auto reply = N ? decodeBurnReply(buf, *N) : std::nullopt;
    if (reply) {
      // Burn replies count as a sign of life as well, so a running burn does not raise the silence
      // warning.
      heardFromBox();
      if (carrumLog) logger->info("read burn Carrum buffer[{}]:{}", *N, hexText(buf, *N));
      updater_->onBurnReply(*reply);
    } else if (carrumLog) {
      logger->info("read burn Carrum origin buffer[{}]:{}", n, hexText(buf, n));
    }
    return;
  }
  if (state->settings.Carrum_other_log.load()) {
    // The text ends at the first zero byte, or at the end of the read if there is none. A read
    // that begins with a zero is not logged.
    std::size_t len = 0;
    while (len < n && buf[len] != 0) ++len;
    if (len > 0) logger->info("Carrum log:{}", protocol::printable({reinterpret_cast<const char*>(buf), len}));
  }
}

void baseInfo_Thread::readCarrumInfo_Thread(std::stop_token stop) {
  name_thread("readCarrumInfo");
  logger->debug("enter readCarrumInfo_Thread");
  prevOdo_ = 0;
  uint8_t buf[kReadSize];
  while (!stop.stop_requested()) {
    if (linkLost_.load()) {
      // A write failed on the send loop's side.
      std::string reason;
      {
        // The writer sets linkLost_ and the reason under this lock, so waiting for it here makes
        // sure the reason is complete.
        std::lock_guard lock(portMutex_);
        reason = lostReason_;
      }
      loseLink(reason);
      reopenLink(stop);
      continue;
    }
    // Wait for bytes in short slices so a stop is seen; the read itself then returns at once.
    // Only this loop replaces the port, so the descriptor stays valid while it reads.
    const int fd = serialFd_.load();
    // With a 200 ms wait a stop request is noticed within about that time on a quiet line.
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 200);
    if (ready < 0 && errno != EINTR) {
      loseLink(std::string("poll error: ") + std::strerror(errno));
      reopenLink(stop);
      continue;
    }
    if (ready <= 0) continue;
    const bool hangUp = (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
    // A hang-up can arrive while bytes are still waiting. Those are read first, and the link is
    // given up here only when nothing is left.
    if (hangUp && !(p.revents & POLLIN)) {
      // A vanished line (a box switched off, an adapter pulled out): reopen it.
      loseLink("hang-up");
      reopenLink(stop);
      continue;
    }
    const ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0 && errno != EAGAIN && errno != EINTR) {
      loseLink(std::string("read error: ") + std::strerror(errno));
      reopenLink(stop);
      continue;
    }
    // This is the end of a hang-up that came with readable data: the read returns 0 and the line
    // is gone. A 0 without a hang-up just goes round again.
    if (r == 0 && hangUp) {
      loseLink("hang-up");
      reopenLink(stop);
      continue;
    }
    if (r <= 0) continue;
    // An exception from one frame is logged and the loop goes on, since it is also the one that
    // reopens the port.
    try {
      handleRead(buf, static_cast<std::size_t>(r));
    } catch (const std::exception& e) {
      logger->error("readCarrumInfo_Thread:{}", e.what());
    }
  }
}

// ---- heartbeat record

void baseInfo_Thread::calcCapacity(float v) {
  // The value only goes down here: readings of 25.1, 24.6 and 25.0 leave 24.6, so the ratio does
  // not climb back when the load eases.
  if (state->box.batVoltageLow.load() > v) state->box.batVoltageLow = v;
  const float u = state->box.batVoltageLow.load();
  const auto cfg = config();
  // Below the minimum the ratio is 0 and the formula is skipped; batCapacityLeft keeps its earlier
  // value here and above the maximum.
  if (u < cfg->batMinVoltage) {
    state->box.batRatio = 0;
    return;
  }
  if (u > cfg->batMaxVoltage) {
    state->box.batRatio = 100;
    return;
  }
  const double x = u;
  // Needs double: at 25 the terms reach about three million while their sum is only about 2.3, and
  // a float near three million moves in steps of 0.25.
  const double c = -0.0266089324 * std::pow(x, 5) + 3.5496131194 * std::pow(x, 4) -
                   189.1904479157 * std::pow(x, 3) + 5035.9202172443 * x * x - 66941.2504532123 * x +
                   355469.4408100928;
  float left = static_cast<float>(c);
  // The cap keeps the ratio from passing 100. With a capacity of 12, a result of 6 gives 50.
  if (left > cfg->batCapacity) left = cfg->batCapacity;
  state->box.batCapacityLeft = left;
  state->box.batRatio = left / cfg->batCapacity * 100;
}

std::string baseInfo_Thread::GenerateHeartBeatInfo() {
  const auto cfg = config();
  const auto texts = segment_->texts().get();
  std::string host, address;
  {
    // The texts are copied out, so the record is built without holding the lock. The copies must
    // live through the call, because HeartBeatInputs holds references.
    std::lock_guard lock(sysInfoMutex_);
    host = hostName_;
    address = ipAddress_;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  std::string text = buildHeartBeatRecord(
      {*state, cfg->log, texts, host, address, static_cast<uint64_t>(now.count())});
  if (cfg->log.log_enable && heartBeatLogger) heartBeatLogger->info(text);
  // Happens whether or not logging is on, so readers of the segment do not depend on the log
  // switch.
  heartBeatShm_.copy(text, logger);
  return text;
}

// ---- host name and address

void baseInfo_Thread::systemInfoPass() {
  // The zeroed buffer is one byte longer than the length given to gethostname, so a name cut at
  // 100 bytes still ends in a zero.
  char name[101] = {};
  ::gethostname(name, 100);
  // Listed before the lock is taken, so readers of name and address do not wait for it.
  const auto list = listIPv4Addresses();
  std::lock_guard lock(sysInfoMutex_);
  hostName_ = name;
  // The current address goes in as well, so the choice can take it into account.
  ipAddress_ = chooseAddress(list, ipAddress_);
}

void baseInfo_Thread::getSystemInfo(std::stop_token stop) {
  name_thread("getSystemInfo");
  // The first pass runs at once, so name and address are there soon after the start; later passes
  // follow about a second apart until a stop.
  do {
    try {
      systemInfoPass();
    } catch (const std::exception& e) {
      logger->error("getSystemInfo:{}", e.what());
    }
  } while (pause_for(stop, 1s));
}

}  // namespace rollhub
