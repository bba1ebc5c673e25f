/*
 * Talks to a running box over the Unix control socket in its folder: one JSON line out, one JSON
 * line back, on a fresh connection for each request. The SimProcess methods build their command
 * and hand it to request(), so a box that refuses or cannot be reached surfaces as
 * std::runtime_error. Raw bytes and received frames travel as hex text inside the JSON.
 */
#include "carrum_sim/client.hpp"
#include "carrum_sim/control_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace carrumsim {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Spaces are skipped between pairs, so "55 03" gives 0x55, 0x03; a lone last digit is dropped.
std::vector<uint8_t> fromHex(const std::string& s) {
  std::vector<uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

}  // namespace

json request(const std::filesystem::path& dir, const json& req) {
  const std::string path = controlSocketPath(dir);
  // Must precede the memcpy, which also copies the end byte into the fixed sun_path array: 107
  // bytes fit, 108 do not.
  if (const auto why = controlSocketPathTooLong(path)) throw std::runtime_error("carrum-sim: " + *why);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("carrum-sim: socket failed");
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    throw std::runtime_error("carrum-sim: cannot connect to " + path + ": " + std::strerror(errno) +
                             " (--dir names the running box's own folder: DIR/carrum of a scripts/run folder DIR)");
  std::string line = req.dump() + "\n";
  for (std::size_t off = 0; off < line.size();) {
    // MSG_NOSIGNAL turns a closed peer into an error here rather than a SIGPIPE that ends the
    // caller. A send may take only part of the line, hence the offset.
    ssize_t w = ::send(fd.get(), line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("carrum-sim: send failed");
    }
    off += static_cast<std::size_t>(w);
  }
  std::string reply;
  char buf[65536];
  // The reply may arrive in pieces; a close before its newline counts as no reply.
  while (reply.find('\n') == std::string::npos) {
    ssize_t r = ::recv(fd.get(), buf, sizeof(buf), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw std::runtime_error("carrum-sim: no reply");
    reply.append(buf, static_cast<std::size_t>(r));
  }
  json j = json::parse(reply.substr(0, reply.find('\n')));
  // A reply without "ok" is treated as a refusal.
  if (!j.value("ok", false)) throw std::runtime_error("carrum-sim: " + j.value("error", std::string("error")));
  return j;
}

void SimProcess::setStatus(const json& fields, bool now) const {
  request({{"cmd", "set"}, {"status", fields}, {"now", now}});
}
void SimProcess::configure(const json& switches) const {
  json r = switches;
  // Set after the copy, so a "cmd" among the switches cannot change the command.
  r["cmd"] = "config";
  request(r);
}
void SimProcess::sendFlag() const { request({{"cmd", "flag"}}); }
void SimProcess::sendText(const std::string& text) const { request({{"cmd", "text"}, {"text", text}}); }
void SimProcess::sendRaw(const std::vector<uint8_t>& bytes) const {
  std::string hex;
  static constexpr char d[] = "0123456789ABCDEF";
  for (uint8_t b : bytes) {
    // High half first: 0xA5 becomes "A5".
    hex.push_back(d[b >> 4]);
    hex.push_back(d[b & 15]);
  }
  request({{"cmd", "raw"}, {"hex", hex}});
}

std::vector<Received> SimProcess::frames(std::size_t since) const {
  json r = request({{"cmd", "frames"}, {"since", since}});
  std::vector<Received> out;
  for (auto& f : r.at("frames")) out.push_back({f.at("t").get<double>(), fromHex(f.at("hex").get<std::string>()), f.at("ok").get<bool>()});
  return out;
}

json SimProcess::burnState() const { return request({{"cmd", "burn"}}).at("burn"); }

}  // namespace carrumsim
