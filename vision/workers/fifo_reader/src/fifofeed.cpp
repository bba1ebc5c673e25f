#include "vision/fifofeed.hpp"

#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <stdexcept>
#include <system_error>

namespace vision {

namespace {

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string strip_ascii(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && ascii_space(s[b])) ++b;
  while (e > b && ascii_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string now_text() { return datetime_text(std::chrono::system_clock::now()); }

}  // namespace

// ---- FifoFeed -------------------------------------------------------------------------

FifoFeed::FifoFeed(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, json kwargs_)
    : WorkerFrontEnd("FifoFeed", "PipeInputProcess", std::move(logger), std::move(conf), Form{true, "qOut.qsize: {}"}),
      kwargs(std::move(kwargs_)) {
  log_init();
}

// The reader thread fills pipes_data: it ends before the table goes.
FifoFeed::~FifoFeed() { stop_reader(); }

FifoFeed& FifoFeed::start() {
  start_worker();
  return *this;
}

void FifoFeed::on_packet(const json& packet) {
  if (!packet.is_array()) throw ValueError("cannot unpack non-sequence packet " + repr(packet));
  if (packet.size() < 3)
    throw ValueError(fmt::format("not enough values to unpack (expected 3, got {})", packet.size()));
  if (packet.size() > 3) throw ValueError("too many values to unpack (expected 3)");
  Entry e{packet[1].get<std::string>(), packet[2].get<std::string>()};
  const std::string name = packet[0].get<std::string>();
  std::lock_guard lk(table_mutex_);
  pipes_data[name] = std::move(e);
}

double FifoFeed::reader_pause_seconds() {
  auto v = conf->get("max_seconds_since_input_pipe_read");
  if (!v) throw std::out_of_range("missing configuration key 'max_seconds_since_input_pipe_read'");
  return seconds_of(*v) / 2;
}

FifoFeed::ReadResult FifoFeed::read(const std::string& pipe_name) {
  try {
    std::lock_guard lk(table_mutex_);
    auto it = pipes_data.find(pipe_name);
    if (it == pipes_data.end()) return {true, std::nullopt};
    return {true, it->second};
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
    return {false, std::nullopt};
  }
}

// ---- PipeInputProcess -----------------------------------------------------------------

PipeInputProcess::PipeInputProcess(platform::ipc::Boot& boot) : WorkerProcess("PipeInputProcess", boot) {}

WorkerProcess::Tuning PipeInputProcess::tuning() {
  json pipe = need("pipe");
  Tuning t;
  t.affinity = pipe.at("affinity").get<std::vector<int>>();
  t.niceness = pipe.at("niceness").get<int>();
  t.oom_adj = value_or_null(conf->get("oom_adj"));
  t.oom_score_adj = value_or_null(conf->get("oom_score_adj"));
  return t;
}

void PipeInputProcess::_create_pipes() {
  print_line(fmt::format("{}[{}] _create_pipes", class_name(), ::getpid()));
  const json section = need("pipe");
  const json inputs = section.at("inputs");
  if (!inputs.is_object()) throw ValueError("\"pipe\" \"inputs\" must be a map of channels");
  // The worker has no logger: what the endpoints say about their FIFOs goes to the standard
  // output, line by line as print_line writes.
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cout, true);
  sink->set_pattern("%v");
  endpoint_log_ = std::make_shared<spdlog::logger>(class_name(), std::move(sink));
  for (auto it = inputs.begin(); it != inputs.end(); ++it) {
    // An entry without a path, refused, or that cannot be made or opened: that one channel is
    // not read, said once (here, or by the endpoint); the others are.
    std::string path;
    try {
      path = platform::Pipe::path_of(it.value(), "pipe.inputs." + it.key());
    } catch (const std::invalid_argument& e) {
      print_line(e.what());
      continue;
    }
    try {
      pipes.emplace_back(it.key(), std::make_unique<platform::Pipe>(path, endpoint_log_));
    } catch (const std::system_error&) {
      // the endpoint printed why
    }
  }
  // The output channels' paths are kept too: one deleted is made again, for a peer (an
  // outside calibration client) that opens it to wait for the vision's reply. An entry
  // without a path is the controller's to report.
  const json outputs = section.contains("outputs") ? section.at("outputs") : json::object();
  if (outputs.is_object())
    for (const auto& [name, entry] : outputs.items()) {
      try {
        output_paths_.emplace_back(platform::Pipe::path_of(entry, "pipe.outputs." + name), false);
      } catch (const std::invalid_argument&) {
      }
    }
}

void PipeInputProcess::_renew_pipes() {
  // At most once a second each: the endpoints print each change once.
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [name, pipe] : pipes) pipe->upkeep(now);
  if (now - last_output_look_ < platform::Pipe::kLookEvery) return;
  last_output_look_ = now;
  for (auto& [path, seen] : output_paths_) {
    // Made again once it was there and is gone; before, the controller has not made it yet.
    if (seen) {
      platform::Pipe::make_again_if_gone(path, endpoint_log_.get());
    } else {
      struct stat st {};
      seen = ::lstat(path.c_str(), &st) == 0;
    }
  }
}

void PipeInputProcess::_close_pipes() {
  print_line(fmt::format("{}[{}] _close_pipes", class_name(), ::getpid()));
  for (auto& [name, pipe] : pipes) pipe->close();
}

void PipeInputProcess::turn() {
  try {
    if (!queueIn->empty()) {
      try {
        take_command();
      } catch (const std::exception& e) {
        print_line(e.what());
      }
    }
    for (auto& [name, pipe] : pipes) {
      // A backlog (a junk burst, a writer far ahead) is emptied in this poll and only the
      // newest read that holds a message goes on, as when it all fits one read: at one read a
      // poll, 1 MiB held a command written after it for 13 s, and the main loop keeps only the
      // newest anyway. The reads after that one hold only white space (a last read that found
      // the FIFO empty among them), and only the older reads were passed over.
      platform::Pipe::Drained drained;
      try {
        drained = pipe->drain(kMaxReadsPerPoll * platform::Pipe::kReadSize);
      } catch (const std::system_error&) {
        continue;  // an operating-system error of a read (nothing there, or worse): tried again next poll
      }
      const auto reads = drained.reads();
      std::string text;  // the newest read that holds more than white space, stripped
      std::size_t taken = reads.size();
      while (taken > 0 && (text = strip_ascii(std::string(reads[taken - 1]))).empty()) --taken;
      if (taken == 0) continue;  // nothing but white space
      // Every read before the one taken is a full one.
      const std::size_t passed = (taken - 1) * platform::Pipe::kReadSize;
      if (passed > 0)
        print_line(fmt::format("{}: a backlog of {} bytes passed over, its newest message taken", pipe->name, passed));
      try {
        check_utf8(text);
        queueOut->put(json::array({name, text, now_text()}));
      } catch (const std::exception& e) {
        print_line(fmt::format("{}: {}", pipe->name, e.what()));
      }
    }
    // After the reads, so what a replaced FIFO still held has been taken.
    _renew_pipes();
  } catch (const std::exception& e) {
    print_line(e.what());
  }
}

double PipeInputProcess::pause_seconds() { return seconds_of(need("max_seconds_since_input_pipe_read")); }

}  // namespace vision
