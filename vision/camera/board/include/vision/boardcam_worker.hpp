#pragma once
// The body of the on-board camera stream's capture worker (kind BoardCamProcess).

#include "platform/camera/camera.hpp"
#include "platform/ipc/launch.hpp"
#include "platform/ipc/queue.hpp"
#include "vision/boardcam.hpp"
#include "vision/conf.hpp"

#include <memory>
#include <string>

namespace vision {

// What start() hands the worker besides the queues, the configuration and the shared page:
// the class counter when it launched the worker, and the name the frame block gets.
struct ProduceFramesStart {
  int count = 0;
  std::string block_name;
};

// Opens the camera, creates and announces the frame block on the first image and keeps it
// filled until the exit command or an error; closes and removes the block on every way out
// it controls. Errors while setting up reach the caller. `camera` null: built from the
// camera entry's "backend" description.
void produce_frames(platform::ipc::Queue& queueIn, platform::ipc::Queue& queueOut, const Conf& conf,
                    const json& camera_conf, BoardCamShared& shared, const ProduceFramesStart& start,
                    std::unique_ptr<platform::camera::Camera> camera = nullptr);

}  // namespace vision
