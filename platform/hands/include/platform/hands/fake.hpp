#pragma once
// Scripted detectors for tests: registered under "fake:NAME", each `process` returns the
// next queued result (or the standing one once the queue is empty).

#include "platform/hands/hands.hpp"

#include <deque>
#include <mutex>

namespace platform::hands {

class ScriptedDetector final : public Detector {
 public:
  Result process(const cv::Mat& rgb) override;
  void push(Result r);
  void set_standing(Result r);
  std::size_t process_count() const;

 private:
  mutable std::mutex mutex_;
  std::deque<Result> queue_;
  Result standing_;
  std::size_t count_ = 0;
};

// Registers the detector that make_detector("fake:NAME") returns (shared: the test keeps
// scripting it); a null detector makes make_detector throw, as a backend that fails to load.
void set_fake_detector(const std::string& name, std::shared_ptr<ScriptedDetector> detector);
void clear_fake_detector(const std::string& name);

// A hand whose landmarks are the given pixel points of an image of width x height.
Hand hand_from_pixels(const std::array<cv::Point2d, kLandmarks>& points, int width, int height, double score = 0.9);

}  // namespace platform::hands
