/*
 * Picks the backend for a model path and supplies what the backends share: the four-axis float
 * tensor they return and the check on their NV12 input. load tries the scheme prefixes first, then
 * the file extensions, and hands the path on; each loader builds its own models. Problems found
 * here are raised as BpuError.
 */
#include "platform/bpu/bpu.hpp"

#include "platform/bpu/dnn.hpp"
#include "platform/bpu/fake.hpp"
#include "platform/bpu/hog.hpp"
#include "platform/bpu/road.hpp"
#include "platform/bpu/truth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace platform::bpu {

namespace {
// A zero length is allowed and makes the count 0; a negative one throws before it could wrap round
// as an unsigned size.
std::size_t shape_count(const std::array<int, 4>& s) {
  std::size_t n = 1;
  for (int d : s) {
    if (d < 0) throw BpuError(fmt::format("negative tensor dimension {}", d));
    n *= static_cast<std::size_t>(d);
  }
  return n;
}

bool ends_with_nocase(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  return std::equal(tail.begin(), tail.end(), s.end() - static_cast<std::ptrdiff_t>(tail.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}
}  // namespace

Tensor::Tensor(std::array<int, 4> s, float fill) : shape(s), data(shape_count(s), fill) {}

Tensor::Tensor(std::array<int, 4> s, std::vector<float> values) : shape(s), data(std::move(values)) {
  if (data.size() != shape_count(shape))
    throw BpuError(fmt::format("tensor of shape ({}, {}, {}, {}) cannot hold {} values", shape[0],
                               shape[1], shape[2], shape[3], data.size()));
}

std::size_t Tensor::count() const { return shape_count(shape); }

// Row-major with the last axis fastest: in shape (1, 13, 13, 255), at(0, 1, 2, 3) is element (1 *
// 13 + 2) * 255 + 3 = 3828. Indices must lie within the shape.
float& Tensor::at(int n, int h, int w, int c) {
  return data[((static_cast<std::size_t>(n) * shape[1] + h) * shape[2] + w) * shape[3] + c];
}

float Tensor::at(int n, int h, int w, int c) const {
  return data[((static_cast<std::size_t>(n) * shape[1] + h) * shape[2] + w) * shape[3] + c];
}

void check_nv12(std::span<const std::uint8_t> nv12, InputShape shape) {
  // NV12 keeps one chroma pair for each 2x2 block of pixels, so both sides must be even.
  if (shape.width <= 0 || shape.height <= 0 || shape.width % 2 || shape.height % 2)
    throw BpuError(fmt::format("model input {}x{} is not an even NV12 size", shape.width, shape.height));
  if (nv12.size() != shape.nv12_size())
    throw BpuError(fmt::format("NV12 input of {} bytes, the model takes {}x{} ({} bytes)", nv12.size(),
                               shape.width, shape.height, shape.nv12_size()));
}

ModelList load(const std::string& path) {
  if (path.rfind("fake:", 0) == 0) return load_fake(path.substr(5));
  if (path.rfind("truth:", 0) == 0) return load_truth(path);
  // Must stand before the plain "builtin:" test, which would match the road paths too.
  if (path.rfind("builtin:road", 0) == 0) return load_builtin_road(path);
  if (path.rfind("builtin:", 0) == 0) return load_builtin(path);
  if (ends_with_nocase(path, ".onnx") || ends_with_nocase(path, ".cfg")) return load_dnn(path);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw BpuError(fmt::format("model file not found: {}", path));
  throw BpuError(fmt::format("no backend reads this model file: {}", path));
}

}  // namespace platform::bpu
