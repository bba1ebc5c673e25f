#include "world/scenario.hpp"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace world {

namespace fs = std::filesystem;
using nlohmann::json;

Pose2 compose(const Pose2& outer, const Pose2& inner) {
  const double c = std::cos(outer.heading), s = std::sin(outer.heading);
  return {outer.x + c * inner.x - s * inner.y, outer.y + s * inner.x + c * inner.y, outer.heading + inner.heading};
}

void to_frame(const Pose2& frame, double x, double y, double& fx, double& fy) {
  const double c = std::cos(frame.heading), s = std::sin(frame.heading);
  const double dx = x - frame.x, dy = y - frame.y;
  fx = c * dx + s * dy;
  fy = -s * dx + c * dy;
}

WalkerState Walker::at(double t) const {
  WalkerState s;
  if (t < appear_s || (vanish_s && t >= *vanish_s) || legs.empty()) return s;
  s.present = true;
  const Leg* leg = &legs.back();
  for (const auto& l : legs)
    if (t < l.t1) {
      leg = &l;
      break;
    }
  const double span = leg->t1 - leg->t0;
  const double a = span > 0 ? std::clamp((t - leg->t0) / span, 0.0, 1.0) : 1.0;
  s.x = leg->x0 + a * (leg->x1 - leg->x0);
  s.y = leg->y0 + a * (leg->y1 - leg->y0);
  s.moving = t < leg->t1 && (leg->x0 != leg->x1 || leg->y0 != leg->y1);
  return s;
}

namespace {

[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("scenario: " + what); }

double number(const json& j, const char* key, double fallback) {
  if (!j.contains(key)) return fallback;
  if (!j.at(key).is_number()) bad(std::string("\"") + key + "\" must be a number");
  return j.at(key).get<double>();
}

std::pair<double, double> point(const json& j, const std::string& what) {
  if (!j.is_array() || j.size() != 2 || !j[0].is_number() || !j[1].is_number())
    bad(what + " must be [x, y] in metres");
  return {j[0].get<double>(), j[1].get<double>()};
}

Walker parse_walker(const json& j, std::size_t index, const std::string& sprite_dir) {
  if (!j.is_object()) bad("every walker is an object");
  Walker w;
  w.name = j.value("name", "walker" + std::to_string(index));
  const std::string what = "walker \"" + w.name + "\"";
  if (!j.contains("sprite") || !j.at("sprite").is_string()) bad(what + " needs a \"sprite\"");
  fs::path sprite = j.at("sprite").get<std::string>();
  w.sprite = (sprite.is_absolute() ? sprite : fs::path(sprite_dir) / sprite).string();
  w.height_m = number(j, "height", 1.7);
  if (w.height_m <= 0) bad(what + ": \"height\" must be above 0");
  w.followed = j.value("followed", false);
  w.appear_s = number(j, "appear", 0.0);
  double speed = number(j, "speed", 1.2);
  if (!j.contains("start")) bad(what + " needs a \"start\" point");
  auto [x, y] = point(j.at("start"), what + " \"start\"");
  double t = w.appear_s;
  if (!j.contains("path") || !j.at("path").is_array()) bad(what + " needs a \"path\" list");
  for (const auto& step : j.at("path")) {
    if (!step.is_object()) bad(what + ": every path step is an object");
    if (step.contains("wait")) {
      const double d = number(step, "wait", 0);
      if (d < 0) bad(what + ": a wait cannot be negative");
      w.legs.push_back({t, t + d, x, y, x, y});
      t += d;
    } else if (step.contains("to")) {
      auto [nx, ny] = point(step.at("to"), what + " \"to\"");
      const double dist = std::hypot(nx - x, ny - y);
      double d;
      if (step.contains("at")) {
        // A time of arrival instead of a speed.
        d = number(step, "at", 0) - t;
        if (d <= 0) bad(what + ": \"at\" " + std::to_string(number(step, "at", 0)) + " s is not after the step's start");
      } else {
        const double v = number(step, "speed", speed);
        if (v <= 0) bad(what + ": a speed must be above 0");
        d = dist / v;
      }
      w.legs.push_back({t, t + d, x, y, nx, ny});
      t += d;
      x = nx;
      y = ny;
    } else {
      bad(what + ": a path step has \"to\" or \"wait\"");
    }
  }
  if (w.legs.empty()) w.legs.push_back({t, t, x, y, x, y});
  const std::string after = j.value("after", "stay");
  if (after == "vanish") {
    w.vanish_s = t;
  } else if (after != "stay") {
    bad(what + ": \"after\" is \"stay\" or \"vanish\"");
  }
  return w;
}

}  // namespace

