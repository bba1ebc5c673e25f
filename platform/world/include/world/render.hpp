#pragma once
// What the cart's camera sees of the simulated world: a pinhole camera at the cart's pose,
// a textured floor, a plain background above the horizon and the walkers as upright
// pictures facing the camera, drawn far to near; with the ground truth of every walker.

#include <opencv2/core.hpp>

#include <optional>
#include <vector>

#include "world/scenario.hpp"

namespace world {

// The camera of one picture size. Camera axes: x right, y down, z along the optical axis;
// the axis points along the cart's heading, tilted down by `tilt`.
class CameraModel {
 public:
  CameraModel(const CameraMount& mount, int width, int height);
  // Pixel of a world point (x, y on the floor, z up) seen from the cart at `cart`; nothing
  // when it lies behind the camera or closer than 10 cm along the axis.
  std::optional<cv::Point2d> project(const Pose2& cart, double x, double y, double z) const;
  // The point's coordinates along the camera axes.
  cv::Point3d to_camera(const Pose2& cart, double x, double y, double z) const;
  double focal_px() const { return f_; }
  int width() const { return w_; }
  int height() const { return h_; }
  const CameraMount& mount() const { return mount_; }

 private:
  CameraMount mount_;
  int w_, h_;
  double f_, cx_, cy_, cos_, sin_;
  friend class Renderer;
};

// One walker in one rendered picture.
struct WalkerTruth {
  int walker = 0;         // index in the scenario
  bool followed = false;
  double x = 0, y = 0;    // world position, m
  bool present = false;   // in the world at this time
  bool visible = false;   // some of its picture shows in the frame
  cv::Rect box;           // its picture's bounds within the frame (empty when not visible)
  double seen = 0;        // part of its picture (within the frame) not hidden by nearer walkers
  double distance = 0;    // ground distance from the camera, m
  double bearing_deg = 0; // from the camera's heading, positive to the right
};

class Renderer {
 public:
  // Loads the walkers' pictures; throws std::runtime_error for an unreadable one.
  explicit Renderer(const Scenario& scenario);
  // Draws the view from `cart` (world frame) at scenario time `t` into `bgr` (made
  // width x height, 8-bit BGR) and returns every walker's truth in scenario order.
  std::vector<WalkerTruth> render(const Pose2& cart, double t, int width, int height, cv::Mat& bgr) const;
  const Scenario& scenario() const { return scenario_; }

 private:
  void draw_floor(const CameraModel& cam, const Pose2& cart, cv::Mat& bgr) const;
  Scenario scenario_;
  std::vector<cv::Mat> sprites_;  // BGRA
};

// The scenario as seen from above: the cart with its heading and camera view, the walkers
// (the followed one highlighted) and their paths; `metres` wide around the cart.
cv::Mat render_map(const Scenario& scenario, const Pose2& cart, double t, int size_px = 480, double metres = 24);

}  // namespace world
