#include "vision/fifofeed.hpp"

#include <unistd.h>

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
  const json inputs = need("pipe").at("inputs");
  if (!inputs.is_object()) throw ValueError("\"pipe\" \"inputs\" must be a map of channels");
  for (auto it = inputs.begin(); it != inputs.end(); ++it)
    pipes.emplace_back(it.key(), std::make_unique<platform::Pipe>(it.value()));
  last_renewal_ = std::chrono::steady_clock::now();
}

void PipeInputProcess::_renew_pipes() {
  using Renewal = platform::Pipe::Renewal;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_renewal_ < std::chrono::seconds(1)) return;
  last_renewal_ = now;
  for (const auto& [name, pipe] : pipes) {
    const auto [r, change] = pipe->renew();
    switch (r) {
      case Renewal::same:
        break;
      case Renewal::remade:
        print_line(fmt::format("{}: the FIFO was gone, made again and reopened", pipe->name));
        break;
      case Renewal::reopened:
        print_line(fmt::format("{}: the FIFO was replaced, reopened", pipe->name));
        break;
      case Renewal::not_a_fifo:
        if (change) print_line(fmt::format("{}: not a FIFO any more, left alone", pipe->name));
        break;
      case Renewal::failed:
        if (change) print_line(fmt::format("{}: the FIFO cannot be made or opened again", pipe->name));
        break;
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
      // A backlog (a junk burst, a writer far ahead) is emptied in this poll and only its
      // newest read goes on, as when it all fits one read: at one read a poll, 1 MiB held a
      // command written after it for 13 s, and the main loop keeps only the newest anyway.
      std::string bytes;
      std::size_t reads = 0, passed = 0;
      try {
        do {
          passed += bytes.size();
          bytes = pipe->read();
          ++reads;
        } while (bytes.size() == platform::Pipe::kReadSize && reads < kMaxReadsPerPoll);
      } catch (const std::system_error&) {
        // An operating-system error of a read (nothing there, or worse): tried again next poll.
      } catch (const std::exception& e) {
        print_line(fmt::format("{}: {}", pipe->name, e.what()));
      }
      if (passed > 0) print_line(fmt::format("{}: a backlog of {} bytes passed over, its newest read taken", pipe->name, passed));
      try {
        const std::string text = strip_ascii(bytes);
        check_utf8(text);
        if (!text.empty()) queueOut->put(json::array({name, text, now_text()}));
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
