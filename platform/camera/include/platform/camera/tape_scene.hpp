#pragma once
// A synthetic scene for the tape calibration: a grey floor seen in perspective with a
// rectangle of blue tape laid on it, a band of wall above the horizon and the frame number
// in the top-left corner. The picture never moves (a calibration stands still); only the
// frame number changes.

#include "platform/camera/camera.hpp"

#include <array>

namespace platform::camera {

struct TapeScene {
  // Outer corners of the tape in the picture: top-left, top-right, bottom-right, bottom-left.
  std::array<cv::Point2f, 4> corners;
  cv::Scalar tape_bgr;
};

// The layout at the given picture size (the corners scale with it).
TapeScene tape_scene_layout(int width, int height);
// Picture i of the scene.
cv::Mat tape_scene_frame(std::int64_t index, int width, int height);
// The camera backend {"type": "tape_scene", "paced": bool (default true)}.
std::unique_ptr<Camera> make_tape_scene_camera(const nlohmann::ordered_json& description);

}  // namespace platform::camera
