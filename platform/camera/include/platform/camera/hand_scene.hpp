#pragma once
// The synthetic hand scene: a plain backdrop with one drawn hand (skin colour, fingers up)
// that shows each hand sign in turn, so the hand-gesture worker can be tried without a
// camera. Camera backend {"type": "hand", "hold": frames per sign (default 45),
// "paced": true}.

#include "platform/camera/camera.hpp"

#include <cstdint>
#include <memory>

namespace platform::camera {

enum class HandPose { none, palm, fist, yeah };

// One picture of the hand showing `pose` (none: the backdrop alone), centred, its palm a
// twelfth of the height across in radius.
cv::Mat hand_frame(HandPose pose, int width, int height);
// The sign frame `index` shows: palm, none, fist, none, V sign, none, each for `hold` frames.
HandPose hand_scene_pose(std::int64_t index, int hold);
// The scene's camera (the "hand" backend).
std::unique_ptr<Camera> make_hand_scene_camera(const nlohmann::ordered_json& desc);

}  // namespace platform::camera
