// The synthetic scene with a hand over the lens now and then: the walker scene for
// `uncovered_seconds`, then an even, nearly black picture for `covered_seconds`, over and
// over, timed from open_cam. It lets the cover-the-lens gesture be tried without a camera.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "platform/camera/camera.hpp"

namespace platform::camera {

namespace {

using json = nlohmann::ordered_json;
using steady = std::chrono::steady_clock;

double seconds_key(const json& desc, const char* key, double fallback) {
  if (!desc.contains(key) || desc.at(key).is_null()) return fallback;
  const double v = desc.at(key).get<double>();
  if (!(v >= 0)) throw std::invalid_argument(std::string("lens_covered: '") + key + "' must be a number of seconds");
  return v;
}

class LensCoveredCamera final : public Camera {
 public:
  explicit LensCoveredCamera(const json& desc)
      : uncovered_(seconds_key(desc, "uncovered_seconds", 4.0)),
        covered_(seconds_key(desc, "covered_seconds", 2.0)),
        scene_(make_camera(json{{"type", "synthetic"}, {"paced", desc.value("paced", true)}})) {
    if (uncovered_ + covered_ <= 0) throw std::invalid_argument("lens_covered: the phases take no time");
  }

  int open_cam(int pipe_id, int video_index, int fps, int width, int height, int raw_height, int raw_width) override {
    opened_ = steady::now();
    return scene_->open_cam(pipe_id, video_index, fps, width, height, raw_height, raw_width);
  }
  int open_cam(int pipe_id, int video_index, int fps, const std::vector<int>& width,
               const std::vector<int>& height) override {
    opened_ = steady::now();
    return scene_->open_cam(pipe_id, video_index, fps, width, height);
  }

  std::optional<Bytes> get_img(int module, int width, int height) override {
    auto img = scene_->get_img(module, width, height);  // paced like the scene
    if (!img || !covered_now()) return img;
    // A hand over the lens: luma 16 (black) everywhere, chroma neutral.
    const std::size_t y_size = static_cast<std::size_t>(width) * height;
    std::fill(img->begin(), img->begin() + y_size, 16);
    std::fill(img->begin() + y_size, img->end(), 128);
    return img;
  }

  int close_cam() override { return scene_->close_cam(); }

 private:
  bool covered_now() const {
    const double t = std::chrono::duration<double>(steady::now() - opened_).count();
    return std::fmod(t, uncovered_ + covered_) >= uncovered_;
  }

  double uncovered_, covered_;
  std::unique_ptr<Camera> scene_;
  steady::time_point opened_ = steady::now();
};

}  // namespace

std::unique_ptr<Camera> make_lens_covered_camera(const json& desc) { return std::make_unique<LensCoveredCamera>(desc); }

}  // namespace platform::camera
