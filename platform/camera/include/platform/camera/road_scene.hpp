#pragma once
// The synthetic road scene: a grey road with a dashed centre line running from the bottom of
// the picture to the horizon across a grass field, seen in perspective from a cart on it. The
// road bends left and right in turn (one full swing every 400 frames); frame i is always the
// same picture.

#include <opencv2/core.hpp>

#include <cstdint>

namespace platform::camera {

cv::Mat road_frame(std::int64_t index, int width, int height);
// Where the road lies in that picture: 255 road (the centre line included), 0 elsewhere.
cv::Mat road_truth(std::int64_t index, int width, int height);

}  // namespace platform::camera
