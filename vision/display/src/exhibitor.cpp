/*
 * Carries window commands to the display worker and mouse events back. Each window method builds a
 * JSON packet for enqueue, which holds it in waiting_ and moves packets to qIn while there is
 * room; the reader's turns move the rest and pass at most one event each to the callback.
 * send_mutex_ guards waiting_ and callback_mutex_ guards the callback, because callers and the
 * reader thread use both.
 */
#include "vision/exhibitor.hpp"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace vision {

namespace ipc = platform::ipc;

namespace {

constexpr const char* kName = "Exhibitor";

int cmd(PROCESS_CMD c) { return static_cast<int>(c); }

// The X start command is a bare number, so the array test must come before packet[0].
bool is_show(const json& packet) {
  return packet.is_array() && !packet.empty() && packet[0] == cmd(PROCESS_CMD::CV2IMSHOW);
}

json position_node(const std::optional<Exhibitor::Position>& p) {
  return p ? json::array({p->first, p->second}) : json();
}

// A mouse event as the log shows it: its fields in parentheses.
std::string record_text(const json& record) {
  std::string out = "(";
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (i) out += ", ";
    out += repr(record[i]);
  }
  // A single field gets a trailing comma, as in "(5,)".
  if (record.size() == 1) out += ",";
  return out + ")";
}

}  // namespace

Exhibitor::Exhibitor(std::shared_ptr<spdlog::logger> logger_, std::shared_ptr<Conf> conf_, json kwargs_)
    : WorkerFrontEnd(kName, "MovieProcess", std::move(logger_), std::move(conf_), Form{true, "qOut.qsize: {}"}),
      kwargs(std::move(kwargs_)) {
  log_init();
  // Created here rather than in start, so isXRunning can read the flag before any worker exists.
  x_alive_ = ipc::SharedPage<XAliveFlag>::create();
}

Exhibitor::~Exhibitor() { stop_reader(); }

bool Exhibitor::isXRunning() const { return x_alive_->live.load(); }

std::shared_ptr<Exhibitor> Exhibitor::start() {
  // Taken first, so an object that no shared_ptr owns throws before a worker is started.
  auto self = shared_from_this();
  start_worker();
  return self;
}

void Exhibitor::prepare_launch(ipc::Launch& launch) { launch.pass_fd("X_live", x_alive_.fd()); }

void Exhibitor::stop() {
  stopped = true;
  StopSteps steps;
  steps.before_exit = [this] {
    if (!_proc) throw std::logic_error("Exhibitor has no display worker to stop");
    _proc->expect_end();  // an end from here on is this stop's, not a death
    // A wait with a time limit: a worker that is still running afterwards does not hold up the
    // steps that follow.
    _proc->join(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(stop_wait)));
    // Commands still waiting go first: a running worker handles them before the exit.
    send_waiting(true);
  };
  run_stop(steps);
}

// ---- window commands ------------------------------------------------------------------

void Exhibitor::name_slide(const std::string& win_title, std::optional<int> win_properties) {
  enqueue(json::array({cmd(PROCESS_CMD::CV2NAMEWINDOW), win_title, win_properties ? json(*win_properties) : json()}));
}

void Exhibitor::put_slide(const std::string& win_title, const cv::Mat& image, std::optional<Position> win_position) {
  enqueue(json::array({cmd(PROCESS_CMD::CV2IMSHOW), win_title, ipc::pack_image(image), position_node(win_position)}));
}

void Exhibitor::move_slide(const std::string& win_title, Position win_position) {
  enqueue(json::array({cmd(PROCESS_CMD::CV2MOVEWINDOW), win_title, position_node(win_position)}));
}

void Exhibitor::setmousecallback_slide(const std::string& win_title, MouseCallback mousecallback) {
  enqueue(json::array({cmd(PROCESS_CMD::CV2SETMOUSECALLBACKWINDOW), win_title}));
  std::lock_guard lk(callback_mutex_);
  mousecallback_ = std::move(mousecallback);
}

void Exhibitor::start_x() { enqueue(json(cmd(PROCESS_CMD::STARTX))); }

std::size_t Exhibitor::waiting() const {
  std::lock_guard lk(send_mutex_);
  return waiting_.size();
}

void Exhibitor::enqueue(json packet) {
  // Held until the sending is done, so packets reach qIn in the order they were queued, even while
  // the reader is sending too.
  std::lock_guard lk(send_mutex_);
  // Must be read before the packet is moved away on the next line.
  const bool show = is_show(packet);
  waiting_.push_back(std::move(packet));
  if (show) {
    // Over the limit the oldest waiting show goes: the worker gets the newest pictures.
    auto shows = std::count_if(waiting_.begin(), waiting_.end(), is_show);
    // Walks from the oldest packet and removes only shows: with a limit of 4 and five shows
    // waiting, the first show goes and other commands between them keep their places.
    for (auto it = waiting_.begin(); shows > queue_limit && it != waiting_.end();) {
      if (is_show(*it)) {
        it = waiting_.erase(it);
        --shows;
      } else {
        ++it;
      }
    }
  }
  while (!waiting_.empty() && qIn->qsize() < queue_limit) {
    qIn->put(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

// Locks send_mutex_ itself, and std::mutex is not recursive, so a caller must not hold it already.
// With `all` set the queue limit is ignored, which lets stop put everything ahead of the exit
// command.
void Exhibitor::send_waiting(bool all) {
  std::lock_guard lk(send_mutex_);
  while (!waiting_.empty() && (all || qIn->qsize() < queue_limit)) {
    qIn->put(std::move(waiting_.front()));
    waiting_.pop_front();
  }
}

Exhibitor::MouseCallback Exhibitor::callback() const {
  std::lock_guard lk(callback_mutex_);
  return mousecallback_;
}

// ---- the mouse-event reader -----------------------------------------------------------

void Exhibitor::reader_turn() {
  // The reader's turns also pass waiting commands on as the worker takes the earlier ones.
  send_waiting();
  // Waiting commands were passed on above, so they keep moving even when no mouse events arrive.
  if (qOut->empty()) return;
  logger->debug("qOut.qsize={}", qOut->qsize());
  json record;
  try {
    record = qOut->take_nowait();
  } catch (const ipc::Empty&) {
    return;  // counted but not arrived yet: next turn
  }
  if (!record.is_array()) return;
  logger->debug("[{}]: {}", kName, record_text(record));
  // Works on a copy, so callback_mutex_ is free while the callback runs and the callback may
  // register another one.
  const MouseCallback cb = callback();
  if (!cb) throw std::runtime_error("no mouse callback is registered");
  if (record.size() < 3)
    throw ValueError(fmt::format("a mouse event has three fields, not {}", record.size()));
  cb(record[0].get<int>(), record[1].get<int>(), record[2].get<int>());
}

}  // namespace vision
