#pragma once
// The picture in a model's NV12 input, for the backends that compute on the CPU.

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <span>

#include "platform/bpu/bpu.hpp"

namespace platform::bpu {

// Checks the buffer against the model's input (BpuError) and converts it to BGR.
inline cv::Mat bgr_from_nv12(std::span<const std::uint8_t> nv12, InputShape shape) {
  check_nv12(nv12, shape);
  const cv::Mat yuv(shape.height * 3 / 2, shape.width, CV_8UC1, const_cast<std::uint8_t*>(nv12.data()));
  cv::Mat bgr;
  cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_NV12);
  return bgr;
}

}  // namespace platform::bpu
