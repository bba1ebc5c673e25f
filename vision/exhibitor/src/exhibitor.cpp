/*
 * Keeps a record of window titles and mouse callbacks under one mutex, while two atomic flags,
 * read without the lock, note that start and stop were called.
 */
#include "vision/exhibitor.hpp"

#include <unistd.h>

namespace vision {

namespace {
constexpr const char* kName = "Exhibitor";
}

Exhibitor::Exhibitor(std::shared_ptr<spdlog::logger> logger_, std::shared_ptr<Conf> conf_)
    : logger(std::move(logger_)), conf(std::move(conf_)) {
  logger->info("{}[{}] __init__", kName, ::getpid());
}

std::shared_ptr<Exhibitor> Exhibitor::start() {
  logger->info("{}[{}] start", kName, ::getpid());
  started_ = true;
  // Throws std::bad_weak_ptr when no shared_ptr owns the object, after the line is logged and the
  // flag set.
  return shared_from_this();
}

void Exhibitor::name_slide(const std::string& win_title, std::optional<int> win_properties) {
  std::lock_guard lock(mutex_);
  // Titles are not made unique: naming a window twice records two entries.
  windows_.emplace_back(win_title, win_properties);
}

void Exhibitor::setmousecallback_slide(const std::string& win_title, MouseCallback mousecallback) {
  std::lock_guard lock(mutex_);
  mousecallbacks_[win_title] = std::move(mousecallback);
}

void Exhibitor::stop() {
  logger->info("{}[{}] stop", kName, ::getpid());
  stopped_ = true;
  logger->info("{}[{}] stop-e", kName, ::getpid());
}

std::vector<std::pair<std::string, std::optional<int>>> Exhibitor::named_windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

bool Exhibitor::has_mousecallback(const std::string& win_title) const {
  std::lock_guard lock(mutex_);
  auto it = mousecallbacks_.find(win_title);
  // find, unlike operator[], adds no entry for an unknown window.
  return it != mousecallbacks_.end() && static_cast<bool>(it->second);
}

}  // namespace vision