Scenario parse_scenario(const json& j, const std::string& sprite_dir) {
  if (!j.is_object()) bad("the file holds one object");
  Scenario s;
  s.name = j.value("name", "");
  s.duration_s = number(j, "duration", 30);
  if (s.duration_s <= 0) bad("\"duration\" must be above 0");
  if (j.contains("cart")) {
    const auto& c = j.at("cart");
    auto [x, y] = c.contains("start") ? point(c.at("start"), "cart \"start\"") : std::pair{0.0, 0.0};
    s.cart_start = {x, y, number(c, "heading_deg", 0) * M_PI / 180};
  }
  if (j.contains("camera")) {
    const auto& c = j.at("camera");
    if (!c.is_object()) bad("\"camera\" is an object");
    s.camera.height_m = number(c, "height_m", s.camera.height_m);
    s.camera.tilt_deg = number(c, "tilt_deg", s.camera.tilt_deg);
    s.camera.hfov_deg = number(c, "hfov_deg", s.camera.hfov_deg);
    if (c.contains("resolution")) {
      const auto& r = c.at("resolution");
      if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() || !r[1].is_number_integer())
        bad("camera \"resolution\" is [width, height]");
      s.camera.width = r[0].get<int>();
      s.camera.height = r[1].get<int>();
    }
    s.camera.fps = static_cast<int>(number(c, "fps", s.camera.fps));
    if (s.camera.height_m <= 0 || s.camera.hfov_deg <= 0 || s.camera.hfov_deg >= 170 || s.camera.width <= 0 ||
        s.camera.height <= 0 || s.camera.fps <= 0)
      bad("camera values out of range");
  }
  if (j.contains("keep")) {
    s.keep_min_m = number(j.at("keep"), "min", s.keep_min_m);
    s.keep_max_m = number(j.at("keep"), "max", s.keep_max_m);
    if (s.keep_min_m < 0 || s.keep_max_m <= s.keep_min_m) bad("\"keep\" needs 0 <= min < max");
  }
  if (!j.contains("walkers") || !j.at("walkers").is_array() || j.at("walkers").empty())
    bad("\"walkers\" lists at least one walker");
  for (const auto& w : j.at("walkers")) {
    s.walkers.push_back(parse_walker(w, s.walkers.size(), sprite_dir));
    if (s.walkers.back().followed) {
      if (s.followed >= 0) bad("only one walker is followed");
      s.followed = static_cast<int>(s.walkers.size()) - 1;
    }
  }
  if (s.followed < 0) bad("one walker has \"followed\": true");
  return s;
}

Scenario load_scenario(const std::string& path, const std::string& sprite_dir) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("scenario: cannot read " + path);
  json j;
  try {
    j = json::parse(in, nullptr, true, true);
  } catch (const json::exception& e) {
    throw std::invalid_argument("scenario " + path + ": " + e.what());
  }
  const fs::path dir = sprite_dir.empty() ? fs::absolute(path).parent_path().parent_path() / "data" / "walkers"
                                          : fs::path(sprite_dir);
  Scenario s = parse_scenario(j, dir.string());
  if (s.name.empty()) s.name = fs::path(path).stem().string();
  return s;
}

}  // namespace world
