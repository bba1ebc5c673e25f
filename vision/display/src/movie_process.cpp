#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <opencv2/highgui.hpp>

#include "platform/pipe/pipe.hpp"
#include "vision/exhibitor.hpp"

namespace vision {

namespace ipc = platform::ipc;
using Clock = std::chrono::steady_clock;

namespace {

// The rows of the key stage, in the order they are tested: the exit key, the mode keys,
// the route keys and the service keys.
constexpr std::array kKeyRows{
    MODE::EXITVISION,
    MODE::STANDBY,
    MODE::MOTORRELEASE,
    MODE::VISIONFOLLOW,
    MODE::VISIONTAPE,
    MODE::TAPECALIBRATION_PROJECTION,
    MODE::TAPECALIBRATION_DISTANCE_VERTICAL,
    MODE::TAPECALIBRATION_DISTANCE_HORIZONTAL,
    MODE::VISIONMARCH,
    MODE::PERSONCALIBRATION,
    MODE::ROAD_MOTORRELEASE,
    MODE::ROAD_PATHRECORD_START,
    MODE::ROAD_PATHRECORD_END,
    MODE::ROAD_PATHEXECUTE_START,
    MODE::ROAD_PATHEXECUTE_END,
    MODE::ROAD_PATHEXECUTE_LEFT1,
    MODE::ROAD_PATHEXECUTE_RIGHT1,
    MODE::ROAD_PATHEXECUTE_FORWARD,
    MODE::ROAD_PATHEXECUTE_BACKWARD,
    MODE::ROAD_PATHEXECUTE_LEFT2,
    MODE::ROAD_PATHEXECUTE_RIGHT2,
    MODE::ROAD_PATHEXECUTE_SPINLEFT90,
    MODE::ROAD_PATHEXECUTE_SPINRIGHT90,
    MODE::ROAD_PATHEXECUTE_FORWARD500SPINLEFT90,
    MODE::ROAD_PATHEXECUTE_FORWARD500SPINRIGHT90,
    MODE::ROAD_PATHEXECUTE_SPINRIGHT90FORWARD500SPINLEFT90,
    MODE::ROAD_PATHEXECUTE_SPINLEFT90FORWARD500SPINRIGHT90,
    MODE::RELOAD_CONFIG,
    MODE::RESET_ALL,
};

// The window library calls back without user data; the process has one worker.
MovieProcess* g_worker = nullptr;

void on_mouse(int event, int x, int y, int flags, void* param) {
  if (g_worker) g_worker->setmousecallback(event, x, y, flags, param);
}

int cmd(PROCESS_CMD c) { return static_cast<int>(c); }

std::vector<std::string> default_startx_command() {
  return {"sudo", "/usr/bin/vncserver", ":0", "-geometry", "640x480", "-depth", "16", "-pixelformat", "rgb565",
          "-vncconfigfile", "/root/.vnc/config.d/vncserver-x11"};
}

double optional_seconds(const json& section, const char* key, double fallback) {
  if (!section.is_object() || !section.contains(key)) return fallback;
  return seconds_of(section.at(key));
}

}  // namespace

std::optional<std::string> display_key_text(int key_code) {
  for (MODE m : kKeyRows) {
    const auto text = enum_text(m);
    if (text.size() != 1)
      throw ValueError(fmt::format("ord() expected a character, but string of length {} found", text.size()));
    if (static_cast<unsigned char>(text[0]) == key_code) return std::string(1, text[0]) + "\n";
  }
  return std::nullopt;
}

MovieProcess::MovieProcess(ipc::Boot& boot)
    : WorkerProcess("MovieProcess", boot), x_alive_(ipc::SharedPage<XAliveFlag>::attach(boot.fd("X_live"))) {
  g_worker = this;
}

MovieProcess::~MovieProcess() {
  if (g_worker == this) g_worker = nullptr;
}

WorkerProcess::Tuning MovieProcess::tuning() {
  const json& exhibit = need("exhibit");
  Tuning t;
  t.affinity = exhibit.at("affinity").get<std::vector<int>>();
  t.niceness = exhibit.at("niceness").get<int>();
  t.oom_adj = exhibit.at("oom_adj");
  t.oom_score_adj = exhibit.at("oom_score_adj");
  return t;
}

void MovieProcess::setup() {
  // A key written while the FIFO's reader goes away must not end the worker.
  ::signal(SIGPIPE, SIG_IGN);
  const char* d = std::getenv("DISPLAY");
  display = (d && *d) ? d : ":0";
  // The window library connects to $DISPLAY: the display the worker tests.
  ::setenv("DISPLAY", display.c_str(), 1);
}

void MovieProcess::cleanup() {
  if (windows_used_) cv::destroyAllWindows();
}

// ---- the X display ------------------------------------------------------------------------

bool MovieProcess::_isXLiving() {
  const json& exhibit = need("exhibit");
  util::CommandRequest r;
  r.argv = {"xset", "-display", display, "q"};
  r.capture_stderr = true;
  r.timeout = std::chrono::duration<double>(optional_seconds(exhibit, "xset_timeout_seconds", 5.0));
  r.text = "xset";
  try {
    return util::run_command(r).returncode() == 0;
  } catch (const util::TimeoutExpired&) {
    print_line(fmt::format("xset -display {} q: no answer within {} s", display, r.timeout->count()));
    return false;
  }
}

void MovieProcess::_startupX() {
  const json& exhibit = need("exhibit");
  std::vector<std::string> argv = default_startx_command();
  if (exhibit.is_object() && exhibit.contains("startx_command"))
    argv = exhibit.at("startx_command").get<std::vector<std::string>>();
  // Its output is not read: it goes nowhere, so a talkative server never blocks on a pipe.
  startx_.push_back({util::spawn_background(argv, "/dev/null"), Clock::now()});
}

void MovieProcess::reap_startx() {
  if (startx_.empty()) return;
  const double limit = optional_seconds(need("exhibit"), "startx_timeout_seconds", 60.0);
  for (auto it = startx_.begin(); it != startx_.end();) {
    if (it->child->poll()) {
      it = startx_.erase(it);
      continue;
    }
    if (std::chrono::duration<double>(Clock::now() - it->started).count() > limit) {
      // Still ours (not reaped), so the pid cannot have been reused.
      ::kill(it->child->pid(), SIGKILL);
      print_line(fmt::format("X start command {} ended after {} s", it->child->pid(), limit));
      it = startx_.erase(it);  // the handle's reaper collects it
      continue;
    }
    ++it;
  }
}

void MovieProcess::x_check() {
  bool due = !time_since_update_x_checking;
  if (!due) {
    const double period = seconds_of(need("max_seconds_since_X_checking_live"));
    due = std::chrono::duration<double>(Clock::now() - *time_since_update_x_checking).count() > period;
  }
  if (!due) return;
  time_since_update_x_checking = Clock::now();
  x_alive_->live = _isXLiving();
}

void MovieProcess::setmousecallback(int event, int x, int y, int, void*) {
  queueOut->put(json::array({event, x, y}));
}

// ---- one turn ------------------------------------------------------------------------------

void MovieProcess::turn() {
  try {
    reap_startx();
    x_check();
  } catch (const std::exception& e) {
    print_line(e.what());
  }
  try {
    if (!queueIn->empty()) {
      try {
        // Counted but maybe not all here yet (an image still on its way): the take waits
        // for it, and fails rather than hangs once the front end has gone.
        handle_packet(queueIn->take());
      } catch (const std::exception& e) {
        print_line(e.what());
      }
    }
    if (x_live()) {
      const int key = cv::waitKey(1) & 255;
      handle_key(key);
    }
  } catch (const std::exception& e) {
    print_line(e.what());
  }
}

void MovieProcess::handle_packet(const json& packet) {
  if (packet.is_array() && !packet.empty()) {
    const json& kind = packet[0];
    auto position = [](const json& p) { return cv::Point(p.at(0).get<int>(), p.at(1).get<int>()); };
    if (kind == cmd(PROCESS_CMD::CV2IMSHOW)) {
      const auto win_title = packet.at(1).get<std::string>();
      const json& image = packet.at(2);
      const json& win_position = packet.at(3);
      if (!ipc::is_packed_image(image)) throw ValueError("an image show carries no image");
      if (x_live()) {
        windows_used_ = true;
        const cv::Mat picture = ipc::unpack_image(image, false);
        cv::imshow(win_title, picture);
        auto placed = placed_.find(win_title);
        if (!win_position.is_null()) {
          const auto p = position(win_position);
          cv::moveWindow(win_title, p.x, p.y);
          placed_[win_title] = cv::Rect(p, picture.size());
        } else if (placed == placed_.end()) {
          // The window library would put it at the screen's corner, under the others.
          const cv::Point p = free_place(picture.size());
          cv::moveWindow(win_title, p.x, p.y);
          placed_[win_title] = cv::Rect(p, picture.size());
        } else {
          placed->second = cv::Rect(placed->second.tl(), picture.size());
        }
      }
    } else if (kind == cmd(PROCESS_CMD::CV2MOVEWINDOW)) {
      const auto win_title = packet.at(1).get<std::string>();
      const json& win_position = packet.at(2);
      if (x_live()) {
        const auto p = position(win_position);
        windows_used_ = true;
        cv::moveWindow(win_title, p.x, p.y);
        auto& placed = placed_[win_title];
        placed = cv::Rect(p, placed.size());
      }
    } else if (kind == cmd(PROCESS_CMD::CV2NAMEWINDOW)) {
      const auto win_title = packet.at(1).get<std::string>();
      const json& win_properties = packet.at(2);
      if (x_live() && !win_properties.is_null()) {
        windows_used_ = true;
        cv::namedWindow(win_title, win_properties.get<int>());
      }
    } else if (kind == cmd(PROCESS_CMD::CV2SETMOUSECALLBACKWINDOW)) {
      const auto win_title = packet.at(1).get<std::string>();
      if (x_live()) {
        windows_used_ = true;
        cv::setMouseCallback(win_title, on_mouse, nullptr);
      }
    }
    return;
  }
  if (packet.is_number_integer()) {
    const auto v = packet.get<long long>();
    if (v == cmd(PROCESS_CMD::EXIT)) {
      stopped = true;
    } else if (v == cmd(PROCESS_CMD::STARTX)) {
      if (!x_live()) _startupX();
    }
  }
  // Anything else is taken and ignored.
}

cv::Point MovieProcess::free_place(cv::Size size) const {
  // Below every placed window that shares a column with it, at the left edge.
  int y = 0;
  for (const auto& [title, r] : placed_)
    if (r.x < size.width && r.x + r.width > 0) y = std::max(y, r.y + r.height);
  return {0, y};
}

// ---- keys --------------------------------------------------------------------------------

bool MovieProcess::handle_key(int key_code) {
  const auto text = display_key_text(key_code);
  if (!text) return false;
  key_write((*text)[0]);
  return true;
}

void MovieProcess::key_write(char key) {
  const std::string path = need("pipe").at("inputs").at("vision").at("file").get<std::string>();
  const char bytes[2] = {key, '\n'};
  auto drop = [&](const std::string& why) { print_line(fmt::format("key '{}' dropped: {}: {}", key, path, why)); };
  // Only a FIFO that is there already, with a reader, that the FIFO rule uses (our own user's
  // or root's, no other user can write it): nothing is created, truncated or followed, and a
  // FIFO without a reader never holds the loop.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    drop(std::strerror(errno));
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    ::close(fd);
    drop("not a FIFO");
    return;
  }
  if (const auto why = platform::Pipe::refusal(path, st)) {
    ::close(fd);
    drop(*why);
    return;
  }
  ssize_t n;
  do n = ::write(fd, bytes, sizeof bytes);
  while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof bytes)) drop(n < 0 ? std::strerror(err) : "short write");
}

}  // namespace vision
