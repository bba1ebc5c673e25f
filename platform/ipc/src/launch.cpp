/*
 * Hands a worker its configuration and descriptors across exec. The pass calls record each
 * descriptor number twice, in the JSON document and in the inherit list, and must precede spawn.
 * Spawn writes the document to a memfd and names its number on the command line; Boot reads it
 * back and wraps the numbers, which stay the same across exec, in owners.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/ipc/launch.hpp"

namespace platform::ipc {

void Launch::pass_queue(const std::string& name, Queue& queue) {
  if (queue.peer_fd() < 0) throw IpcError("queue " + name + " was handed to a worker already");
  fds_[name] = {{"socket", queue.peer_fd()}, {"counter", queue.counter_fd()}};
  inherit_.push_back(queue.peer_fd());
  inherit_.push_back(queue.counter_fd());
  // Kept as a plain pointer, so the queue must stay alive and in place until spawn has run.
  queues_.push_back(&queue);
}

void Launch::pass_fd(const std::string& name, int fd) {
  fds_[name] = fd;
  inherit_.push_back(fd);
}

void Launch::pass_text(const std::string& name, const SharedText& text) {
  fds_[name] = {{"control", text.control_fd()}, {"data", text.data_fd()}};
  inherit_.push_back(text.control_fd());
  inherit_.push_back(text.data_fd());
}

Process Launch::spawn(const std::string& program) {
  json doc = {{"kind", kind_}, {"conf", conf_}, {"args", args_}, {"fds", fds_}};
  const std::string text = doc.dump();
  Fd boot(::memfd_create("cart-boot", MFD_CLOEXEC));
  if (!boot) throw_errno("memfd_create");
  std::size_t off = 0;
  // A write may take only part of the text, so the rest is sent from the new offset.
  while (off < text.size()) {
    ssize_t w = ::write(boot.get(), text.data() + off, text.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_errno("write launch document");
    }
    off += static_cast<std::size_t>(w);
  }
  Process::SpawnRequest request;
  request.program = program;
  request.args = {kind_, "--boot", std::to_string(boot.get())};
  request.inherit = inherit_;
  request.inherit.push_back(boot.get());
  // Throws if the program cannot be run, in which case the queues keep their peer ends.
  Process p = Process::spawn(request);
  // The worker holds its ends now; ours would keep a dead worker's queue looking alive.
  for (Queue* q : queues_) q->close_peer();
  return p;
}

Boot Boot::read(int fd) {
  Fd own(fd);
  std::string text;
  char buf[65536];
  off_t pos = 0;
  for (;;) {
    // The offset is shared with the writer, which left it at the end; pread starts at 0
    // regardless.
    ssize_t r = ::pread(fd, buf, sizeof buf, pos);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno("read launch document");
    }
    if (r == 0) break;
    text.append(buf, static_cast<std::size_t>(r));
    pos += r;
  }
  json doc = json::parse(text);
  Boot b;
  b.kind_ = doc.at("kind").get<std::string>();
  b.conf_ = std::move(doc.at("conf"));
  b.args_ = std::move(doc.at("args"));
  b.fds_ = std::move(doc.at("fds"));
  return b;
}

std::shared_ptr<Queue> Boot::queue(const std::string& name) {
  // Each call makes new owners for the same numbers, so a name may be taken only once.
  const json& e = fds_.at(name);
  return Queue::attach(Fd(e.at("socket").get<int>()), Fd(e.at("counter").get<int>()));
}

Fd Boot::fd(const std::string& name) { return Fd(fds_.at(name).get<int>()); }

std::unique_ptr<SharedText> Boot::text(const std::string& name) {
  const json& e = fds_.at(name);
  return std::make_unique<SharedText>(Fd(e.at("control").get<int>()), Fd(e.at("data").get<int>()));
}

std::string worker_program(const std::string& fallback) {
  // A variable that is set but empty counts as unset.
  if (const char* p = std::getenv("VISION_WORKER_PROGRAM"); p && *p) return p;
  return fallback;
}

}  // namespace platform::ipc
