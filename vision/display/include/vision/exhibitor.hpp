#pragma once
// The display: the front end `Exhibitor` in the host process and its worker `MovieProcess`,
// the one process that calls OpenCV's window functions. The front end turns every window
// operation into one command on the worker's input queue and hands the mouse events that
// come back to the one registered callback; the worker tests the X display on a period,
// carries out the commands while the display answers, and writes the text of command keys
// pressed in its windows into the vision mode FIFO.
//
// Two limits keep a slow or absent X server away from the main loop: at most `queue_limit`
// commands travel on the input queue at a time, and of the commands still waiting in the
// front end only the newest `queue_limit` image shows are kept (older shows are dropped
// first; window names, moves, mouse callbacks, the X start and the exit are never dropped).

#include <spdlog/logger.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "platform/ipc/shared.hpp"
#include "vision/conf.hpp"
#include "vision/util/system.hpp"
#include "vision/worker.hpp"

namespace vision {

// The one value the front end shares with its worker: whether the X display answered at
// the worker's latest test. The worker is its only writer.
struct XAliveFlag {
  platform::ipc::Shared<bool> live{false};
};

class Exhibitor : public WorkerFrontEnd, public std::enable_shared_from_this<Exhibitor> {
 public:
  using MouseCallback = std::function<void(int event, int x, int y)>;
  using Position = std::pair<int, int>;

  // Logs "{}[{}] __init__" (class name, process id). Starts nothing; `kwargs` is kept and
  // never read.
  Exhibitor(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, json kwargs = json::object());

  // The reader thread calls into this object: it is stopped and joined before the members go.
  ~Exhibitor() override;

  // The X-alive flag: false until the worker's first test.
  bool isXRunning() const;

  // Logs "{}[{}] start", starts the worker and the mouse-event reader, returns the front end
  // itself (it must be owned by a shared_ptr).
  std::shared_ptr<Exhibitor> start();
  // The logged stop sequence: "{} stop-0" (waits for the worker at most stop_wait seconds),
  // the exit command behind every waiting command, "{} stop-1", "qOut.qsize: {}", the drain,
  // "{} stop-2" to "{} stop-4", the forced end of a worker still alive ("stop-5-1/5-2
  // exitcode: {}/{}") or "{} stop-5", and "{} stop-e". Throws after "{} stop-0" when the
  // front end was never started; a stop after one that ran to its end logs "{} was stopped
  // already" after "{} stop-0" and returns.
  void stop() override;

  // Window commands: each one command, in call order; none waits for the worker.
  void name_slide(const std::string& win_title, std::optional<int> win_properties = std::nullopt);
  // Copies the image at once: the caller may draw on it again as soon as this returns.
  void put_slide(const std::string& win_title, const cv::Mat& image,
                 std::optional<Position> win_position = std::nullopt);
  void move_slide(const std::string& win_title, Position win_position);
  // Queues the command, then makes `mousecallback` the one callback of every window.
  void setmousecallback_slide(const std::string& win_title, MouseCallback mousecallback);
  void start_x();

  // Commands that wait in the front end because the input queue holds queue_limit already.
  std::size_t waiting() const;

  json kwargs;
  // Commands on the input queue at a time, and image shows kept waiting beyond them.
  std::int64_t queue_limit = 4;
  // Step 0 of stop waits this long for the worker.
  double stop_wait = 2.0;

 protected:
  void prepare_launch(platform::ipc::Launch& launch) override;
  void reader_turn() override;
  double reader_pause_seconds() override { return 0.01; }

 private:
  void enqueue(json packet);
  // Moves waiting commands onto the input queue while it has room (all of them when
  // `all`), in order.
  void send_waiting(bool all = false);
  MouseCallback callback() const;

  platform::ipc::SharedPage<XAliveFlag> x_alive_;
  mutable std::mutex callback_mutex_;
  MouseCallback mousecallback_;
  mutable std::mutex send_mutex_;
  std::deque<json> waiting_;
};

// The display worker: one thread, one loop turn every 10 ms: the X test when due, at most
// one command, the key stage while the display answers. A window first shown without a
// position goes below the windows placed so far at the screen's left edge, where the others
// do not cover it.
//
// Settings ("exhibit" section): "affinity", "niceness", "oom_adj", "oom_score_adj"
// (required, read at start); optional: "xset_timeout_seconds" (5), "startx_command" (the VNC
// server start for display :0 through sudo), "startx_timeout_seconds" (60: a start command
// still running then is ended). Top level: "max_seconds_since_X_checking_live" (the test
// period). The X display is $DISPLAY, or ":0" when that is not set.
class MovieProcess : public WorkerProcess {
 public:
  explicit MovieProcess(platform::ipc::Boot& boot);
  ~MovieProcess() override;

  // Runs `xset -display D q` with its time limit: true when the display answered. A
  // display that gives no answer within the limit counts as down; a missing xset throws.
  bool _isXLiving();
  // Starts the X display's server (not awaited); its child is reaped, and ended when it
  // runs past its time limit, by later turns.
  void _startupX();
  // The window library's mouse callback: puts (event, x, y) on the output queue.
  void setmousecallback(int event, int x, int y, int flags, void* param);

  // The command step for one packet from the input queue.
  void handle_packet(const json& packet);
  // One key code (0..255): writes its display key text into the vision mode FIFO when it is
  // a command key. True when it was one.
  bool handle_key(int key_code);

  std::optional<std::chrono::steady_clock::time_point> time_since_update_x_checking;
  std::string display;  // the X display the worker shows on

 protected:
  Tuning tuning() override;
  void setup() override;
  void turn() override;
  double pause_seconds() override { return 0.01; }
  void cleanup() override;

 private:
  bool x_live() const { return x_alive_->live.load(); }
  void x_check();
  void reap_startx();
  void key_write(char key);

  platform::ipc::SharedPage<XAliveFlag> x_alive_;
  struct StartX {
    std::shared_ptr<util::ChildProcess> child;
    std::chrono::steady_clock::time_point started;
  };
  std::vector<StartX> startx_;
  bool windows_used_ = false;
  // Where this worker put each window (position and the size of its last picture), for the
  // place of a window shown without a position of its own.
  std::map<std::string, cv::Rect> placed_;
  cv::Point free_place(cv::Size size) const;
};

// The text a command key writes into the vision mode FIFO: the key's character and a line
// feed. Nothing for a key code that is no command key.
std::optional<std::string> display_key_text(int key_code);

}  // namespace vision
