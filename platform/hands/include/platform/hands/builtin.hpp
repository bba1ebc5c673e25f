#pragma once
// The built-in estimator: no weight file. It finds skin-coloured pixels (a fixed box in
// YCrCb), takes the largest blob, its palm centre (the inside point farthest from the
// edge) and radius, and reads the fingers off the blob's convex hull: hull points far
// above the knuckle line, separated by convexity defects, are extended fingertips. The 21
// landmarks are then placed on the hand layout: the wrist below the palm, the four finger
// roots along the knuckle line, each extended finger from its root to its tip, each folded
// finger curled down into the palm, the thumb out to the side or folded across the palm.
// Good enough to tell an open palm, a fist and a V sign of an upright hand in a plain scene.

#include "platform/hands/hands.hpp"

namespace platform::hands {

class BuiltinDetector final : public Detector {
 public:
  explicit BuiltinDetector(const Options& options) : options_(options) {}
  Result process(const cv::Mat& rgb) override;

 private:
  Options options_;
};

// The skin mask the estimator works on (255 = skin), for tests and tuning.
cv::Mat skin_mask(const cv::Mat& rgb);

}  // namespace platform::hands
