/*
 * Turns a JSON scenario into checked data and tells where a walker is at a given time.
 * load_scenario reads the file and hands the JSON to parse_scenario, which runs parse_checked and,
 * for each walker, parse_walker. Path steps become a chain of timed straight legs, which
 * Walker::at later interpolates. The camera can first be derived from a vision configuration by
 * camera_from_vision, then overridden key by key. Values the checks reject, and errors of the JSON
 * library, leave as std::invalid_argument.
 */
#include "world/scenario.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace world {

namespace fs = std::filesystem;
using nlohmann::json;

// Rotates inner's position by outer's heading, then shifts it by outer's position. Headings are
// added without wrapping, so the sum can pass pi. Example: outer (1, 2, pi/2) with inner (3, 0, 0)
// gives (1, 5, pi/2).
Pose2 compose(const Pose2& outer, const Pose2& inner) {
  const double c = std::cos(outer.heading), s = std::sin(outer.heading);
  return {outer.x + c * inner.x - s * inner.y, outer.y + s * inner.x + c * inner.y, outer.heading + inner.heading};
}

// Undoes for a point what compose does: shift first, then rotate by the negative heading. In the
// frame (1, 2, pi/2) the world point (1, 5) has dx 0, dy 3 and becomes (3, 0).
void to_frame(const Pose2& frame, double x, double y, double& fx, double& fy) {
  const double c = std::cos(frame.heading), s = std::sin(frame.heading);
  const double dx = x - frame.x, dy = y - frame.y;
  fx = c * dx + s * dy;
  fy = -s * dx + c * dy;
}

// Relies on the legs being in time order and joined end to end, as parse_walker builds them.
WalkerState Walker::at(double t) const {
  WalkerState s;
  if (legs.empty()) return s;
  // Out of the world (not yet there, or gone) it keeps its first or last point.
  s.present = t >= appear_s && !(vanish_s && t >= *vanish_s);
  // The first leg that ends after t is used, so at a shared end time the next leg takes over. Past
  // the last end no leg matches and the last one stays chosen.
  const Leg* leg = &legs.back();
  for (const auto& l : legs)
    if (t < l.t1) {
      leg = &l;
      break;
    }
  const double span = leg->t1 - leg->t0;
  // The clamp holds the first point before the first leg and the last point after the last. A leg
  // without duration counts as finished, which avoids a division by zero. Example: a leg from 2 s
  // to 6 s with x from 0 to 8 gives a = 0.25 and x = 2 at t = 3.
  const double a = span > 0 ? std::clamp((t - leg->t0) / span, 0.0, 1.0) : 1.0;
  s.x = leg->x0 + a * (leg->x1 - leg->x0);
  s.y = leg->y0 + a * (leg->y1 - leg->y0);
  // A wait is a leg with equal end points, so it counts as present but not moving.
  s.moving = s.present && t < leg->t1 && (leg->x0 != leg->x1 || leg->y0 != leg->y1);
  return s;
}

namespace {

// Being noreturn, it can end a catch block of a function that returns a value.
[[noreturn]] void bad(const std::string& what) { throw std::invalid_argument("scenario: " + what); }

// Only a missing key takes the fallback; a key that is there with another type, null included, is
// an error.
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

// Walks the path with t, x and y holding the end of the previous leg, so each new leg starts where
// and when the last one stopped.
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
  // Used by the steps that give neither "at" nor a "speed" of their own.
  double speed = number(j, "speed", 1.2);
  if (!j.contains("start")) bad(what + " needs a \"start\" point");
  auto [x, y] = point(j.at("start"), what + " \"start\"");
  double t = w.appear_s;
  if (!j.contains("path") || !j.at("path").is_array()) bad(what + " needs a \"path\" list");
  for (const auto& step : j.at("path")) {
    if (!step.is_object()) bad(what + ": every path step is an object");
    // Tested before "to": a step holding both keys is a wait.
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
  // An empty path still gets one leg of no duration; without it Walker::at would return a default
  // state instead of the start point.
  if (w.legs.empty()) w.legs.push_back({t, t, x, y, x, y});
  const std::string after = j.value("after", "stay");
  if (after == "vanish") {
    // t is now the end of the last leg, so the walker is gone from the moment it arrives.
    w.vanish_s = t;
  } else if (after != "stay") {
    bad(what + ": \"after\" is \"stay\" or \"vanish\"");
  }
  return w;
}

}  // namespace

