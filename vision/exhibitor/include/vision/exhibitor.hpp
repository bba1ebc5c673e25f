#pragma once
// The display front end. No display worker yet: the real one will show the windows in a worker
// process and report their mouse events; this class records the windows it was asked to name
// and the mouse callbacks it was given.

#include "vision/conf.hpp"

#include <spdlog/logger.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vision {

class Exhibitor : public std::enable_shared_from_this<Exhibitor> {
 public:
  using MouseCallback = std::function<void(int event, int x, int y)>;

  // Logs "{}[{}] __init__" (class name, process id). Starts nothing.
  Exhibitor(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf);

  // Logs "{}[{}] start" and returns the front end itself (it must be owned by a shared_ptr).
  std::shared_ptr<Exhibitor> start();
  // Records the window title with its OpenCV window flags; returns at once.
  void name_slide(const std::string& win_title, std::optional<int> win_properties = {});
  // Keeps the window's mouse callback (a later one for the same window replaces it).
  void setmousecallback_slide(const std::string& win_title, MouseCallback mousecallback);
  // Logs "{}[{}] stop" and "{}[{}] stop-e"; a second stop logs them again and does no harm.
  void stop();

  // The windows named so far, in naming order.
  std::vector<std::pair<std::string, std::optional<int>>> named_windows() const;
  // Whether a callable mouse callback is kept for the window.
  bool has_mousecallback(const std::string& win_title) const;
  bool started() const { return started_.load(); }
  bool stopped() const { return stopped_.load(); }

  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<Conf> conf;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::optional<int>>> windows_;
  std::map<std::string, MouseCallback> mousecallbacks_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace vision
