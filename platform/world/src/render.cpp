/*
 * Turns a cart pose and a scenario time into a camera picture with its ground truth, or into a map
 * from above. A picture starts with the floor, found by casting each pixel row's ray down to it;
 * the walkers' pictures are then warped over it from the farthest to the nearest. While they are
 * drawn, an owner map notes whose solid pixel lies on top, and counting it at the end tells how
 * much of each walker is left in sight. The floor's rays and the walkers' corners use the same
 * camera numbers, so feet and tiles stay aligned.
 */
#include "world/render.hpp"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>

namespace world {

// Half the field of view spans half the width, hence 360 and not 180 in the focal length: 640
// pixels at 60 degrees give 320 / tan(30°) = 554 pixels. The same value serves both axes, as
// pixels are square.
CameraModel::CameraModel(const CameraMount& mount, int width, int height)
    : mount_(mount),
      w_(width),
      h_(height),
      f_(width / 2.0 / std::tan(mount.hfov_deg * M_PI / 360.0)),
      cx_(width / 2.0),
      cy_(height / 2.0),
      cos_(std::cos(mount.tilt_deg * M_PI / 180.0)),
      sin_(std::sin(mount.tilt_deg * M_PI / 180.0)) {}

cv::Point3d CameraModel::to_camera(const Pose2& cart, double x, double y, double z) const {
  double fwd, left;
  to_frame(cart, x, y, fwd, left);
  const double up = z - mount_.height_m;
  // Turns forward and up by the tilt. With the camera 1 m up and tilted 15 degrees, the floor
  // point 3.73 m ahead has up = -1 and comes out at y = 0, z = 3.86: right on the optical axis.
  return {-left, -up * cos_ - fwd * sin_, fwd * cos_ - up * sin_};
}

std::optional<cv::Point2d> CameraModel::project(const Pose2& cart, double x, double y, double z) const {
  const cv::Point3d c = to_camera(cart, x, y, z);
  // The limit also keeps the division below away from zero and from mirrored points behind the
  // camera.
  if (c.z < 0.1) return std::nullopt;
  return cv::Point2d(cx_ + f_ * c.x / c.z, cy_ + f_ * c.y / c.z);
}

Renderer::Renderer(const Scenario& scenario) : scenario_(scenario) {
  // Pictures are kept in walker order, since render() uses one index for both lists.
  for (const auto& w : scenario_.walkers) {
    cv::Mat img = cv::imread(w.sprite, cv::IMREAD_UNCHANGED);
    if (img.empty()) throw std::runtime_error("world: cannot read the walker picture " + w.sprite);
    // The added alpha is fully opaque, so a picture without transparency shows as a whole
    // rectangle.
    if (img.channels() == 3) cv::cvtColor(img, img, cv::COLOR_BGR2BGRA);
    if (img.type() != CV_8UC4) throw std::runtime_error("world: walker picture is not 8-bit BGR(A): " + w.sprite);
    sprites_.push_back(img);
  }
}

namespace {

// A fixed pseudo-random shade per floor tile, so the floor's motion shows.
int tile_shade(long long i, long long j) {
  // Unsigned arithmetic lets negative tile numbers wrap in a defined way; the result is 0 to 49.
  std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(j) * 0xC2B2AE3D27D4EB4Full;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return static_cast<int>(h % 50);
}

constexpr double kTile = 0.5;  // m
// Floor and background are without colour: the vision decodes the camera's NV12 with its
// chroma planes swapped, which changes coloured pixels but not grey ones, so the pictures it
// hands the person model stay close to the camera's own (the truth ring's thumbnails).
const cv::Vec3b kSky(200, 200, 200);

}  // namespace

// The camera does not roll, so one row meets the floor at one forward distance: that part is
// worked out per row and only the sideways part per pixel.
void Renderer::draw_floor(const CameraModel& cam, const Pose2& cart, cv::Mat& bgr) const {
  const double c = std::cos(cart.heading), s = std::sin(cart.heading);
  const double mean = 100 + 25;  // the tiles' average, which the far floor fades to
  for (int v = 0; v < bgr.rows; ++v) {
    cv::Vec3b* row = bgr.ptr<cv::Vec3b>(v);
    const double yc = (v + 0.5 - cam.cy_) / cam.f_;
    const double fwd_dir = cam.cos_ - cam.sin_ * yc;  // forward and up parts of the ray (z_c = 1)
    const double up_dir = -cam.sin_ - cam.cos_ * yc;
    // Rays level with the horizon or above it never reach the floor, and nearly level ones would
    // make the division below blow up.
    if (up_dir > -1e-4) {
      std::fill(row, row + bgr.cols, kSky);
      continue;
    }
    // Stretches the ray until it has dropped by the camera's height. At 1 m and 15 degrees the
    // middle of the picture gives k = 1 / 0.259 = 3.86 and fwd = 3.73 m.
    const double k = cam.mount_.height_m / -up_dir;
    const double fwd = k * fwd_dir;
    // Far tiles shrink below a pixel and would flicker: fade them to their average.
    const double fade = std::clamp((fwd - 8.0) / 14.0, 0.0, 1.0);
    for (int u = 0; u < bgr.cols; ++u) {
      const double left = -k * (u + 0.5 - cam.cx_) / cam.f_;
      const double X = cart.x + fwd * c - left * s;
      const double Y = cart.y + fwd * s + left * c;
      const double gx = X / kTile, gy = Y / kTile;
      // Floor, not a cast alone: at X = -0.2 gx is -0.4, which belongs to tile -1 with ex = 0.6.
      // Truncation would put it in tile 0 with a negative ex, read as a joint.
      const long long i = static_cast<long long>(std::floor(gx)), j = static_cast<long long>(std::floor(gy));
      double shade = 100 + tile_shade(i, j);
      // Dark joints between tiles.
      const double ex = gx - static_cast<double>(i), ey = gy - static_cast<double>(j);
      if (ex < 0.04 || ey < 0.04) shade *= 0.6;
      // Fading comes after the joints so that they vanish with distance too; at 15 m ahead half of
      // the contrast is left.
      shade = shade * (1 - fade) + mean * fade;
      const auto g = static_cast<std::uint8_t>(shade);
      row[u] = cv::Vec3b(g, g, g);
    }
  }
}

std::vector<WalkerTruth> Renderer::render(const Pose2& cart, double t, int width, int height, cv::Mat& bgr) const {
  // The picture size comes from the caller; the mount's own width and height play no part here.
  const CameraModel cam(scenario_.camera, width, height);
  bgr.create(height, width, CV_8UC3);
  draw_floor(cam, cart, bgr);

  const std::size_t n = scenario_.walkers.size();
  std::vector<WalkerTruth> truth(n);
  std::vector<double> depth(n, 0);
  std::vector<long> drawn(n, 0);
  // Position, distance and bearing are filled in for absent walkers too, so callers must look at
  // `present` first.
  for (std::size_t i = 0; i < n; ++i) {
    const Walker& w = scenario_.walkers[i];
    const WalkerState st = w.at(t);
    WalkerTruth& tr = truth[i];
    tr.walker = static_cast<int>(i);
    tr.followed = w.followed;
    tr.present = st.present;
    tr.x = st.x;
    tr.y = st.y;
    double fwd, left;
    to_frame(cart, st.x, st.y, fwd, left);
    tr.distance = std::hypot(fwd, left);
    tr.bearing_deg = std::atan2(-left, fwd) * 180 / M_PI;
    depth[i] = cam.to_camera(cart, st.x, st.y, 0).z;
  }
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Sorted by depth along the optical axis, so that nearer walkers paint over farther ones and
  // take over their pixels in `owner`.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return depth[a] > depth[b]; });

  // Which walker owns each pixel at the end: 0 none, i + 1 walker i.
  cv::Mat owner(height, width, CV_16UC1, cv::Scalar(0));
  const cv::Rect frame(0, 0, width, height);
  const double lc = -std::sin(cart.heading), ls = std::cos(cart.heading);  // the camera's left on the floor
  for (std::size_t i : order) {
    WalkerTruth& tr = truth[i];
    if (!tr.present) continue;
    const Walker& w = scenario_.walkers[i];
    const cv::Mat& sprite = sprites_[i];
    // The width follows from the picture's proportions: 1.7 m tall with a 100 x 200 picture gives
    // half = 0.425 m.
    const double half = w.height_m * sprite.cols / sprite.rows / 2;
    // The picture stands upright facing the camera: its top-left corner is the head on the
    // camera's left.
    const double corners[4][3] = {{+half, 0, w.height_m}, {-half, 0, w.height_m}, {-half, 0, 0}, {+half, 0, 0}};
    std::vector<cv::Point2f> dst;
    for (const auto& k : corners) {
      auto p = cam.project(cart, tr.x + k[0] * lc, tr.y + k[0] * ls, k[2]);
      // One corner too close to the camera drops the whole walker, as the warp needs all four; it
      // then counts as not visible.
      if (!p) break;
      dst.emplace_back(static_cast<float>(p->x), static_cast<float>(p->y));
    }
    if (dst.size() != 4) continue;
    const cv::Rect2f bounds = cv::boundingRect(dst);
    const int x0 = static_cast<int>(std::floor(bounds.x)), y0 = static_cast<int>(std::floor(bounds.y));
    const int x1 = static_cast<int>(std::ceil(bounds.x + bounds.width));
    const int y1 = static_cast<int>(std::ceil(bounds.y + bounds.height));
    // Clipping to the frame first keeps the warp no larger than the part that shows.
    const cv::Rect roi = cv::Rect(cv::Point(x0, y0), cv::Point(x1, y1)) & frame;
    if (roi.empty()) continue;
    const std::vector<cv::Point2f> src = {{0, 0},
                                          {static_cast<float>(sprite.cols), 0},
                                          {static_cast<float>(sprite.cols), static_cast<float>(sprite.rows)},
                                          {0, static_cast<float>(sprite.rows)}};
    std::vector<cv::Point2f> local(dst);
    // Corners are shifted to the clipped area's origin and may stay negative: one at -40 with the
    // area starting at 0 remains at -40, and the cut-off part simply falls outside.
    for (auto& p : local) p -= cv::Point2f(static_cast<float>(roi.x), static_cast<float>(roi.y));
    const cv::Mat h = cv::getPerspectiveTransform(src, local);
    cv::Mat warped;
    // The transparent border gives alpha 0 outside the picture's outline, which the loop below
    // skips.
    cv::warpPerspective(sprite, warped, h, roi.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0, 0));
    cv::Mat view = bgr(roi), own = owner(roi);
    long count = 0;
    int bx0 = roi.width, by0 = roi.height, bx1 = -1, by1 = -1;
    for (int y = 0; y < roi.height; ++y) {
      const cv::Vec4b* sp = warped.ptr<cv::Vec4b>(y);
      cv::Vec3b* dp = view.ptr<cv::Vec3b>(y);
      std::uint16_t* op = own.ptr<std::uint16_t>(y);
      for (int x = 0; x < roi.width; ++x) {
        const int a = sp[x][3];
        if (a == 0) continue;
        for (int ch = 0; ch < 3; ++ch) dp[x][ch] = static_cast<std::uint8_t>((sp[x][ch] * a + dp[x][ch] * (255 - a) + 127) / 255);
        // Fainter edge pixels are blended in but neither claim the pixel nor widen the box.
        if (a >= 128) {
          op[x] = static_cast<std::uint16_t>(i + 1);
          ++count;
          bx0 = std::min(bx0, x);
          bx1 = std::max(bx1, x);
          by0 = std::min(by0, y);
          by1 = std::max(by1, y);
        }
      }
    }
    // Counted before nearer walkers are drawn, so this is the walker's full solid area within the
    // frame.
    drawn[i] = count;
    // The box of the picture's solid part that lies in the frame.
    if (count > 0) tr.box = cv::Rect(roi.x + bx0, roi.y + by0, bx1 - bx0 + 1, by1 - by0 + 1);
  }
  // Slot 0 collects the pixels no walker owns, hence n + 1 slots.
  std::vector<long> kept(n + 1, 0);
  for (int y = 0; y < height; ++y) {
    const std::uint16_t* op = owner.ptr<std::uint16_t>(y);
    for (int x = 0; x < width; ++x) ++kept[op[x]];
  }
  for (std::size_t i = 0; i < n; ++i) {
    WalkerTruth& tr = truth[i];
    // With 400 solid pixels drawn and 100 of them covered later, seen is 0.75. A partly hidden
    // walker keeps the box of its full area, hidden parts included; only a wholly hidden one loses
    // it.
    tr.seen = drawn[i] > 0 ? static_cast<double>(kept[i + 1]) / static_cast<double>(drawn[i]) : 0;
    tr.visible = kept[i + 1] > 0;
    if (!tr.visible) tr.box = {};
  }
  return truth;
}

