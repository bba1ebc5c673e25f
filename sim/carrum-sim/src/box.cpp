// The simulated Carrum motor box: a pseudo-terminal, its control socket and the box's
// behaviour (see carrum_sim/box.hpp and the program's README).

#include "carrum_sim/box.hpp"
#include "carrum/protocol.hpp"
#include "carrum_sim/control_socket.hpp"
#include "platform/log_file.hpp"
#include "platform/own_file.hpp"
#include "world/pose_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace carrumsim {

namespace fs = std::filesystem;
using namespace carrum;
using json = nlohmann::json;

namespace {

double monotonicSeconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string hexPacked(const uint8_t* p, std::size_t n) {
  static constexpr char d[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::vector<uint8_t> parseHex(const std::string& s) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
    else if (c != ' ') throw std::invalid_argument("bad hex text");
  if (digits.size() % 2) throw std::invalid_argument("odd hex text");
  for (std::size_t i = 0; i < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// A request's number as type T, or an error naming the field: a value out of T's range
// (or of the wrong kind) must not reach a plain conversion, which would be undefined.
template <class T>
T numberOf(const json& v, const std::string& what) {
  if constexpr (std::is_floating_point_v<T>) {
    if (v.is_number()) {
      const double d = v.get<double>();
      if (std::isfinite(d) && std::fabs(d) <= static_cast<double>(std::numeric_limits<T>::max()))
        return static_cast<T>(d);
    }
    throw std::invalid_argument(what + ": not a finite number in range");
  } else {
    if (v.is_number_unsigned()) {
      const auto u = v.get<uint64_t>();
      if (std::in_range<T>(u)) return static_cast<T>(u);
    } else if (v.is_number_integer()) {
      const auto i = v.get<int64_t>();
      if (std::in_range<T>(i)) return static_cast<T>(i);
    }
    throw std::invalid_argument(what + ": not an integer from " + std::to_string(std::numeric_limits<T>::min()) +
                                " to " + std::to_string(std::numeric_limits<T>::max()));
  }
}

struct RecordedFrame {
  double t;
  std::vector<uint8_t> bytes;
  bool ok;
};

struct BurnState {
  int target = -1;
  uint32_t packetCount = 0;
  uint32_t packetSize = 0;
  std::map<uint32_t, std::vector<uint8_t>> packets;
  uint32_t starts = 0;
  uint32_t dataFrames = 0;
  uint32_t badFrames = 0;
  std::vector<int> done;  // targets whose image is complete, in order
  bool finished = false;  // the current start's image is complete (a resent last packet adds nothing)
  int64_t lastIndex = -1;
};

class BoxImpl {
 public:
  BoxImpl(fs::path dir, int periodMs, MotionOptions motion)
      : dir_(std::move(dir)),
        periodMs_(periodMs),
        motionOptions_(std::move(motion)),
        motion_(motionOptions_.params, motionOptions_.start, monotonicSeconds()),
        log_(dir_ / "frames.log", {.mode = 0644}) {
    status_.modeProposal = 1;  // a box at rest proposes standby
    status_.batVoltage = 26.5f;
    status_.temperatureLeft = status_.temperatureRight = 30;
    status_.status = 1u << 12;  // cart idle
    versions_ = {{{1, 0, 3, 12}, {2, 1, 0, 7}, {1, 2, 0, 0}, {3, 0, 1, 4}}};
  }

  ~BoxImpl() { removeLink(); }

  bool open(const std::string& deviceFile, const std::string& link) {
    sockPath_ = controlSocketPath(dir_);
    if (const auto why = controlSocketPathTooLong(sockPath_)) {
      std::cerr << "carrum-sim: " << *why << std::endl;
      return false;
    }
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return fail("posix_openpt");
    char name[128];
    if (const int err = ptsname_r(master_, name, sizeof(name))) return fail("ptsname", err);
    device_ = name;
    // Hold the terminal side open and raw: nothing we send before the link opens it is
    // echoed or translated, and the master never sees a hang-up when the link closes it.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) return fail("open terminal side");
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);

    ::unlink(sockPath_.c_str());
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sockPath_.c_str(), sockPath_.size() + 1);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listen_, 8) != 0)
      return fail("control socket");
    openFrameLog();
    if (!openMotionOutputs()) return false;

    // The link first, so that once the device file names the terminal the link leads to it.
    if (!link.empty() && !makeLink(link)) return false;
    std::cout << "carrum-sim device: " << device_ << std::endl;
    if (!deviceFile.empty()) {
      // Written aside and renamed, so a reader never sees half a path.
      const std::string tmp = deviceFile + ".tmp";
      { std::ofstream(tmp) << device_ << "\n"; }
      fs::rename(tmp, deviceFile);
    }
    return true;
  }

