#pragma once
// A hand-landmark model file a user supplies (ONNX), run by OpenCV's dnn on the CPU. The
// sidecar "<model>.json" says how to feed and read it:
//   {
//     "input":  {"width": 224, "height": 224, "scale": 0.00392156862745098,
//                "mean": [0, 0, 0], "rgb": true},
//     "landmarks": "output_name",     // 63 values: x, y, z of 21 points in input pixels
//     "score": "score_name",          // one value: the hand's presence (logit or 0..1)
//     "handedness": "hand_name",      // optional: one value, > 0.5 = right hand
//     "score_is_logit": true,         // default true
//     "min_score": 0.5                // below it no hand is reported (default 0.5)
//   }
// The model sees the whole image (no palm detector in front), so it reports at most one
// hand.

#include "platform/hands/hands.hpp"

namespace platform::hands {

std::unique_ptr<Detector> load_dnn(const std::string& path, const Options& options);

}  // namespace platform::hands