cv::Mat render_map(const Scenario& scenario, const Pose2& cart, double t, int size_px, double metres) {
  cv::Mat img(size_px, size_px, CV_8UC3, cv::Scalar(235, 235, 235));
  const double scale = size_px / metres;
  // World x points up the map, y to the left, centred on the cart.
  auto px = [&](double x, double y) {
    // Both axes are negated because image columns grow to the right and rows downwards. At 20
    // pixels per metre on a 480 pixel map, a point 3 m along +x and 2 m along +y from the cart
    // lands at (200, 180).
    return cv::Point(static_cast<int>(std::lround(size_px / 2.0 - (y - cart.y) * scale)),
                     static_cast<int>(std::lround(size_px / 2.0 - (x - cart.x) * scale)));
  };
  for (int g = static_cast<int>(std::floor(-metres)); g <= static_cast<int>(std::ceil(metres)); ++g) {
    // Grid lines lie on whole world metres, so they slide past as the cart moves.
    const double gx = std::floor(cart.x) + g, gy = std::floor(cart.y) + g;
    cv::line(img, px(gx, cart.y - metres), px(gx, cart.y + metres), cv::Scalar(215, 215, 215));
    cv::line(img, px(cart.x - metres, gy), px(cart.x + metres, gy), cv::Scalar(215, 215, 215));
  }
  // The camera's view, 8 m deep.
  const double half = scenario.camera.hfov_deg * M_PI / 360;
  for (double a : {-half, half})
    cv::line(img, px(cart.x, cart.y), px(cart.x + 8 * std::cos(cart.heading + a), cart.y + 8 * std::sin(cart.heading + a)),
             cv::Scalar(200, 170, 120));
  for (std::size_t i = 0; i < scenario.walkers.size(); ++i) {
    const Walker& w = scenario.walkers[i];
    const cv::Scalar colour = w.followed ? cv::Scalar(40, 40, 220) : cv::Scalar(120, 120, 120);
    // Paths are drawn in a paler shade for walkers that are absent at this time as well.
    for (const auto& leg : w.legs) cv::line(img, px(leg.x0, leg.y0), px(leg.x1, leg.y1), colour * 0.5 + cv::Scalar(110, 110, 110));
    const WalkerState st = w.at(t);
    if (!st.present) continue;
    // The minimum radius keeps walkers visible on small or wide maps.
    cv::circle(img, px(st.x, st.y), std::max(3, static_cast<int>(0.25 * scale)), colour, cv::FILLED, cv::LINE_AA);
    if (w.followed) cv::circle(img, px(st.x, st.y), std::max(6, static_cast<int>(0.45 * scale)), colour, 2, cv::LINE_AA);
    cv::putText(img, w.name, px(st.x, st.y) + cv::Point(8, -8), cv::FONT_HERSHEY_PLAIN, 0.9, colour);
  }
  // The cart: a triangle pointing along its heading.
  const double c = std::cos(cart.heading), s = std::sin(cart.heading);
  // The nose is 0.5 m ahead of the pose, the rear corners 0.3 m behind it and 0.3 m to either
  // side.
  const std::vector<cv::Point> tri = {px(cart.x + 0.5 * c, cart.y + 0.5 * s),
                                      px(cart.x - 0.3 * c - 0.3 * s, cart.y - 0.3 * s + 0.3 * c),
                                      px(cart.x - 0.3 * c + 0.3 * s, cart.y - 0.3 * s - 0.3 * c)};
  cv::fillConvexPoly(img, tri, cv::Scalar(160, 90, 30), cv::LINE_AA);
  char text[64];
  std::snprintf(text, sizeof text, "t %.1f s", t);
  cv::putText(img, text, {6, 18}, cv::FONT_HERSHEY_PLAIN, 1.1, cv::Scalar(0, 0, 0));
  return img;
}

}  // namespace world
