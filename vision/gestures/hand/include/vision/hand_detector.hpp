#pragma once
// The hand detector the hand-gesture worker uses: shifts a frame's colours, runs the
// hand-landmark detector (platform/hands, backend named by the finger section's
// "backend"), chooses the largest hand whose area lies strictly between the configured
// limits, and reads that hand's landmarks in pixels. It neither logs nor catches: its
// failures reach the worker's pass guard.

#include "platform/hands/hands.hpp"
#include "vision/conf.hpp"
#include "vision/forms.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vision {

// One landmark entry: number, x, y (pixels of the frame), z scaled by the frame's width.
using LandmarkEntry = std::array<int, 4>;

class handDetector {
 public:
  // Looks the backend up (finger.backend, "builtin" when the key is absent) and, when it is
  // there, loads it; a backend that is found but fails to load throws.
  explicit handDetector(std::shared_ptr<Conf> conf, bool mode = false, int maxHands = 2, double detectionCon = 0.5,
                        double trackCon = 0.5);

  struct FoundHands {
    cv::Mat img;     // the offset image (the caller's own image when the offset is all zero)
    int handNo = -1; // the chosen hand, -1 for none
  };
  // Without a detector: the image unchanged and -1.
  FoundHands findHands(const cv::Mat& img, bool draw = false, const json& hsv_offset = json::array({0, 0, 0}));

  struct Position {
    std::vector<LandmarkEntry> lmList;
    std::optional<double> hand_Score;
  };
  // Reads hand `handNo` of the latest search; draws a magenta dot per landmark on `img`
  // when `draw`. A hand number past the detected hands throws std::out_of_range.
  Position findPosition(cv::Mat& img, int handNo = 0, bool draw = false) const;

  // The frame with its hue, saturation and value shifted (8-bit, clamped at 0 and 255, the
  // hue not wrapped); an all-zero offset gives the very same image.
  static cv::Mat add_hsv_offset(const cv::Mat& image, const json& hsv_offset);

  std::shared_ptr<Conf> conf;
  bool mode;
  int maxHands;
  double detectionCon;
  double trackCon;
  std::string backend;
  std::shared_ptr<platform::hands::Detector> hands;   // present exactly when the backend was found
  std::optional<platform::hands::Result> results;     // the latest search's output
  std::optional<std::string> mediapipe_spec;          // what the backend look-up found
};

}  // namespace vision
