/*
 * Keeps a registry of scripted detectors by name and replays the results a test queues in them.
 * The test and the code under test share a detector through its shared pointer, so scripting can
 * go on after lookup. One mutex guards the registry and another guards each detector's queue,
 * standing result and count.
 */
#include "platform/hands/fake.hpp"

#include <map>

namespace platform::hands {

namespace {
std::mutex registry_mutex;
std::map<std::string, std::shared_ptr<ScriptedDetector>>& registry() {
  static std::map<std::string, std::shared_ptr<ScriptedDetector>> r;
  return r;
}
}  // namespace

// An empty optional means the name is unregistered; a null pointer inside it means a null detector
// was registered on purpose.
std::optional<std::shared_ptr<ScriptedDetector>> find_fake(const std::string& name) {
  std::lock_guard lk(registry_mutex);
  auto it = registry().find(name);
  if (it == registry().end()) return std::nullopt;
  return it->second;
}

void set_fake_detector(const std::string& name, std::shared_ptr<ScriptedDetector> detector) {
  std::lock_guard lk(registry_mutex);
  registry()[name] = std::move(detector);
}

void clear_fake_detector(const std::string& name) {
  std::lock_guard lk(registry_mutex);
  registry().erase(name);
}

Result ScriptedDetector::process(const cv::Mat&) {
  std::lock_guard lk(mutex_);
  ++count_;
  // The standing result is copied, so it can be returned again and again, while queued results are
  // moved out once.
  if (queue_.empty()) return standing_;
  Result r = std::move(queue_.front());
  queue_.pop_front();
  return r;
}

void ScriptedDetector::push(Result r) {
  std::lock_guard lk(mutex_);
  queue_.push_back(std::move(r));
}

void ScriptedDetector::set_standing(Result r) {
  std::lock_guard lk(mutex_);
  standing_ = std::move(r);
}

std::size_t ScriptedDetector::process_count() const {
  std::lock_guard lk(mutex_);
  return count_;
}

Hand hand_from_pixels(const std::array<cv::Point2d, kLandmarks>& points, int width, int height, double score) {
  Hand h;
  // Pixel 320 in a width of 640 becomes 0.5; depth is always 0.
  for (int i = 0; i < kLandmarks; ++i) h.landmark[i] = {points[i].x / width, points[i].y / height, 0.0};
  h.classification.push_back({score, "Right"});
  return h;
}

}  // namespace platform::hands
