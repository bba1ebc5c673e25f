// Stand-in worker for the platform/ipc tests and benchmark: "<prog> KIND --boot FD".
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <iostream>
#include <thread>

#include "platform/ipc/frame_block.hpp"
#include "platform/ipc/launch.hpp"

using namespace platform::ipc;

namespace {
struct LockPage {
  SharedMutex mutex;
  Shared<std::int32_t> value{0};
};
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || std::strcmp(argv[2], "--boot") != 0) return 2;
  Boot boot = Boot::read(std::atoi(argv[3]));
  const std::string kind = argv[1];
  if (kind == "echo") {  // every packet back, until the text "quit"
    auto in = boot.queue("in");
    auto out = boot.queue("out");
    for (;;) {
      json p = in->take();
      if (p == "quit") break;
      out->put(std::move(p));
    }
    return 0;
  }
  if (kind == "burst") {  // puts `count` packets, then waits for "quit"
    auto in = boot.queue("in");
    auto out = boot.queue("out");
    int n = boot.args().at("count").get<int>();
    for (int i = 0; i < n; ++i) out->put(json{{"i", i}, {"pad", std::string(boot.args().value("pad", 0), 'x')}});
    while (in->take() != "quit") {
    }
    return 0;
  }
  if (kind == "exit") return boot.args().at("code").get<int>();
  if (kind == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (kind == "lockdie") {  // takes the lock, says so, and waits to be killed
    auto page = SharedPage<LockPage>::attach(boot.fd("page"));
    auto out = boot.queue("out");
    page->mutex.lock();
    page->value = 7;
    out->put("locked");
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (kind == "text") {  // sets the shared text to the argument
    auto text = boot.text("text");
    auto out = boot.queue("out");
    text->set(boot.args().at("value").get<std::string>());
    out->put("done");
    return 0;
  }
  if (kind == "block") {  // reads the frame block and sends its bytes' sum
    auto out = boot.queue("out");
    auto block = FrameBlock::attach(boot.args().at("name"), boot.args().at("size"));
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < block.size(); ++i) sum += block.data()[i];
    out->put(sum);
    return 0;
  }
  if (kind == "block_maker") {  // makes a frame block, sends its name and waits to be killed
    auto out = boot.queue("out");
    auto block = FrameBlock::create(boot.args().at("size"), "test");
    out->put(block.name());
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (kind == "fds") {  // lists the descriptors it holds
    auto out = boot.queue("out");
    json list = json::array();
    for (auto& e : std::filesystem::directory_iterator("/proc/self/fd")) list.push_back(std::stoi(e.path().filename()));
    out->put(list);
    return 0;
  }
  if (kind == "sigmask") {  // reports the signals it starts with blocked, from /proc
    auto out = boot.queue("out");
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("SigBlk:", 0) == 0) out->put(line.substr(line.find_first_not_of(" \t", 7)));
    return 0;
  }
  if (kind == "spawner") {  // starts a sleeping grandchild, reports its pid, waits
    auto out = boot.queue("out");
    Launch l("sleep");
    Process child = l.spawn(boot.args().at("program").get<std::string>());
    out->put(child.pid());
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  std::cerr << "unknown kind " << kind << "\n";
  return 2;
}
