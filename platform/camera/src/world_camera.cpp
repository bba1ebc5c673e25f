#include "platform/camera/world_camera.hpp"

#include <time.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "source_camera.hpp"
#include "world/pose_io.hpp"
#include "world/render.hpp"
#include "world/scenario.hpp"
#include "world/truth_ring.hpp"

namespace platform::camera {

namespace {

using detail::json;
using detail::value_or;

double monotonic_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

class WorldCamera final : public detail::SourceCamera {
 public:
  explicit WorldCamera(const json& desc)
      : SourceCamera(desc),
        renderer_(world::load_scenario(required(desc, "scenario"), value_or<std::string>(desc, "sprites", ""))),
        pose_path_(value_or<std::string>(desc, "pose", "")),
        csv_path_(value_or<std::string>(desc, "truth_csv", "")),
        ring_path_(value_or<std::string>(desc, "truth_ring", "")),
        clock_path_(value_or<std::string>(desc, "clock_file", "")) {}

  ~WorldCamera() override { close_csv(); }

 protected:
  bool open_device(int) override {
    start_ = scenario_start();
    if (!pose_path_.empty()) pose_.emplace(pose_path_);
    if (!ring_path_.empty()) ring_.emplace(ring_path_);
    if (!csv_path_.empty()) {
      csv_ = std::fopen(csv_path_.c_str(), "a");
      if (!csv_) return false;
      std::fseek(csv_, 0, SEEK_END);
      if (std::ftell(csv_) == 0) std::fputs("frame,t,walker,followed,x,y,visible,bx,by,bw,bh,present\n", csv_);
      std::fflush(csv_);
    }
    return true;
  }

  void release() override {
    close_csv();
    ring_.reset();
    pose_.reset();
  }

  cv::Mat next_picture(int width, int height) override {
    const world::Scenario& s = renderer_.scenario();
    world::Pose2 cart = s.cart_start;
    if (pose_)
      if (auto p = pose_->read()) cart = world::compose(s.cart_start, {p->x, p->y, p->heading});
    const double now = monotonic_now();
    // A script may set the clock file at any time (say, when it asks the cart to follow).
    if (!clock_path_.empty())
      if (const auto t = read_clock()) start_ = *t;
    cv::Mat bgr;
    const auto truth = renderer_.render(cart, std::max(0.0, now - start_), width, height, bgr);
    const std::uint64_t frame = frame_++;
    if (csv_) {
      for (const auto& w : truth) {
        // Positions in the pose record's frame (the cart's start), where the cart's own are; a
        // walker not in the world is at a parked point, which "present" 0 tells.
        double x, y;
        world::to_frame(s.cart_start, w.x, w.y, x, y);
        std::fprintf(csv_, "%llu,%.6f,%d,%d,%.4f,%.4f,%d,%d,%d,%d,%d,%d\n", static_cast<unsigned long long>(frame),
                     now, w.walker, w.followed ? 1 : 0, x, y, w.visible ? 1 : 0, w.box.x, w.box.y, w.box.width,
                     w.box.height, w.present ? 1 : 0);
      }
      std::fflush(csv_);
    }
    if (ring_) {
      world::TruthFrame f;
      f.frame = frame;
      f.t = now;
      f.width = width;
      f.height = height;
      f.heading = cart.heading;
      f.focal = world::CameraModel(s.camera, width, height).focal_px();
      for (const auto& w : truth) {
        if (!w.visible || f.count >= world::kTruthMaxBoxes) continue;
        f.boxes[static_cast<std::size_t>(f.count++)] = {
            static_cast<float>(w.box.x), static_cast<float>(w.box.y), static_cast<float>(w.box.width),
            static_cast<float>(w.box.height), static_cast<float>(w.seen), w.walker, w.followed ? 1 : 0, 0};
      }
      f.thumb = world::thumbnail(bgr);
      ring_->publish(f);
    }
    return bgr;
  }

 private:
  static std::string required(const json& desc, const char* key) {
    if (!desc.is_object() || !desc.contains(key) || !desc.at(key).is_string())
      throw std::invalid_argument(fmt::format("world camera needs \"{}\"", key));
    return desc.at(key).get<std::string>();
  }

  // Scenario time 0: the first opening of the camera. With a clock file, the time it holds
  // (read at every frame; it may lie ahead, the walkers wait at their starts until then); a
  // missing one is written with the first opening's time, so a restarted capture does not
  // start the walkers' paths again.
  double scenario_start() {
    const double now = monotonic_now();
    if (clock_path_.empty()) return started_ ? *started_ : (started_ = now, now);
    if (const auto t = read_clock()) return *t;
    std::ofstream(clock_path_, std::ios::trunc) << fmt::format("{:.6f}\n", now);
    return now;
  }

  std::optional<double> read_clock() const {
    double t = 0;
    if (std::ifstream in(clock_path_); in >> t && std::isfinite(t) && t > 0) return t;
    return std::nullopt;
  }

  void close_csv() {
    if (csv_) std::fclose(csv_);
    csv_ = nullptr;
  }

  world::Renderer renderer_;
  std::string pose_path_, csv_path_, ring_path_, clock_path_;
  std::optional<world::PoseReader> pose_;
  std::optional<world::TruthRingWriter> ring_;
  std::FILE* csv_ = nullptr;
  std::optional<double> started_;
  double start_ = 0;
  std::uint64_t frame_ = 0;
};

}  // namespace

std::unique_ptr<Camera> make_world_camera(const nlohmann::ordered_json& desc) {
  return std::make_unique<WorldCamera>(desc);
}

}  // namespace platform::camera
