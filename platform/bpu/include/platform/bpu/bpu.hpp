#pragma once
// The accelerator's inference library as the detectors use it: load a model file, read its
// input shape, run `forward` on one NV12 image and read each output tensor through
// `buffer()` as float values laid out batch x height x width x channels.
//
// `load` picks the backend from the path:
//   "fake:NAME"                       a scripted model a test registered (fake.hpp)
//   "builtin:hog-person-yolov3[?...]" the built-in CPU person model (hog.hpp), emitting the
//   "builtin:hog-person-fcos[?...]"   tensors the named decoder reads
//   "builtin:road-colour"             the built-in CPU road model (road.hpp): a class map
//   "truth:yolov3?ring=PATH..."       the simulated world's true people (truth.hpp), in the
//   "truth:fcos?ring=PATH..."         tensors the named decoder reads
//   "*.onnx", "*.cfg" (Darknet)       OpenCV's dnn module on the CPU (dnn.hpp), with an
//                                     optional sidecar "<path>.json"
// Anything else (the board's own model files among them) fails to load with an error.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform::bpu {

// Any failure of this layer: unreadable model, wrong input size, backend error.
struct BpuError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One output tensor, values row-major in batch, height, width, channels order.
struct Tensor {
  std::array<int, 4> shape{};  // batch, height, width, channels
  std::vector<float> data;

  Tensor() = default;
  Tensor(std::array<int, 4> s, float fill = 0.0f);
  Tensor(std::array<int, 4> s, std::vector<float> values);  // throws when sizes differ

  std::span<const float> buffer() const { return data; }
  std::size_t count() const;
  int batch() const { return shape[0]; }
  int height() const { return shape[1]; }
  int width() const { return shape[2]; }
  int channels() const { return shape[3]; }
  float& at(int n, int h, int w, int c);
  float at(int n, int h, int w, int c) const;
};

// The network input, in pixels of the NV12 image `forward` takes.
struct InputShape {
  int height = 0;
  int width = 0;
  // Bytes of one NV12 image of this size.
  std::size_t nv12_size() const {
    return static_cast<std::size_t>(height) * static_cast<std::size_t>(width) * 3 / 2;
  }
};

class Model {
 public:
  virtual ~Model() = default;
  virtual InputShape input_shape() const = 0;
  // One NV12 image of the input shape in, the outputs in the model's own order out.
  virtual std::vector<Tensor> forward(std::span<const std::uint8_t> nv12) = 0;
};

using ModelList = std::vector<std::shared_ptr<Model>>;

// Loads every model the file holds (the detectors use element 0). Throws BpuError when the
// file is missing, unreadable or of a kind no backend reads; a backend may also return an
// empty list, which callers treat as a failed load.
ModelList load(const std::string& path);

// Checks the length of an NV12 buffer against the model's input; throws BpuError.
void check_nv12(std::span<const std::uint8_t> nv12, InputShape shape);

}  // namespace platform::bpu