namespace {

// "pixel:value,..." of a pixel map entry ({"index": NAME, NAME: {"value": "..."}}).
std::vector<std::pair<double, double>> pixel_map(const json& conf, const char* key) {
  // The entry's "index" names the member whose "value" holds the text. "10:1.5,20:3" becomes (10,
  // 1.5) and (20, 3).
  if (!conf.contains(key)) bad(std::string("the vision configuration has no \"") + key + "\"");
  const json& m = conf.at(key);
  const std::string text = m.at(m.at("index").get<std::string>()).at("value").get<std::string>();
  std::vector<std::pair<double, double>> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Without a further comma, npos is cut to the text's length, so the last pair is taken whole
    // and the loop then ends. A trailing comma adds no pair.
    const std::size_t comma = std::min(text.find(',', pos), text.size());
    const std::string pair = text.substr(pos, comma - pos);
    const std::size_t colon = pair.find(':');
    if (colon == std::string::npos) bad(std::string("bad pair '") + pair + "' in " + key);
    out.emplace_back(std::stod(pair.substr(0, colon)), std::stod(pair.substr(colon + 1)));
    pos = comma + 1;
  }
  if (out.size() < 2) bad(std::string(key) + " needs two pairs or more");
  return out;
}

// Sum of squared row errors, in pixels, for a camera at height h (metres) and tilt (radians,
// positive downwards), with f in pixels. The floor at a given distance lies atan(h / distance)
// below the horizon; less the tilt, that is the angle below the optical axis. Example: h 1, 1000
// mm, tilt 0, f 500 and cy 240 predict row 740.
double distance_fit_error(const std::vector<std::pair<double, double>>& rows, double f, double cy, double h,
                          double tilt) {
  double e = 0;
  for (const auto& [row, mm] : rows) {
    const double below = std::atan(h / (mm / 1000.0)) - tilt;
    const double d = cy + f * std::tan(below) - row;
    e += d * d;
  }
  return e;
}

Scenario parse_checked(const json& j, const std::string& sprite_dir, const std::string& base_dir) {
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
    if (c.contains("from_vision")) {
      // The camera the vision's tables describe; keys given beside it still win.
      fs::path conf_path = c.at("from_vision").get<std::string>();
      if (conf_path.is_relative()) conf_path = fs::path(base_dir) / conf_path;
      std::ifstream in(conf_path);
      if (!in) bad("cannot read the vision configuration " + conf_path.string());
      s.camera = camera_from_vision(json::parse(in, nullptr, true, true));
    }
    // The value held so far is the fallback, so a key replaces only its own setting.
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
    // Checked after merging, so the rules cover derived and given values alike.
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
      // A negative index means that no followed walker has been found yet.
      if (s.followed >= 0) bad("only one walker is followed");
      s.followed = static_cast<int>(s.walkers.size()) - 1;
    }
  }
  if (s.followed < 0) bad("one walker has \"followed\": true");
  return s;
}

}  // namespace

