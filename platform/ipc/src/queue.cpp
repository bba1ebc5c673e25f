/*
 * Carries JSON packets between processes over a Unix stream socket, with binary nodes sent raw
 * beside the CBOR instead of inside it. A put sends what the socket accepts at once and leaves the
 * rest to a feeder thread, which keeps the order. A take polls the socket and drives a parser that
 * remembers a half-received packet between calls. One mutex guards the writing side and another
 * the reading side; code that needs both takes the read mutex first. A counter in shared memory
 * tracks the packets under way.
 */
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/ipc/queue.hpp"

namespace platform::ipc {

namespace {

constexpr std::uint32_t kMagic = 0x43515031;  // "CQP1"
constexpr std::size_t kHeader = 12;           // magic, CBOR length, binary count
// Parts smaller than this are received through a buffer, so one system call can bring in many of
// them.
constexpr std::size_t kStage = 64 * 1024;
// Also fixes the size of the iovec array in send_some: one entry for the head and one for each
// binary.
constexpr std::uint32_t kMaxBlobs = 256;
// 2 GiB, which still fits the 32-bit length field of the header.
constexpr std::uint64_t kMaxBytes = std::uint64_t{1} << 31;
// How long the feeder may go on delivering the backlog once a close has begun.
constexpr auto kFlushAtClose = std::chrono::seconds(1);

using Binary = json::binary_t;

bool has_binary(const json& j) {
  if (j.is_binary()) return true;
  if (j.is_structured())
    for (const auto& v : j) {
      if (has_binary(v)) return true;
    }
  return false;
}

// The packet's structure with every binary node emptied; the nodes themselves are listed
// in depth-first order, which the reader walks the same way to put them back.
json strip(const json& j, std::vector<const std::vector<std::uint8_t>*>& blobs) {
  if (j.is_binary()) {
    // Only the address is kept, so the source packet must outlive the list.
    blobs.push_back(&static_cast<const std::vector<std::uint8_t>&>(j.get_binary()));
    Binary empty;
    if (j.get_binary().has_subtype()) empty.set_subtype(j.get_binary().subtype());
    return json::binary(std::move(empty));
  }
  if (j.is_object()) {
    json out = json::object();
    for (auto it = j.begin(); it != j.end(); ++it) out[it.key()] = strip(it.value(), blobs);
    return out;
  }
  if (j.is_array()) {
    json out = json::array();
    for (const auto& v : j) out.push_back(strip(v, blobs));
    return out;
  }
  return j;
}

void refill(json& j, std::vector<std::vector<std::uint8_t>>& blobs, std::size_t& next) {
  if (j.is_binary()) {
    // next runs on through the whole recursion, so the nth binary node met gets the nth blob.
    if (next >= blobs.size()) throw IpcError("queue packet has more binary nodes than its frame");
    static_cast<std::vector<std::uint8_t>&>(j.get_binary()) = std::move(blobs[next++]);
    return;
  }
  if (j.is_structured())
    for (auto& v : j) refill(v, blobs, next);
}

// Host byte order is enough, since both ends run on the same machine.
void put32(std::string& s, std::uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

}  // namespace

std::shared_ptr<Queue> Queue::create() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw_errno("socketpair");
  std::shared_ptr<Queue> q(new Queue());
  q->sock_ = Fd(sv[0]);
  // The other end is kept open until it has been passed to a worker.
  q->peer_ = Fd(sv[1]);
  q->counter_ = SharedPage<Counter>::create();
  q->stage_.resize(kStage);
  return q;
}

std::shared_ptr<Queue> Queue::attach(Fd socket, Fd counter) {
  std::shared_ptr<Queue> q(new Queue());
  q->sock_ = std::move(socket);
  q->counter_ = SharedPage<Counter>::attach(std::move(counter));
  q->stage_.resize(kStage);
  return q;
}

Queue::~Queue() {
  try {
    close();
  } catch (...) {
  }
}

// Includes packets still in the backlog or in the socket.
std::int64_t Queue::qsize() const { return std::max<std::int64_t>(0, counter_->count.load()); }

bool Queue::closed() const {
  std::lock_guard lk(write_mutex_);
  // Tells of the writing side only; a corrupt stream closes reading without changing this.
  return write_closed_;
}

void Queue::put(json packet) {
  std::unique_lock lk(write_mutex_);
  if (write_closed_) throw Closed("queue is closed");
  Pending p;
  p.packet = std::move(packet);
  std::vector<std::uint8_t> cbor;
  // A packet without binaries is encoded directly, which saves rebuilding its whole tree.
  if (has_binary(p.packet)) {
    cbor = json::to_cbor(strip(p.packet, p.blobs));
  } else {
    cbor = json::to_cbor(p.packet);
  }
  if (cbor.size() > kMaxBytes || p.blobs.size() > kMaxBlobs) throw IpcError("queue packet is too large");
  put32(p.head, kMagic);
  put32(p.head, static_cast<std::uint32_t>(cbor.size()));
  put32(p.head, static_cast<std::uint32_t>(p.blobs.size()));
  // With 30 bytes of CBOR and one binary of 5 bytes this starts at 12 + 30 + 8 = 50, the length of
  // the head, and the loop brings it to 55.
  p.total = kHeader + cbor.size() + 8 * p.blobs.size();
  for (auto* b : p.blobs) {
    if (b->size() > kMaxBytes) throw IpcError("queue packet is too large");
    std::uint64_t n = b->size();
    p.head.append(reinterpret_cast<const char*>(&n), 8);
    p.total += b->size();
  }
  p.head.append(reinterpret_cast<const char*>(cbor.data()), cbor.size());

  // Counted before sending, so the reader cannot subtract a packet that was not added yet.
  counter_->count.fetch_add(1);
  if (broken_) return;  // the reader has gone: nobody can take it any more
  // Sent directly only if nothing waits; otherwise this packet would overtake older ones or land
  // in the middle of a half-sent one.
  if (backlog_.empty()) {
    try {
      if (send_some(p)) return;
    } catch (const Closed&) {
      broken_ = true;
      return;
    }
  }
  // A partly sent packet keeps its offset and goes on from there. The blob addresses survive the
  // move, because the JSON library holds binary values on the heap.
  backlog_.push_back(std::move(p));
  if (!feeder_thread_.joinable()) {
    feeder_thread_ = std::thread([this] { feeder(); });
    // Named so that it can be told from the process's own threads (top -H, scripts/soak): it
    // comes with the first backlog, when the reader stops taking for a while, and stays.
    ::pthread_setname_np(feeder_thread_.native_handle(), "ipc-feeder");
  }
  write_cv_.notify_all();
}

bool Queue::send_some(Pending& p) {
  // Called with write_mutex_ held. True means that the whole packet is out; false means that the
  // socket is full and offset marks where to resume.
  while (p.offset < p.total) {
    iovec iov[kMaxBlobs + 1];
    int n = 0;
    std::size_t skip = p.offset;
    auto add = [&](const void* base, std::size_t len) {
      // With a head of 50 bytes, a blob of 5 and an offset of 52, the head is passed over, skip
      // falls to 2 and the blob's last 3 bytes are sent. Empty blobs get no entry.
      if (skip >= len) {
        skip -= len;
        return;
      }
      iov[n].iov_base = const_cast<char*>(static_cast<const char*>(base) + skip);
      iov[n].iov_len = len - skip;
      skip = 0;
      ++n;
    };
    add(p.head.data(), p.head.size());
    for (auto* b : p.blobs) add(b->data(), b->size());
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(n);
    // Must not block, as the caller holds the mutex. MSG_NOSIGNAL turns a vanished reader into
    // EPIPE instead of a SIGPIPE that could end the process.
    ssize_t w = ::sendmsg(sock_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (errno == EPIPE || errno == ECONNRESET) throw Closed("the queue's reader has gone");
      throw_errno("queue send");
    }
    p.offset += static_cast<std::size_t>(w);
  }
  return true;
}

void Queue::feeder() {
  std::unique_lock lk(write_mutex_);
  std::optional<std::chrono::steady_clock::time_point> give_up;
  for (;;) {
    write_cv_.wait(lk, [&] { return feeder_stop_ || !backlog_.empty(); });
    if (feeder_stop_) {
      // A stop ends the thread at once if nothing is left or the queue is detached; otherwise the
      // deadline is set on the first pass and kept.
      if (backlog_.empty() || detached_) break;
      if (!give_up) give_up = std::chrono::steady_clock::now() + kFlushAtClose;
      if (std::chrono::steady_clock::now() >= *give_up) break;
    }
    try {
      while (!backlog_.empty() && send_some(backlog_.front())) backlog_.pop_front();
    } catch (const Closed&) {
      broken_ = true;
      // With the backlog empty, the next pass either sleeps until there is work or leaves the loop
      // on a stop.
      backlog_.clear();
      continue;
    } catch (...) {
      // An unexpected socket error: the backlog cannot be delivered.
      broken_ = true;
      backlog_.clear();
      continue;
    }
    if (backlog_.empty()) continue;
    const int fd = sock_.get();
    // Unlocked while waiting, so that put and close can go on. The wait is limited to 50 ms, which
    // lets a stop or the deadline be noticed even if the socket stays full.
    lk.unlock();
    pollfd pfd{fd, POLLOUT, 0};
    ::poll(&pfd, 1, 50);
    lk.lock();
  }
  backlog_.clear();
}

void Queue::stop_feeder(bool flush) {
  {
    std::lock_guard lk(write_mutex_);
    feeder_stop_ = true;
    if (!flush) backlog_.clear();
  }
  write_cv_.notify_all();
  // Joined without the mutex, which the feeder needs in order to finish.
  if (feeder_thread_.joinable()) feeder_thread_.join();
}

void Queue::close() {
  {
    std::lock_guard lk(write_mutex_);
    // A second close does nothing; the flag also makes every later put throw.
    if (write_closed_) return;
    write_closed_ = true;
  }
  // The feeder must have ended before the socket is closed, since it polls the descriptor without
  // holding the lock.
  stop_feeder(!detached_);
  // Waits for a running take, so the descriptor is not closed while that take polls or reads it.
  std::lock_guard rl(read_mutex_);
  std::lock_guard wl(write_mutex_);
  read_closed_ = true;
  sock_.reset();
  peer_.reset();
}

// Moves bytes into dst[got_, n) from the stage, then from the socket. True once complete;
// false when the socket has nothing more right now (eof_ set when the writer has gone).
namespace {
struct Gather {
  static bool run(int sock, std::vector<char>& stage, std::size_t& begin, std::size_t& end,
                  char* dst, std::size_t n, std::size_t& got, bool& eof) {
    // got lives outside the call, so a part cut short by an empty socket resumes where it stopped.
    // A part of length 0 is complete at once.
    while (got < n) {
      // One receive may bring the start of later parts or packets; the surplus stays between begin
      // and end and is used first.
      if (begin < end) {
        std::size_t a = std::min(end - begin, n - got);
        std::memcpy(dst + got, stage.data() + begin, a);
        begin += a;
        got += a;
        continue;
      }
      begin = end = 0;
      // A part of 150000 bytes goes straight to its destination while at least 65536 bytes are
      // missing; the remainder comes through the stage.
      const std::size_t need = n - got;
      ssize_t r;
      if (need >= stage.size())
        r = ::recv(sock, dst + got, need, MSG_DONTWAIT);  // large parts skip the stage
      else
        r = ::recv(sock, stage.data(), stage.size(), MSG_DONTWAIT);
      if (r == 0) {
        eof = true;
        return false;
      }
      if (r < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
        if (errno == ECONNRESET) {
          eof = true;
          return false;
        }
        throw_errno("queue receive");
      }
      if (need >= stage.size())
        got += static_cast<std::size_t>(r);
      else
        end = static_cast<std::size_t>(r);
    }
    return true;
  }
};
}  // namespace

bool Queue::try_parse(json& out) {
  for (;;) {
    // States 0, 1 and 2 read the header, the sizes and the CBOR; state 3 + i reads binary i. Every
    // return of false leaves the state and got_ as they are for the next call.
    switch (read_state_) {
      case 0: {  // fixed header
        if (!Gather::run(sock_.get(), stage_, stage_begin_, stage_end_, header_, kHeader, got_, eof_))
          return false;
        std::uint32_t magic;
        std::memcpy(&magic, header_, 4);
        std::memcpy(&cbor_len_, header_ + 4, 4);
        std::memcpy(&nblobs_, header_ + 8, 4);
        // Checked before any buffer is sized from these numbers.
        if (magic != kMagic || nblobs_ > kMaxBlobs || cbor_len_ > kMaxBytes) {
          // Once the framing is lost, no later packet boundary can be found, so reading ends for
          // good.
          read_closed_ = true;
          throw Closed("queue stream is corrupt");
        }
        blob_sizes_.assign(nblobs_, 0);
        got_ = 0;
        read_state_ = 1;
        break;
      }
      case 1:  // binary sizes
        if (!Gather::run(sock_.get(), stage_, stage_begin_, stage_end_,
                         reinterpret_cast<char*>(blob_sizes_.data()), 8 * nblobs_, got_, eof_))
          return false;
        for (auto s : blob_sizes_)
          if (s > kMaxBytes) {
            read_closed_ = true;
            throw Closed("queue stream is corrupt");
          }
        cbor_.assign(cbor_len_, '\0');
        got_ = 0;
        read_state_ = 2;
        break;
      case 2:  // the packet's CBOR
        if (!Gather::run(sock_.get(), stage_, stage_begin_, stage_end_, cbor_.data(), cbor_len_, got_, eof_))
          return false;
        blobs_.assign(nblobs_, {});
        got_ = 0;
        read_state_ = 3;
        break;
      default: {  // binary nodes, one after another
        std::size_t i = static_cast<std::size_t>(read_state_ - 3);
        // With two binaries, states 3 and 4 fill them and state 5 falls through to the decoding
        // below.
        if (i < nblobs_) {
          // On a resumed call the size is already right, so the bytes received so far stay in
          // place.
          blobs_[i].resize(blob_sizes_[i]);
          if (!Gather::run(sock_.get(), stage_, stage_begin_, stage_end_,
                           reinterpret_cast<char*>(blobs_[i].data()), blob_sizes_[i], got_, eof_))
            return false;
          got_ = 0;
          ++read_state_;
          break;
        }
        // Reset before decoding: the stream stands at a packet boundary, so a packet that fails to
        // decode does not spoil the next.
        read_state_ = 0;
        got_ = 0;
        json j;
        try {
          j = json::from_cbor(cbor_);
          std::size_t next = 0;
          refill(j, blobs_, next);
          // The counterpart of the check in refill: every blob received must have found its node.
          if (next != blobs_.size()) throw IpcError("queue packet lost binary nodes");
        } catch (const std::exception& e) {
          cbor_.clear();
          blobs_.clear();
          throw IpcError(std::string("queue packet cannot be decoded: ") + e.what());
        }
        cbor_.clear();
        blobs_.clear();
        out = std::move(j);
        return true;
      }
    }
  }
}

json Queue::take(std::optional<std::chrono::nanoseconds> timeout) {
  // Held for the whole wait, so a second taker waits for the first and packets are never split
  // between them.
  std::unique_lock lk(read_mutex_);
  if (read_closed_) throw Closed("queue is closed");
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    json out;
    // Tried before the clock is looked at, so a zero timeout still returns a packet that is
    // already there.
    if (try_parse(out)) {
      counter_->count.fetch_sub(1);
      return out;
    }
    if (eof_) {
      // A caller that only looks, with a zero timeout, gets Empty even after the writer has gone;
      // others get Closed.
      if (timeout && *timeout == std::chrono::nanoseconds::zero()) throw Empty();
      throw Closed("the queue's writer has gone");
    }
    int slice = 100;
    if (timeout) {
      auto left = *timeout - (std::chrono::steady_clock::now() - start);
      if (left <= std::chrono::nanoseconds::zero()) throw Empty();
      // Adding 1 rounds up: 0.4 ms left gives a wait of 1 ms instead of a busy loop at 0, while
      // 250 ms is cut to 100.
      slice = static_cast<int>(std::min<std::int64_t>(
          100, std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
    }
    pollfd pfd{sock_.get(), POLLIN, 0};
    ::poll(&pfd, 1, slice);
  }
}

json pack_image(const cv::Mat& image) {
  std::vector<std::uint8_t> bytes(image.total() * image.elemSize());
  if (image.isContinuous()) {
    // An empty image may have a null data pointer, which memcpy must not be given.
    if (!bytes.empty()) std::memcpy(bytes.data(), image.data, bytes.size());
  } else {
    const std::size_t row = image.cols * image.elemSize();
    for (int r = 0; r < image.rows; ++r) std::memcpy(bytes.data() + r * row, image.ptr(r), row);
  }
  json j = json::object();
  j["rows"] = image.rows;
  j["cols"] = image.cols;
  j["type"] = image.type();
  j["data"] = json::binary(std::move(bytes));
  return j;
}

bool is_packed_image(const json& node) {
  // Exactly these four keys; an object with one more is treated as ordinary data.
  return node.is_object() && node.size() == 4 && node.contains("rows") && node.contains("cols") &&
         node.contains("type") && node.contains("data") && node.at("data").is_binary();
}

cv::Mat unpack_image(const json& node, bool copy) {
  if (!is_packed_image(node)) throw IpcError("not a packed image");
  const int rows = node.at("rows").get<int>();
  const int cols = node.at("cols").get<int>();
  const int type = node.at("type").get<int>();
  const auto& data = node.at("data").get_binary();
  // Negative sizes are ruled out before the cast, which would turn them into huge values. A 2 by 3
  // image with three bytes per pixel must bring 18 bytes.
  if (rows < 0 || cols < 0 || static_cast<std::size_t>(rows) * cols * CV_ELEM_SIZE(type) != data.size())
    throw IpcError("packed image has a wrong size");
  cv::Mat view(rows, cols, type, const_cast<std::uint8_t*>(data.data()));
  // Without a copy the Mat points into the node, which must then outlive it, and writes to the Mat
  // change the node's bytes.
  return copy ? view.clone() : view;
}

}  // namespace platform::ipc
