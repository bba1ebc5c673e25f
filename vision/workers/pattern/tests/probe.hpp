#pragma once
// A probe worker and its front end for the pattern's tests. The probe sends the packets
// named in its arguments, echoes every command it gets, and can fail its set-up.
#include "vision/worker.hpp"

namespace vision::test {

class ProbeProcess : public WorkerProcess {
 public:
  explicit ProbeProcess(platform::ipc::Boot& boot);
  json args;

 protected:
  Tuning tuning() override;
  void setup() override;
  void turn() override;
  double pause_seconds() override;
  void on_command(const json& packet) override;

 private:
  int turns_ = 0;
};

class Probe : public WorkerFrontEnd {
 public:
  Probe(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, json args, bool reader = true,
        std::string qsize_line = "qOut.qsize: {}");
  ~Probe() override { stop_reader(); }
  Probe& start() {
    start_worker();
    return *this;
  }
  std::vector<json> received() {
    std::lock_guard lk(mutex_);
    return received_;
  }
  double reader_pause = 0.05;
  bool hold = false;  // the reader thread leaves the output queue alone

 protected:
  void prepare_launch(platform::ipc::Launch& launch) override {
    launch.args() = args_;
    if (args_.value("make_block", false)) launch.args()["block"] = block_name = reserve_block_name("probe");
  }

 public:
  std::string block_name;

 protected:
  void reader_turn() override {
    if (!hold) WorkerFrontEnd::reader_turn();
  }
  void on_packet(const json& p) override {
    if (on_packet_hook) on_packet_hook(p);
    if (p == json::array({"echo", "bad"})) throw std::runtime_error("bad packet");
    std::lock_guard lk(mutex_);
    received_.push_back(p);
  }
  double reader_pause_seconds() override { return reader_pause; }

 private:
  json args_;
  std::mutex mutex_;
  std::vector<json> received_;

 public:
  // Called by the reader thread with every packet, before it is kept.
  std::function<void(const json&)> on_packet_hook;
  // Destroyed first of all the probe's own members: its deleter tells a test when the
  // derived part starts to go.
  std::shared_ptr<void> witness;
};

}  // namespace vision::test
