#pragma once
// How a worker gets what it needs across exec: one launch document (JSON) in a memfd whose
// descriptor is named on the command line: "<program> KIND --boot FD". The document holds
// the kind, the configuration copy as it stood at start, the worker's own arguments and
// the numbers of the other inherited descriptors (queues, shared pages, shared texts).

#include <map>
#include <memory>
#include <string>

#include "platform/ipc/fd.hpp"
#include "platform/ipc/process.hpp"
#include "platform/ipc/queue.hpp"
#include "platform/ipc/shared.hpp"

namespace platform::ipc {

// Host side.
class Launch {
 public:
  explicit Launch(std::string kind) : kind_(std::move(kind)) {}
  json& conf() { return conf_; }
  json& args() { return args_; }
  void pass_queue(const std::string& name, Queue& queue);
  void pass_fd(const std::string& name, int fd);
  void pass_text(const std::string& name, const SharedText& text);
  // Starts the worker program and drops this process's copy of every queue end it passed.
  Process spawn(const std::string& program);

 private:
  std::string kind_;
  json conf_ = json::object();
  json args_ = json::object();
  json fds_ = json::object();
  std::vector<int> inherit_;
  std::vector<Queue*> queues_;
};

// Worker side: the document read back, and its descriptors taken over one by one.
class Boot {
 public:
  // Reads the document behind `fd` (which it then closes).
  static Boot read(int fd);
  const std::string& kind() const { return kind_; }
  const json& conf() const { return conf_; }
  const json& args() const { return args_; }
  std::shared_ptr<Queue> queue(const std::string& name);
  Fd fd(const std::string& name);
  std::unique_ptr<SharedText> text(const std::string& name);

 private:
  std::string kind_;
  json conf_, args_, fds_;
};

// The worker program's path: $VISION_WORKER_PROGRAM, else `fallback`.
std::string worker_program(const std::string& fallback);

}  // namespace platform::ipc
