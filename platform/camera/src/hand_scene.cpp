/*
 * Draws a flat cartoon hand that steps through a fixed cycle of poses, so a given frame number
 * yields the same picture every time. The camera class keeps a frame counter and passes it to
 * hand_scene_pose, whose answer hand_frame draws at the size asked for. Pacing and NV12 conversion
 * happen in SourceCamera::get_img, which calls next_picture.
 */
#include "platform/camera/hand_scene.hpp"

#include "source_camera.hpp"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace platform::camera {

namespace {

const cv::Scalar kBackdrop(150, 120, 90);  // BGR: a cool blue-grey wall, far from skin
const cv::Scalar kSkin(140, 170, 220);

cv::Point at(cv::Point2d c, double r, double dx, double dy) {
  return cv::Point(static_cast<int>(std::lround(c.x + dx * r)), static_cast<int>(std::lround(c.y + dy * r)));
}

class HandSceneCamera final : public detail::SourceCamera {
 public:
  explicit HandSceneCamera(const nlohmann::ordered_json& desc)
      : SourceCamera(desc), hold_(desc.value("hold", 45)) {
    // Checked here so that a bad description fails at construction, before any frame is drawn.
    if (hold_ <= 0) throw std::invalid_argument("hand scene: \"hold\" must be a positive number of frames");
  }

 protected:
  bool open_device(int) override { return true; }
  cv::Mat next_picture(int width, int height) override {
    // The counter advances once per picture and closing does not reset it, so a reopened camera
    // carries on mid-cycle.
    return hand_frame(hand_scene_pose(index_++, hold_), width, height);
  }

 private:
  int hold_;
  std::int64_t index_ = 0;
};

}  // namespace

HandPose hand_scene_pose(std::int64_t index, int hold) {
  static constexpr HandPose order[] = {HandPose::palm, HandPose::none, HandPose::fist,
                                       HandPose::none, HandPose::yeah, HandPose::none};
  // With hold 45, index 100 gives 100 / 45 = 2, the fist, and the cycle repeats after 270 frames.
  // The max prevents division by zero; index must not be negative.
  return order[(index / std::max(1, hold)) % 6];
}

cv::Mat hand_frame(HandPose pose, int width, int height) {
  cv::Mat img(height, width, CV_8UC3, kBackdrop);
  if (pose == HandPose::none) return img;
  // The hand scales with height alone: 480 rows give r = 40 and fingers 17 pixels thick, whatever
  // the width.
  const double r = height / 12.0;
  const cv::Point2d c(width / 2.0, height / 2.0 + r);
  const int finger = std::max(2, static_cast<int>(std::lround(0.42 * r)));
  // Forearm and palm.
  cv::rectangle(img, at(c, r, -0.7, 0.5), at(c, r, 0.7, 2.6), kSkin, cv::FILLED);
  cv::circle(img, at(c, r, 0, 0), static_cast<int>(std::lround(r)), kSkin, cv::FILLED);
  cv::ellipse(img, at(c, r, 0, -0.35), cv::Size(static_cast<int>(0.95 * r), static_cast<int>(0.75 * r)), 0, 0, 360,
              kSkin, cv::FILLED);
  // Fingers from the index (next to the thumb, on the image's right) to the little finger.
  static constexpr double root_x[4] = {0.66, 0.22, -0.22, -0.66};
  static constexpr double length[4] = {1.9, 2.1, 1.95, 1.6};
  static constexpr double lean_deg[4] = {12, 4, -4, -12};
  const bool extended[3][4] = {{true, true, true, true}, {false, false, false, false}, {true, true, false, false}};
  const int which = pose == HandPose::palm ? 0 : pose == HandPose::fist ? 1 : 2;
  for (int f = 0; f < 4; ++f) {
    const cv::Point root = at(c, r, root_x[f], -0.7);
    if (extended[which][f]) {
      const double a = lean_deg[f] * CV_PI / 180.0;
      // Image y grows downward, so subtracting the cosine points the finger up; a positive lean
      // tips it right.
      const cv::Point tip = at(c, r, root_x[f] + length[f] * std::sin(a), -0.7 - length[f] * std::cos(a));
      cv::line(img, root, tip, kSkin, finger, cv::LINE_AA);
    } else {
      cv::circle(img, at(c, r, root_x[f], -0.85), finger / 2 + 1, kSkin, cv::FILLED);
    }
  }
  // Thumb: out to the side on the open palm, folded across it otherwise.
  if (pose == HandPose::palm)
    cv::line(img, at(c, r, 0.7, 0.3), at(c, r, 2.0, -0.6), kSkin, finger, cv::LINE_AA);
  return img;
}

std::unique_ptr<Camera> make_hand_scene_camera(const nlohmann::ordered_json& desc) {
  return std::make_unique<HandSceneCamera>(desc);
}

}  // namespace platform::camera
