#pragma once
// A gesture loop driven pass by pass: a scripted hand detector, the output queue recorded,
// the cart mode, the person box and the clock set by the test.

#include "gesture_conf.hpp"
#include "platform/hands/fake.hpp"
#include "vision/gesture_loop.hpp"

#include <opencv2/core.hpp>

#include <atomic>
#include <string>
#include <vector>

namespace finger_test {

using vision::json;
using Pattern = vision::FINGERS_HAND_PATTERNS;

enum class Pose { none, palm, fist, yeah };

// A hand in pixels of a 320 x 240 image: wrist (160, 200), finger roots on y = 130 at
// x = 130, 150, 170, 190, extended tips on y = 60, folded ones curled to y = 150.
inline std::array<cv::Point2d, 21> hand_points(Pose pose, int dy = 0) {
  std::array<cv::Point2d, 21> p;
  p[0] = {160, 200};
  p[1] = {140, 190}, p[2] = {125, 175}, p[3] = {115, 160}, p[4] = {110, 150};
  const bool up[3][4] = {{true, true, true, true}, {false, false, false, false}, {true, true, false, false}};
  const int which = pose == Pose::palm ? 0 : pose == Pose::fist ? 1 : 2;
  for (int f = 0; f < 4; ++f) {
    const double x = 130 + 20 * f;
    const int base = 5 + 4 * f;
    p[base] = {x, 130};
    if (up[which][f]) p[base + 1] = {x, 110}, p[base + 2] = {x, 85}, p[base + 3] = {x, 60};
    else p[base + 1] = {x, 120}, p[base + 2] = {x, 140}, p[base + 3] = {x, 150};
  }
  for (auto& q : p) q.y += dy;
  return p;
}

inline std::vector<vision::LandmarkEntry> hand_entries(const std::array<cv::Point2d, 21>& p) {
  std::vector<vision::LandmarkEntry> l;
  for (int i = 0; i < 21; ++i) l.push_back({i, static_cast<int>(p[i].x), static_cast<int>(p[i].y), 0});
  return l;
}

struct Rig {
  explicit Rig(json doc = gesture_conf("fake:rig"), bool with_detector = true) {
    conf = vision::Conf::from_json(std::move(doc));
    scripted = std::make_shared<platform::hands::ScriptedDetector>();
    platform::hands::set_fake_detector("rig", scripted);
    vision::GestureIO io;
    io.put = [this](json p) { out.push_back(std::move(p)); };
    io.cart_mode = [this] { return mode; };
    io.person = [this](int k) { return person[static_cast<std::size_t>(k)]; };
    io.now = [] { return std::chrono::system_clock::now(); };
    io.steady = [this] { return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(clock))); };
    io.sleep = [this](double s) { out.push_back(json{{"sleep", s}}); };
    io.print = [this](const std::string& s) { printed.push_back(s); };
    io.show = [this](const cv::Mat& m) { shown.push_back(m.clone()); };
    auto detector = with_detector ? std::make_shared<vision::handDetector>(conf) : nullptr;
    loop = std::make_unique<vision::GestureLoop>(conf, detector, io);
    loop->start();
    out.clear();
  }
  ~Rig() { platform::hands::clear_fake_detector("rig"); }

  // One pass with a 640 x 480 frame (the loop works at 320 x 240) showing `pose`.
  void pass(Pose pose) {
    platform::hands::Result r;
    if (pose != Pose::none) r.multi_hand_landmarks.push_back(platform::hands::hand_from_pixels(hand_points(pose), 320, 240));
    scripted->push(r);
    if (loop->detector_ready()) loop->frame_pass(cv::Mat(480, 640, CV_8UC3, cv::Scalar(0, 0, 0)));
    loop->timeout_test();
  }
  // The texts put (commands) and the status texts, in order.
  std::vector<std::string> commands() const {
    std::vector<std::string> c;
    for (const auto& p : out)
      if (p.is_string()) c.push_back(p.get<std::string>());
    return c;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> s;
    for (const auto& p : out)
      if (p.is_array() && p.size() == 3) s.push_back(p[1].get<std::string>());
    return s;
  }

  std::shared_ptr<vision::Conf> conf;
  std::shared_ptr<platform::hands::ScriptedDetector> scripted;
  std::unique_ptr<vision::GestureLoop> loop;
  std::vector<json> out;
  std::vector<std::string> printed;
  std::vector<cv::Mat> shown;
  std::int32_t mode = 0;
  std::array<std::int32_t, 4> person{0, 0, 0, 0};
  double clock = 1000;
};

}  // namespace finger_test
