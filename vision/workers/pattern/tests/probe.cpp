/*
 * Runs a small worker under the pattern whose launch arguments switch on failures, a frame block
 * or a burst of packets. Its output queue carries the configuration first, then any burst, then an
 * echo of each command except exit.
 */
#include "probe.hpp"

#include "platform/ipc/frame_block.hpp"

namespace vision::test {

ProbeProcess::ProbeProcess(platform::ipc::Boot& boot) : WorkerProcess("ProbeProcess", boot), args(boot.args()) {}

WorkerProcess::Tuning ProbeProcess::tuning() {
  auto section = conf->get("probe");
  Tuning t;
  t.affinity = section->at("affinity").get<std::vector<int>>();
  t.niceness = section->at("niceness").get<int>();
  return t;
}

void ProbeProcess::setup() {
  // Leaves run() before the first turn, so the worker program ends with status 1.
  if (args.value("fail_setup", false)) throw std::runtime_error("probe set-up failed");
  if (args.contains("block")) {
    // The worker's own block, left for the front end to remove when the worker is killed.
    static platform::ipc::FrameBlock block = platform::ipc::FrameBlock::create_named(args.at("block"), 64);
    // 8 x 8 one-byte pixels fill the 64 bytes exactly.
    block.copy_in(cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)));
  }
  // What the worker saw of the configuration at its start.
  queueOut->put(json::array({"conf", *conf->get("probe")}));
  for (int i = 0; i < args.value("burst", 0); ++i) queueOut->put(json::array({"burst", i}));
}

void ProbeProcess::turn() {
  ++turns_;
  look_at_input();
  // Thrown after the input look, so an exit command still ends a worker whose every turn fails.
  if (args.value("fail_turn", false)) throw std::runtime_error("turn error " + std::to_string(turns_));
}

// An error here is outside the turn's catch and ends the worker.
double ProbeProcess::pause_seconds() { return seconds_of(need("probe_period")); }

void ProbeProcess::on_command(const json& packet) { queueOut->put(json::array({"echo", packet})); }

Probe::Probe(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, json args, bool reader,
             std::string qsize_line)
    : WorkerFrontEnd("Probe", "ProbeProcess", std::move(logger), std::move(conf), Form{reader, std::move(qsize_line)}),
      args_(std::move(args)) {
  log_init();
}

}  // namespace vision::test