  json request(const json& req) { return handleRequest(req); }

  std::string serveLine(const std::string& line) {
    json reply;
    try {
      reply = handleRequest(json::parse(line));
      reply["ok"] = true;
    } catch (const std::exception& e) {
      reply = {{"ok", false}, {"error", e.what()}};
    }
    // A reply never fails to print: text from the request that is not UTF-8 is replaced.
    return reply.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  }

  int run() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGHUP);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);
    double lingerUntil = 0;  // above 0: stopping, once the line's other side has closed
    double next = monotonicSeconds() + periodMs_ / 1000.0;
    while (!quit_) {
      std::vector<pollfd> fds = {{master_, POLLIN, 0}, {listen_, POLLIN, 0}, {sfd, POLLIN, 0}};
      for (auto& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      double now = monotonicSeconds();
      advanceMotion(now);
      int timeout = static_cast<int>((next - now) * 1000.0 + 0.999);
      if (!pending_.empty()) timeout = std::min(timeout, 50);
      if (lingerUntil > 0) timeout = std::min(timeout, static_cast<int>((lingerUntil - now) * 1000.0 + 0.999));
      // While the cart may move, the pose is published every few steps.
      if (motion_.driven()) timeout = std::min(timeout, kMotionWakeMs);
      if (timeout < 0) timeout = 0;
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) break;
      now = monotonicSeconds();
      advanceMotion(now);
      if (now >= next) {
        if (statusEnabled_) writeFrame(buildStatusFrame(status_));
        next += periodMs_ / 1000.0;
        if (next < now) next = now + periodMs_ / 1000.0;  // never burst after a stall
      }
      if (lingerUntil > 0 && now >= lingerUntil) {
        readLink();
        break;
      }
      if (n <= 0) {
        dropStalePartial(now);
        continue;
      }
      if (fds[0].revents & POLLIN) readLink();
      if (fds[1].revents & POLLIN) acceptClients();
      if (fds[2].revents & POLLIN) {
        signalfd_siginfo info;
        (void)!::read(sfd, &info, sizeof info);
        if (lingerUntil > 0) {
          // Stopping already: the line's close (or the bound) ends it.
        } else if (::getppid() != starter_) {
          // The box's starter died and rollhub got its stop at this same moment: its standby
          // frame is still to come. The box lets go of its own hold on the terminal and ends
          // once the line's other side has closed it too (rollhub's last act), or after a bound.
          ::close(slave_);
          slave_ = -1;
          lingerUntil = now + kLingerSeconds;
        } else {
          quit_ = true;
          // What the link wrote before the stop (rollhub's last frame) is still recorded.
          readLink();
        }
      }
      if (lingerUntil > 0 && (fds[0].revents & (POLLHUP | POLLERR))) {
        readLink();
        quit_ = true;
      }
      for (std::size_t i = 3; i < fds.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) serveClient(fds[i].fd);
      std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
      dropStalePartial(now);
    }
    // A box that is gone leaves no link to its freed terminal, which another program could get.
    removeLink();
    for (auto& c : clients_) ::close(c.fd);
    ::unlink(sockPath_.c_str());
    ::close(listen_);
    if (slave_ >= 0) ::close(slave_);
    ::close(master_);
    ::close(sfd);
    if (poseLog_ >= 0) ::close(poseLog_);
    return 0;
  }

 private:
  struct Client {
    int fd;
    std::string in;
  };

  // `path` made a link to the terminal in one step (written aside and renamed), as udev
  // points a device's name at the port it got.
  bool makeLink(const std::string& path) {
    const std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    if (::symlink(device_.c_str(), tmp.c_str()) != 0) return fail("link");
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      ::unlink(tmp.c_str());
      return fail("link");
    }
    link_ = path;
    return true;
  }
  // Only while the link still leads to this box's terminal: one re-pointed since (another
  // box, an unplugged line) is someone else's.
  void removeLink() {
    if (link_.empty()) return;
    std::error_code ec;
    if (fs::read_symlink(link_, ec) == fs::path(device_) && !ec) ::unlink(link_.c_str());
    link_.clear();
  }

  bool fail(const char* what, int err = errno) {
    std::cerr << "carrum-sim: " << what << " failed: " << std::strerror(err) << std::endl;
    return false;
  }

  // Emptied for this box (a box started again in the same folder begins a new log), then
  // appended to. One that cannot be opened now is tried again with each frame and told once
  // by the log itself, as a full disk is.
  void openFrameLog() {
    const int fd = platform::open_for_writing(log_.path().string(), O_TRUNC, 0644);
    if (fd < 0) return;
    ::close(fd);
    try {
      log_.open();
    } catch (const std::system_error&) {
    }
  }

  void writeBytes(const uint8_t* p, std::size_t n) {
    // One frame per write; a full terminal buffer (nobody reading) simply loses it, as a
    // real line would.
    if (n == 0) return;
    (void)!::write(master_, p, n);
  }
  void writeFrame(const Frame& f) { writeBytes(f.data(), f.len); }

  void readLink() {
    uint8_t buf[4096];
    for (;;) {
      ssize_t r = ::read(master_, buf, sizeof(buf));
      if (r <= 0) break;
      pending_.insert(pending_.end(), buf, buf + r);
      pendingSince_ = monotonicSeconds();
    }
    parsePending();
  }

  void record(const uint8_t* p, std::size_t n, bool ok) {
    const double t = monotonicSeconds();
    frames_.push_back({t, std::vector<uint8_t>(p, p + n), ok});
    if (frames_.size() > kKeep) {
      frames_.pop_front();
      ++framesBase_;
    }
    // A line that cannot be written (a full disk) is dropped, told once, and the log goes on
    // once it can be written again.
    char stamp[32];
    std::snprintf(stamp, sizeof(stamp), "%.6f", t);
    log_.write(stamp + std::string(ok ? " " : " bad ") + hexText(p, n) + "\n");
  }

  // Splits the byte stream into frames; bytes that start no frame are recorded as bad.
  void parsePending() {
    while (!pending_.empty()) {
      const uint8_t* p = pending_.data();
      const std::size_t have = pending_.size();
      std::size_t need = 0;
      if (p[0] == kFrameStart) {
        if (have < 3) return;
        need = p[2];
        if (need < 3) need = 0;
      } else if (p[0] == kBurnStart) {
        if (have < 4) return;
        need = (std::size_t{p[2]} << 8) | p[3];
        if (need < 3 || need > 4096) need = 0;
      }
      if (need == 0) {  // not a frame start: take the run of junk up to the next start byte
        std::size_t k = 1;
        while (k < have && pending_[k] != kFrameStart && pending_[k] != kBurnStart) ++k;
        record(p, k, false);
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
      if (have < need) return;
      handleFrame(p, need);
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(need));
    }
  }

  void dropStalePartial(double now) {
    if (!pending_.empty() && now - pendingSince_ > 0.3) {
      record(pending_.data(), pending_.size(), false);
      pending_.clear();
    }
  }

  void handleFrame(const uint8_t* p, std::size_t n) {
    if (p[0] == kFrameStart) {
      const bool ok = checkFrame(p, n).has_value();
      record(p, n, ok);
      if (ok && p[1] == kCarrumCmdHeartBeat) {
        if (auto hb = decodeHeartBeat(p, n)) {
          // The motion reaches the frame's arrival first, so the old targets hold until now.
          const double now = monotonicSeconds();
          advanceMotion(now);
          motion_.setTargets(hb->wheelLeft, hb->wheelRight, now);
        }
      }
      if (ok && p[1] == kCarrumCmdVersionRequest) {
        if (auto v = decodeVersionRequest(p, n)) motion_.setWheelBaseMm(v->motorMotorDist);
        if (answerVersion_) writeFrame(buildVersionReplyFrame(versions_));
      }
      return;
    }
    const bool ok = checkBurnFrame(p, n, 4096).has_value();
    record(p, n, ok);
    if (!ok) {
      ++burn_.badFrames;
      return;
    }
    if (const auto start = decodeBurnStartFrame(p, n)) {
      burn_.target = start->target;
      burn_.packetCount = start->packetCount;
      burn_.packets.clear();
      burn_.lastIndex = -1;
      burn_.finished = false;
      ++burn_.starts;
      if (burnAnswer_) {
        auto r = buildBurnReply(kBurnStartAck, 0);
        writeBytes(r.data(), r.size());
      }
    } else if (const auto data = decodeBurnDataFrame(p, n)) {
      const uint32_t index = data->index;
      burn_.packetSize = static_cast<uint32_t>(data->packet.size());
      burn_.packets[index].assign(data->packet.begin(), data->packet.end());
      burn_.lastIndex = index;
      ++burn_.dataFrames;
      if (index == burn_.packetCount && burn_.target >= 0 && !burn_.finished) finishImage();
      if (burnAnswer_) {
        auto r = buildBurnReply(kBurnDataAck, index);
        writeBytes(r.data(), r.size());
      }
    }
  }

  // The image is the packets 0 .. count-1 in order (a missing packet reads as 0xFF), so its
  // length is a whole number of packets; the last packet's tail is the sender's 0xFF fill.
  void finishImage() {
    std::vector<uint8_t> image(std::size_t{burn_.packetCount} * burn_.packetSize, 0xFF);
    for (auto& [i, bytes] : burn_.packets)
      if (i < burn_.packetCount) std::copy(bytes.begin(), bytes.end(), image.begin() + std::ptrdiff_t{i} * burn_.packetSize);
    const fs::path out = dir_ / ("burn_" + std::to_string(burn_.target) + ".bin");
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(image.data()),
                                               static_cast<std::streamsize>(image.size()));
    burn_.done.push_back(burn_.target);
    burn_.finished = true;
  }

  void acceptClients() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      clients_.push_back({fd, {}});
    }
  }

  void serveClient(int fd) {
    auto it = std::find_if(clients_.begin(), clients_.end(), [fd](const Client& c) { return c.fd == fd; });
    if (it == clients_.end()) return;
    char buf[8192];
    for (;;) {
      ssize_t r = ::read(fd, buf, sizeof(buf));
      if (r > 0) {
        it->in.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        it->fd = -1;
        return;
      }
      break;
    }
    std::size_t nl;
    while ((nl = it->in.find('\n')) != std::string::npos) {
      std::string line = it->in.substr(0, nl);
      it->in.erase(0, nl + 1);
      const std::string out = serveLine(line);
      // Replies are small or asked for by a waiting client: write them out in full.
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      for (std::size_t off = 0; off < out.size();) {
        ssize_t w = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += static_cast<std::size_t>(w);
      }
      ::fcntl(fd, F_SETFL, flags);
    }
  }

  json statusJson() const {
    const auto& s = status_;
    return {{"modeProposal", s.modeProposal}, {"modeRequest", s.modeRequest},
            {"speedLeft", s.speedLeft}, {"speedRight", s.speedRight},
            {"targetLeft", s.targetLeft}, {"targetRight", s.targetRight},
            {"temperatureLeft", s.temperatureLeft}, {"temperatureRight", s.temperatureRight},
            {"currentLeft", s.currentLeft}, {"currentRight", s.currentRight},
            {"pwmLeft", s.pwmLeft}, {"pwmRight", s.pwmRight}, {"batVoltage", s.batVoltage},
            {"status", s.status}, {"odo", s.odo}};
  }

  void setStatus(const json& f) {
    auto& s = status_;
    for (auto& [k, v] : f.items()) {
      if (k == "modeProposal") s.modeProposal = numberOf<uint8_t>(v, k);
      else if (k == "modeRequest") s.modeRequest = numberOf<uint8_t>(v, k);
      else if (k == "speedLeft") s.speedLeft = numberOf<int16_t>(v, k);
      else if (k == "speedRight") s.speedRight = numberOf<int16_t>(v, k);
      else if (k == "targetLeft") s.targetLeft = numberOf<int16_t>(v, k);
      else if (k == "targetRight") s.targetRight = numberOf<int16_t>(v, k);
      else if (k == "temperatureLeft") s.temperatureLeft = numberOf<uint8_t>(v, k);
      else if (k == "temperatureRight") s.temperatureRight = numberOf<uint8_t>(v, k);
      else if (k == "currentLeft") s.currentLeft = numberOf<uint8_t>(v, k);
      else if (k == "currentRight") s.currentRight = numberOf<uint8_t>(v, k);
      else if (k == "pwmLeft") s.pwmLeft = numberOf<uint32_t>(v, k);
      else if (k == "pwmRight") s.pwmRight = numberOf<uint32_t>(v, k);
      else if (k == "batVoltage") s.batVoltage = numberOf<float>(v, k);
      else if (k == "status") s.status = numberOf<uint32_t>(v, k);
      else if (k == "odo") s.odo = numberOf<uint32_t>(v, k);
      else throw std::invalid_argument("unknown status field " + k);
    }
  }

  json handleRequest(const json& req) {
    const std::string cmd = req.at("cmd").get<std::string>();
    if (cmd == "set") {
      setStatus(req.at("status"));
      // Sent at once as well, so a test's change reaches the link without waiting a period.
      if (req.value("now", false) && statusEnabled_) writeFrame(buildStatusFrame(status_));
      return {};
    }
    if (cmd == "get") {
      const auto& q = motion_.pose();
      return {{"status", statusJson()},
              {"device", device_},
              {"pose",
               {{"t", motion_.time()}, {"x", q.x}, {"y", q.y}, {"heading", q.heading},
                {"v_left", motion_.speedLeft() / 1000}, {"v_right", motion_.speedRight() / 1000},
                {"steps", motion_.steps()}, {"odometer_mm", motion_.odometerMm()},
                {"wheel_base_mm", motion_.params().wheelBaseMm}}}};
    }
    if (cmd == "config") {
      if (req.contains("status_enabled")) statusEnabled_ = req["status_enabled"].get<bool>();
      if (req.contains("answer_version")) answerVersion_ = req["answer_version"].get<bool>();
      if (req.contains("burn_answer")) burnAnswer_ = req["burn_answer"].get<bool>();
      if (req.contains("period_ms")) {
        int p = numberOf<int>(req["period_ms"], "period_ms");
        if (p < 10) throw std::invalid_argument("period_ms below 10");
        periodMs_ = p;
      }
      if (req.contains("versions")) {
        const json& v = req["versions"];
        if (!v.is_array() || v.size() != 4) throw std::invalid_argument("versions: not four lists of four");
        std::array<std::array<uint8_t, 4>, 4> next{};
        for (std::size_t i = 0; i < 4; ++i) {
          if (!v[i].is_array() || v[i].size() != 4) throw std::invalid_argument("versions: not four lists of four");
          for (std::size_t j = 0; j < 4; ++j) next[i][j] = numberOf<uint8_t>(v[i][j], "versions");
        }
        versions_ = next;
      }
      return {};
    }
    if (cmd == "flag") {
      writeFrame(buildFlagFrame());
      return {};
    }
    if (cmd == "text") {
      const std::string t = req.at("text").get<std::string>();
      writeBytes(reinterpret_cast<const uint8_t*>(t.data()), t.size());
      return {};
    }
    if (cmd == "raw") {
      auto bytes = parseHex(req.at("hex").get<std::string>());
      writeBytes(bytes.data(), bytes.size());
      return {};
    }
    if (cmd == "frames") {
      const std::size_t since = req.contains("since") ? numberOf<std::size_t>(req["since"], "since") : 0;
      json arr = json::array();
      const std::size_t start = since > framesBase_ ? since - framesBase_ : 0;
      for (std::size_t i = start; i < frames_.size(); ++i)
        arr.push_back({{"t", frames_[i].t}, {"hex", hexPacked(frames_[i].bytes.data(), frames_[i].bytes.size())},
                       {"ok", frames_[i].ok}});
      return {{"frames", arr}, {"next", framesBase_ + frames_.size()}};
    }
    if (cmd == "burn") {
      return {{"burn",
               {{"target", burn_.target}, {"packet_count", burn_.packetCount}, {"packet_size", burn_.packetSize},
                {"starts", burn_.starts}, {"data_frames", burn_.dataFrames}, {"bad_frames", burn_.badFrames},
                {"last_index", burn_.lastIndex}, {"done", burn_.done}}}};
    }
    if (cmd == "quit") {
      quit_ = true;
      return {};
    }
    throw std::invalid_argument("unknown cmd " + cmd);
  }

  bool openMotionOutputs() {
    try {
      if (!motionOptions_.posePath.empty()) pose_ = std::make_unique<world::PoseWriter>(motionOptions_.posePath);
    } catch (const std::exception& e) {
      std::cerr << "carrum-sim: pose record: " << e.what() << std::endl;
      return false;
    }
    if (!motionOptions_.poseLog.empty()) {
      poseLog_ = ::open(motionOptions_.poseLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (poseLog_ < 0) return fail("open the pose log");
      logRows_ = "t,x,y,heading,v_left,v_right\n";
      nextLogRow_ = motion_.time();
      logRow();
      flushLog();
    }
    publishPose();
    return true;
  }

  world::PoseSample sample() const {
    const auto& q = motion_.pose();
    return {motion_.time(), q.x, q.y, q.heading, motion_.speedLeft() / 1000, motion_.speedRight() / 1000,
            motion_.steps()};
  }

  void publishPose() {
    if (pose_) pose_->write(sample());
  }

  void logRow() {
    const auto s = sample();
    char row[160];
    std::snprintf(row, sizeof(row), "%.6f,%.4f,%.4f,%.5f,%.4f,%.4f\n", s.t, s.x, s.y, s.heading, s.v_left, s.v_right);
    logRows_ += row;
    nextLogRow_ += motionOptions_.logPeriod;
    if (nextLogRow_ < motion_.time()) nextLogRow_ = motion_.time() + motionOptions_.logPeriod;
  }

  // Whole rows in one write, so a reader following the file never sees half a row.
  void flushLog() {
    if (poseLog_ < 0 || logRows_.empty()) return;
    (void)!::write(poseLog_, logRows_.data(), logRows_.size());
    logRows_.clear();
  }

  // Steps the motion up to `now`, logging a row at every log period it passes, then
  // publishes the newest pose and carries the wheel speeds and the odometer into the status.
  void advanceMotion(double now) {
    const double step = motion_.params().stepSeconds;
    uint64_t taken = 0;
    while (motion_.time() + step <= now + 1e-9) {
      motion_.step();
      ++taken;
      if (poseLog_ >= 0 && motion_.time() + 1e-9 >= nextLogRow_) logRow();
    }
    if (taken == 0) return;
    flushLog();
    publishPose();
    if (!motion_.driven()) return;
    // Before the first heartbeat the speeds, echoes and odometer stay as scripted.
    auto to16 = [](double v) {
      return static_cast<int16_t>(std::clamp(std::lround(v), -32767L, 32767L));
    };
    status_.speedLeft = to16(motion_.speedLeft());
    status_.speedRight = to16(-motion_.speedRight());  // the box reports its right side negated
    status_.targetLeft = motion_.targetLeft();
    status_.targetRight = to16(-static_cast<double>(motion_.targetRight()));
    const int64_t odo = std::llround(motion_.odometerMm());
    status_.odo += static_cast<uint32_t>(odo - odoCounted_);  // wraps as a 32-bit counter does
    odoCounted_ = odo;
  }

  static constexpr std::size_t kKeep = 200000;
  static constexpr int kMotionWakeMs = 10;
  // How long a box whose starter died waits for rollhub to close the line (rollhub's own stop
  // takes well under a second; scripts/run gives it 10 s).
  static constexpr double kLingerSeconds = 10.0;
  fs::path dir_;
  int periodMs_;
  MotionOptions motionOptions_;
  Motion motion_;
  std::unique_ptr<world::PoseWriter> pose_;
  int poseLog_ = -1;
  std::string logRows_;
  double nextLogRow_ = 0;
  int64_t odoCounted_ = 0;
  int master_ = -1, slave_ = -1, listen_ = -1;
  std::string device_, sockPath_, link_;
  std::vector<Client> clients_;
  std::vector<uint8_t> pending_;
  double pendingSince_ = 0;
  std::deque<RecordedFrame> frames_;
  std::size_t framesBase_ = 0;
  platform::LogFile log_;
  StatusWire status_;
  std::array<std::array<uint8_t, 4>, 4> versions_{};
  BurnState burn_;
  bool statusEnabled_ = true, answerVersion_ = true, burnAnswer_ = true, quit_ = false;
  // Whoever started the box: a stop signal that comes once it has died is its parent-death
  // signal (scripts/run's programs get theirs at one moment), see run().
  const pid_t starter_ = ::getppid();
};

}  // namespace

struct Box::Impl : BoxImpl {
  using BoxImpl::BoxImpl;
};

Box::Box(std::filesystem::path dir, int periodMs, MotionOptions motion)
    : impl_(std::make_unique<Impl>(std::move(dir), periodMs, std::move(motion))) {}
Box::~Box() = default;
bool Box::open(const std::string& deviceFile, const std::string& link) { return impl_->open(deviceFile, link); }
json Box::request(const json& req) { return impl_->request(req); }
std::string Box::serveLine(const std::string& line) { return impl_->serveLine(line); }
int Box::run() { return impl_->run(); }

}  // namespace carrumsim
