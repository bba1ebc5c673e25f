#pragma once
// An unbounded first-in first-out queue of packets between two processes.
//
// A packet is an ordered_json value; images travel inside it as binary nodes (see
// pack_image). On the wire: a length-prefixed frame over one end of a socket pair,
// the binary nodes written straight from the packet's own memory (writev), so an
// image is copied once, into the packet, and not again by the queue.
//
// put never blocks: what the socket does not take at once waits in a local backlog that
// a feeder thread flushes. qsize is exact: a counter in a shared page, raised by put and
// lowered by a take. Takes never wait unless asked to, and a waiting take fails instead
// of hanging once the writer has gone.
//
// One Queue object is one process's side. The creating process holds both socket ends;
// after it hands the other end to a worker (peer_fd, close_peer) each process reads what
// the other writes. Puts and takes are thread-safe.

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ipc/error.hpp"
#include "platform/ipc/fd.hpp"
#include "platform/ipc/shared.hpp"

namespace platform::ipc {

using json = nlohmann::ordered_json;

class Queue {
 public:
  // A new queue; this process holds both ends until close_peer().
  static std::shared_ptr<Queue> create();
  // This process's side of a queue created elsewhere: the socket end and the counter page.
  static std::shared_ptr<Queue> attach(Fd socket, Fd counter);
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void put(json packet);
  // Takes the oldest packet. nullopt: wait as long as it takes; zero: do not wait.
  // Throws Empty when nothing complete arrived in time, Closed when the queue is closed
  // here or its writer has gone and nothing is left.
  json take(std::optional<std::chrono::nanoseconds> timeout = std::nullopt);
  json take_nowait() { return take(std::chrono::nanoseconds::zero()); }
  // Packets put and not yet taken, by either side.
  std::int64_t qsize() const;
  bool empty() const { return qsize() <= 0; }

  // Closes this process's side: later puts and takes throw Closed. Unsent backlog is
  // flushed for a short while unless the queue is detached.
  void close();
  // This process will not wait for unsent backlog at close or exit.
  void detach() { detached_ = true; }
  bool closed() const;

  // The end and the counter that a worker inherits; close_peer() drops this process's
  // copy of that end once the worker has it.
  int peer_fd() const { return peer_.get(); }
  int counter_fd() const { return counter_.fd(); }
  void close_peer() { peer_.reset(); }

 private:
  struct Counter {
    Shared<std::int64_t> count{0};
  };
  struct Pending {
    std::string head;                                  // frame header and the packet's CBOR
    json packet;                                       // owns the binary nodes
    std::vector<const std::vector<std::uint8_t>*> blobs;
    std::size_t offset = 0;                            // bytes of this frame already sent
    std::size_t total = 0;
  };
  Queue() = default;
  bool send_some(Pending& p);  // true when the whole frame is out; throws on a dead peer
  void feeder();
  bool try_parse(json& out);   // completes one packet from the input stage, if it can
  bool fill(bool& eof);        // reads what the socket has; false on would-block
  void stop_feeder(bool flush);

  Fd sock_, peer_;
  SharedPage<Counter> counter_;
  std::atomic<bool> detached_{false};

  mutable std::mutex write_mutex_;
  std::condition_variable write_cv_;
  std::deque<Pending> backlog_;
  std::thread feeder_thread_;
  bool feeder_stop_ = false;
  bool broken_ = false;  // the reader has gone: backlog is dropped
  bool write_closed_ = false;

  mutable std::mutex read_mutex_;
  std::vector<char> stage_;
  std::size_t stage_begin_ = 0, stage_end_ = 0;
  // Packet being read.
  int read_state_ = 0;
  char header_[12] = {};
  std::uint32_t cbor_len_ = 0, nblobs_ = 0;
  std::vector<std::uint64_t> blob_sizes_;
  std::string cbor_;
  std::vector<std::vector<std::uint8_t>> blobs_;
  std::size_t got_ = 0;
  bool read_closed_ = false;
  bool eof_ = false;
};

// An image as a packet node: {"rows", "cols", "type", "data": binary}; one copy of the
// pixels, however the image is laid out.
json pack_image(const cv::Mat& image);
bool is_packed_image(const json& node);
// The image of such a node: a copy, or (copy = false) a header over the node's bytes
// that is valid as long as the node lives.
cv::Mat unpack_image(const json& node, bool copy = true);

}  // namespace platform::ipc