// Derives the field of view from the horizontal bearing table, then searches for the height and
// tilt that best reproduce the floor distance table.
CameraMount camera_from_vision(const json& conf) {
  try {
    CameraMount c;
    const json& cams = conf.at("camera");
    const json& cam = cams.at(cams.at("index").get<std::string>());
    c.width = cam.at("resolution").at(0).get<int>();
    c.height = cam.at("resolution").at(1).get<int>();
    c.fps = static_cast<int>(std::lround(cam.at("framerate").get<double>()));
    if (c.width <= 0 || c.height <= 0 || c.fps <= 0) bad("the vision camera's resolution or frame rate is out of range");
    // Focal length from the table's outermost columns (inner points carry rounded degrees).
    auto bearings = pixel_map(conf, "angle_pixels_map_horizontal");
    // Sorted by column, so front and back are the outermost ones whatever the order in the text.
    std::sort(bearings.begin(), bearings.end());
    const double span = std::tan(bearings.back().second * M_PI / 180) - std::tan(bearings.front().second * M_PI / 180);
    if (span <= 0 || bearings.back().first <= bearings.front().first)
      bad("the horizontal bearing table gives no field of view");
    // A pinhole camera puts a bearing at f * tan(bearing) from the centre, so f is the column
    // difference over the tangent difference. Columns 0 and 640 at -30 and 30 degrees give f of
    // about 554, and with a width of 640 a field of view of 60 degrees.
    const double f = (bearings.back().first - bearings.front().first) / span;
    c.hfov_deg = 2 * std::atan(c.width / 2.0 / f) * 180 / M_PI;
    // Height and tilt: a coarse grid, then finer grids around the best.
    const auto rows = pixel_map(conf, "distance_pixels_mapping");
    // Angles are in radians here. The steps shrink tenfold per round, from 0.05 m and 0.5 degrees
    // to 0.00005 m and 0.0005 degrees in the fourth.
    double best_h = 1, best_tilt = 0, best_e = INFINITY, step_h = 0.05, step_t = 0.5 * M_PI / 180;
    double h_lo = 0.1, h_hi = 3.0, t_lo = -10 * M_PI / 180, t_hi = 60 * M_PI / 180;
    for (int round = 0; round < 4; ++round) {
      for (double h = h_lo; h <= h_hi; h += step_h)
        for (double t = t_lo; t <= t_hi; t += step_t)
          if (const double e = distance_fit_error(rows, f, c.height / 2.0, h, t); e < best_e) {
            best_e = e;
            best_h = h;
            best_tilt = t;
          }
      // The new window reaches two old steps to each side of the best point, so it must be set
      // before the steps shrink. The lower bound keeps the height above zero.
      h_lo = std::max(0.01, best_h - 2 * step_h);
      h_hi = best_h + 2 * step_h;
      t_lo = best_tilt - 2 * step_t;
      t_hi = best_tilt + 2 * step_t;
      step_h /= 10;
      step_t /= 10;
    }
    c.height_m = best_h;
    c.tilt_deg = best_tilt * 180 / M_PI;
    return c;
  } catch (const json::exception& e) {
    bad(std::string("vision configuration: ") + e.what());
  }
}

// Gives JSON type and lookup errors the same exception type as the explicit checks, whose own
// exceptions pass through unchanged.
Scenario parse_scenario(const json& j, const std::string& sprite_dir, const std::string& base_dir) {
  try {
    return parse_checked(j, sprite_dir, base_dir);
  } catch (const json::exception& e) {
    // A value of the wrong kind (a name that is a number, say).
    bad(e.what());
  }
}

Scenario load_scenario(const std::string& path, const std::string& sprite_dir) {
  std::ifstream in(path);
  if (!in) throw std::invalid_argument("scenario: cannot read " + path);
  json j;
  try {
    // The last argument lets the file contain comments.
    j = json::parse(in, nullptr, true, true);
  } catch (const json::exception& e) {
    throw std::invalid_argument("scenario " + path + ": " + e.what());
  }
  const fs::path dir = sprite_dir.empty() ? fs::absolute(path).parent_path().parent_path() / "data" / "walkers"
                                          : fs::path(sprite_dir);
  Scenario s = parse_scenario(j, dir.string(), fs::absolute(path).parent_path().string());
  if (s.name.empty()) s.name = fs::path(path).stem().string();
  return s;
}

}  // namespace world
