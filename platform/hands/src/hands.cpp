/*
 * Maps a backend name to a hand detector and draws detected hands onto an image. A name is
 * "builtin", or a "dnn:" or "fake:" prefix followed by a model path or a registered name.
 * find_backend describes what a name refers to without building it, while make_detector builds the
 * detector and throws on a name it cannot serve. The two split names the same way, so a new kind
 * of backend needs a branch in both.
 */
#include "platform/hands/hands.hpp"

#include "platform/hands/builtin.hpp"
#include "platform/hands/dnn.hpp"
#include "platform/hands/fake.hpp"

#include <opencv2/imgproc.hpp>

#include <filesystem>

namespace platform::hands {

// The outer optional is empty for an unregistered name; a null pointer inside it stands for a
// registered detector that fails to load. find_backend tests the outer level alone, make_detector
// both.
std::optional<std::shared_ptr<ScriptedDetector>> find_fake(const std::string& name);  // fake.cpp

std::optional<std::string> find_backend(const std::string& backend) {
  if (backend == "builtin") return std::string("builtin CPU estimator");
  if (backend.rfind("dnn:", 0) == 0) {
    const std::string path = backend.substr(4);
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no model instead of
    // throwing.
    if (!path.empty() && std::filesystem::is_regular_file(path, ec)) return "dnn model " + path;
    return std::nullopt;
  }
  if (backend.rfind("fake:", 0) == 0) {
    if (find_fake(backend.substr(5))) return "scripted " + backend.substr(5);
    return std::nullopt;
  }
  return std::nullopt;
}

std::unique_ptr<Detector> make_detector(const std::string& backend, const Options& options) {
  if (backend == "builtin") return std::make_unique<BuiltinDetector>(options);
  if (backend.rfind("dnn:", 0) == 0) return load_dnn(backend.substr(4), options);
  if (backend.rfind("fake:", 0) == 0) {
    auto found = find_fake(backend.substr(5));
    if (!found) throw HandsError("no scripted hand detector named '" + backend.substr(5) + "'");
    if (!*found) throw HandsError("scripted hand detector '" + backend.substr(5) + "' fails to load");
    // The test keeps its handle and goes on scripting the same detector.
    struct Shared final : Detector {
      std::shared_ptr<ScriptedDetector> d;
      Result process(const cv::Mat& rgb) override { return d->process(rgb); }
    };
    auto s = std::make_unique<Shared>();
    s->d = *found;
    return s;
  }
  throw HandsError("unknown hand-landmark backend '" + backend + "'");
}

const std::vector<std::pair<int, int>>& hand_connections() {
  static const std::vector<std::pair<int, int>> c{
      {0, 1},   {1, 2},   {2, 3},   {3, 4},           // thumb
      {0, 5},   {5, 6},   {6, 7},   {7, 8},           // index
      {5, 9},   {9, 10},  {10, 11}, {11, 12},         // middle
      {9, 13},  {13, 14}, {14, 15}, {15, 16},         // ring
      {13, 17}, {0, 17},  {17, 18}, {18, 19}, {19, 20}  // little finger and the palm's edge
  };
  return c;
}

void draw_landmarks(cv::Mat& image, const Hand& hand) {
  const double w = image.cols, h = image.rows;
  // Landmarks are fractions of the image size: x = 0.5 on an image 320 wide gives column 160. The
  // cast drops the fraction.
  auto px = [&](int i) {
    return cv::Point(static_cast<int>(hand.landmark[i].x * w), static_cast<int>(hand.landmark[i].y * h));
  };
  for (const auto& [a, b] : hand_connections()) cv::line(image, px(a), px(b), cv::Scalar(224, 224, 224), 2);
  // Drawn after the lines, so that the dots stay on top of them.
  for (int i = 0; i < kLandmarks; ++i) {
    cv::circle(image, px(i), 3, cv::Scalar(0, 0, 255), cv::FILLED);
    cv::circle(image, px(i), 4, cv::Scalar(255, 255, 255), 1);
  }
}

}  // namespace platform::hands
