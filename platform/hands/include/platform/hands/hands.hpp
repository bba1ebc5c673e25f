#pragma once
// The hand-landmark detector: for one RGB image, the hands it sees, each as 21 landmarks
// (the wrist, then four points per finger from the thumb to the little finger, root to
// tip) whose x and y are fractions of the image width and height and whose z is a relative
// depth in the same unit as x, with a handedness score.
//
// The backend is named by a text (the "backend" of the finger section):
//   "builtin"        a CPU estimator that needs no weight file (builtin.hpp)
//   "dnn:PATH"       a landmark model file a user supplies, read by OpenCV's dnn, with its
//                    sidecar "PATH.json" (dnn.hpp)
//   "fake:NAME"      a scripted detector a test registered (fake.hpp)
// find_backend looks a backend up without loading anything; a backend it does not find is
// "not available" and the caller runs without hands.

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform::hands {

struct HandsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr int kLandmarks = 21;
// Landmark numbers of the hand model.
enum Landmark : int {
  WRIST = 0,
  THUMB_CMC, THUMB_MCP, THUMB_IP, THUMB_TIP,
  INDEX_MCP, INDEX_PIP, INDEX_DIP, INDEX_TIP,
  MIDDLE_MCP, MIDDLE_PIP, MIDDLE_DIP, MIDDLE_TIP,
  RING_MCP, RING_PIP, RING_DIP, RING_TIP,
  PINKY_MCP, PINKY_PIP, PINKY_DIP, PINKY_TIP,
};

struct Point3 {
  double x = 0, y = 0, z = 0;
};

struct Classification {
  double score = 0;
  std::string label;  // "Left" or "Right"
};

struct Hand {
  std::array<Point3, kLandmarks> landmark{};
  std::vector<Classification> classification;  // handedness, best first
};

// The output of one `process`: the hands in the detector's order (empty: none found).
struct Result {
  std::vector<Hand> multi_hand_landmarks;
};

struct Options {
  bool static_image_mode = false;
  int max_num_hands = 2;
  double min_detection_confidence = 0.5;
  double min_tracking_confidence = 0.5;
};

class Detector {
 public:
  virtual ~Detector() = default;
  // One 8-bit three-channel RGB image in, its hands out.
  virtual Result process(const cv::Mat& rgb) = 0;
};

// Where a backend was found (a description of it), or nothing when it is not available.
// Loads nothing.
std::optional<std::string> find_backend(const std::string& backend);
// Loads the backend and makes its detector; throws HandsError when it cannot.
std::unique_ptr<Detector> make_detector(const std::string& backend, const Options& options);

// The pairs of landmark numbers joined by the hand's drawing.
const std::vector<std::pair<int, int>>& hand_connections();
// Draws one hand's connections and landmarks onto a BGR image, in place.
void draw_landmarks(cv::Mat& image, const Hand& hand);

}  // namespace platform::hands
