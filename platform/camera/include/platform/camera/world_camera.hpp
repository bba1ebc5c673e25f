#pragma once
// The simulated world's camera (backend "world"): the view from the simulated cart's pose
// of a scenario of scripted walkers (platform/world), with the walkers' ground truth written
// as it renders. Settings (README: "Camera backends"): "scenario" (required), "pose",
// "truth_csv", "truth_ring", "clock_file", "sprites", "paced".

#include "platform/camera/camera.hpp"

#include <memory>

namespace platform::camera {

std::unique_ptr<Camera> make_world_camera(const nlohmann::ordered_json& desc);

}  // namespace platform::camera
