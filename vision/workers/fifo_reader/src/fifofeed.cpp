#include "vision/fifofeed.hpp"

#include <spdlog/sinks/base_sink.h>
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

// Puts each line on the worker's output queue for the front end, which logs it: the worker
// has no log of its own.
class RelaySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RelaySink(std::shared_ptr<platform::ipc::Queue> queue) : queue_(std::move(queue)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    queue_->put(json{{"level", static_cast<int>(msg.level)}, {"line", std::string(msg.payload.data(), msg.payload.size())}});
  }
  void flush_() override {}

 private:
  std::shared_ptr<platform::ipc::Queue> queue_;
};

const std::string* previous_path(const InputPaths& previous, const std::string& name) {
  for (const auto& [channel, path] : previous)
    if (channel == name) return &path;
  return nullptr;
}

}  // namespace

InputPaths input_paths(const json& pipe, const InputPaths& previous, const std::function<void(const std::string&)>& tell) {
  const json& inputs = pipe.at("inputs");
  if (!inputs.is_object()) {
    const std::string why = "\"pipe\" \"inputs\" must be a map of channels";
    if (previous.empty()) throw ValueError(why);
    tell(why + "; the channels read before are read on");
    return previous;
  }
  InputPaths out;
  for (auto it = inputs.begin(); it != inputs.end(); ++it) {
    try {
      out.emplace_back(it.key(), platform::Pipe::path_of(it.value(), "pipe.inputs." + it.key()));
    } catch (const std::invalid_argument& e) {
      if (const std::string* path = previous_path(previous, it.key())) {
        tell(fmt::format("{}; the channel is read on at its previous path {}", e.what(), *path));
        out.emplace_back(it.key(), *path);
      } else {
        tell(e.what());
      }
    }
  }
  return out;
}

// ---- FifoFeed -------------------------------------------------------------------------

FifoFeed::FifoFeed(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, json kwargs_,
                   InputPaths previous)
    : WorkerFrontEnd("FifoFeed", "PipeInputProcess", std::move(logger), std::move(conf), Form{true, "qOut.qsize: {}"}),
      kwargs(std::move(kwargs_)),
      previous_(std::move(previous)),
      paths_(previous_) {
  log_init();
}

// The reader thread fills pipes_data: it ends before the table goes.
FifoFeed::~FifoFeed() { stop_reader(); }

FifoFeed& FifoFeed::start() {
  start_worker();
  return *this;
}

void FifoFeed::prepare_launch(platform::ipc::Launch& launch) {
  json previous = json::array();
  for (const auto& [name, path] : previous_) previous.push_back(json::array({name, path}));
  launch.args()["previous_paths"] = std::move(previous);
  // The worker finds the same paths in the same copy of the configuration; a section it
  // cannot read at all ends the worker at its start, and the paths read before are kept.
  try {
    const json& document = launch.conf();
    auto found = input_paths(document.at("pipe"), previous_, [](const std::string&) {});
    std::lock_guard lk(paths_mutex_);
    paths_ = std::move(found);
  } catch (const std::exception&) {
  }
}

InputPaths FifoFeed::paths() const {
  std::lock_guard lk(paths_mutex_);
  return paths_;
}

bool FifoFeed::log_line(const json& packet) {
  if (!packet.is_object() || !packet.contains("line") || !packet.contains("level")) return false;
  const json& level = packet.at("level");
  const int n = level.is_number_integer() ? level.get<int>() : static_cast<int>(spdlog::level::err);
  const auto lvl = n >= spdlog::level::trace && n < spdlog::level::off ? static_cast<spdlog::level::level_enum>(n)
                                                                          : spdlog::level::err;
  const json& line = packet.at("line");
  logger->log(lvl, "{}", line.is_string() ? line.get<std::string>() : repr(line));
  return true;
}

void FifoFeed::reader_turn() {
  // At most a handful of lines before the turn's one message.
  for (int lines = 0; lines < 16 && !qOut->empty(); ++lines) {
    const json packet = qOut->take(std::chrono::seconds(1));
    if (log_line(packet)) continue;
    on_packet(packet);
    return;
  }
}

void FifoFeed::on_packet(const json& packet) {
  if (log_line(packet)) return;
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

PipeInputProcess::PipeInputProcess(platform::ipc::Boot& boot) : WorkerProcess("PipeInputProcess", boot) {
  if (boot.args().contains("previous_paths"))
    for (const auto& pair : boot.args().at("previous_paths"))
      previous_.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
  channel_log_ = make_channel_log();
}

std::shared_ptr<spdlog::logger> PipeInputProcess::make_channel_log() {
  auto printed = std::make_shared<spdlog::sinks::ostream_sink_mt>(std::cout, true);
  printed->set_pattern("%v");
  std::vector<spdlog::sink_ptr> sinks{printed};
  if (queueOut) sinks.push_back(std::make_shared<RelaySink>(queueOut));
  auto log = std::make_shared<spdlog::logger>(class_name(), sinks.begin(), sinks.end());
  log->set_level(spdlog::level::trace);
  return log;
}

WorkerProcess::Tuning PipeInputProcess::tuning() {
  const json& pipe = need("pipe");
  Tuning t;
  t.affinity = pipe.at("affinity").get<std::vector<int>>();
  t.niceness = pipe.at("niceness").get<int>();
  t.oom_adj = value_or_null(conf->get("oom_adj"));
  t.oom_score_adj = value_or_null(conf->get("oom_score_adj"));
  return t;
}

void PipeInputProcess::_create_pipes() {
  print_line(fmt::format("{}[{}] _create_pipes", class_name(), ::getpid()));
  const json& section = need("pipe");
  // An entry without a path (and none before it), refused, or that cannot be made or opened:
  // that one channel is not read, said once (here, or by the endpoint); the others are.
  const InputPaths paths = input_paths(section, previous_, [&](const std::string& line) { channel_log_->error("{}", line); });
  for (const auto& [name, path] : paths) {
    try {
      pipes.emplace_back(name, std::make_unique<platform::Pipe>(path, channel_log_));
    } catch (const std::system_error&) {
      // the endpoint said why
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
      platform::Pipe::make_again_if_gone(path, channel_log_.get());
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
        channel_log_->warn("{}: a backlog of {} bytes passed over, its newest message taken", pipe->name, passed);
      try {
        check_utf8(text);
        queueOut->put(json::array({name, text, now_text()}));
      } catch (const std::exception& e) {
        channel_log_->warn("{}: {}", pipe->name, e.what());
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
