#pragma once
// A scenario of the simulated world: how long it runs, where the cart starts, the camera on
// the cart, and the walkers with their scripted paths (README: "Scenario files").

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace world {

// A pose on the floor: metres, heading in radians counter-clockwise from +x.
struct Pose2 {
  double x = 0, y = 0, heading = 0;
};

// `inner` given in the frame of `outer` (composition outer * inner).
Pose2 compose(const Pose2& outer, const Pose2& inner);
// The point (x, y) of the world in the frame of `frame`.
void to_frame(const Pose2& frame, double x, double y, double& fx, double& fy);

struct CameraMount {
  double height_m = 1.0;    // optical centre above the floor
  double tilt_deg = 15.0;   // downwards
  double hfov_deg = 60.0;   // horizontal field of view; pixels are square
  int width = 640;          // the picture the camera delivers by default
  int height = 480;
  int fps = 10;
};

// Where a walker is at one scenario time.
struct WalkerState {
  double x = 0, y = 0;     // out of the world: its path's first or last point
  bool present = false;  // false before it appears and after it vanished
  bool moving = false;
};

struct Walker {
  // One stretch of the path, resolved to times: from (x0, y0) at t0 to (x1, y1) at t1 (the
  // same point for a stop).
  struct Leg {
    double t0, t1, x0, y0, x1, y1;
  };
  std::string name;
  std::string sprite;  // full path of the BGRA picture
  double height_m = 1.7;
  bool followed = false;
  double appear_s = 0;           // not in the world before this
  std::optional<double> vanish_s;  // not in the world from this on
  std::vector<Leg> legs;         // in time order, contiguous

  WalkerState at(double t) const;
  double end_s() const { return legs.empty() ? appear_s : legs.back().t1; }
};

struct Scenario {
  std::string name;
  double duration_s = 30;
  Pose2 cart_start;
  CameraMount camera;
  std::vector<Walker> walkers;
  int followed = -1;  // index into walkers
  double keep_min_m = 0.7, keep_max_m = 4.0;
};

// The camera a vision configuration describes: resolution and frame rate of its chosen
// camera entry; the field of view fitted to its horizontal bearing table; the height and
// downward tilt fitted to its distance table (a tilted pinhole of that field of view).
// Throws std::invalid_argument when an entry is missing or malformed.
CameraMount camera_from_vision(const nlohmann::json& vision_conf);

// Parses a scenario; relative sprite names are taken from `sprite_dir`, a relative
// `camera.from_vision` path from `base_dir`. Throws std::invalid_argument naming the fault
// for a malformed scenario.
Scenario parse_scenario(const nlohmann::json& j, const std::string& sprite_dir, const std::string& base_dir = ".");
// Reads NAME.json; sprites come from "../data/walkers" beside the scenario folder unless
// `sprite_dir` is given.
Scenario load_scenario(const std::string& path, const std::string& sprite_dir = {});

}  // namespace world
