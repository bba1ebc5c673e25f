#include "vision/waysider.hpp"

#include "vision/forms.hpp"

#include <fmt/format.h>
#include <opencv2/highgui.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <limits>
#include <thread>
#include <utility>

namespace vision {

namespace {

using wall = std::chrono::system_clock;

cv::Scalar colour(COLOR c) { return bgr(c).as<cv::Scalar>(); }

double seconds_since(wall::time_point start) {
  return std::chrono::duration<double>(wall::now() - start).count();
}

// Drawing takes 32-bit coordinates and OpenCV's clipping does fixed-point arithmetic on them:
// points far outside any image are pulled in along their own direction from `from`.
constexpr double kDrawLimit = 1 << 20;

cv::Point drawable(double x, double y, cv::Point2d from) {
  const double dx = x - from.x, dy = y - from.y;
  const double m = std::max(std::abs(x), std::abs(y));
  if (m <= kDrawLimit) return {static_cast<int>(x), static_cast<int>(y)};
  const double reach = std::max(std::abs(dx), std::abs(dy));
  const double k = reach > 0 ? (kDrawLimit - std::max(std::abs(from.x), std::abs(from.y))) / reach : 0.0;
  return {static_cast<int>(from.x + dx * k), static_cast<int>(from.y + dy * k)};
}

cv::Point drawable(std::int64_t x, std::int64_t y) {
  return drawable(static_cast<double>(x), static_cast<double>(y), {0, 0});
}

// The diagnostics switch; a missing key is off.
bool debug_on(const Conf& conf) {
  auto d = conf.get("debug");
  return d && truthy(*d);
}

cv::Size size_of(const json& pair, const char* what) {
  if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() || !pair[1].is_number_integer())
    throw ValueError(fmt::format("{} must be [width, height] in whole pixels", what));
  const int w = pair[0].get<int>(), h = pair[1].get<int>();
  if (w <= 0 || h <= 0) throw ValueError(fmt::format("{} must be positive, not [{}, {}]", what, w, h));
  return {w, h};
}

// The four corners as (x, y) floats, whatever the caller stored them as.
std::vector<cv::Point2f> corners_of(const cv::Mat& rect) {
  if (rect.total() * static_cast<std::size_t>(rect.channels()) != 8)
    throw ValueError("the camera projection rectangle must hold four (x, y) points");
  cv::Mat f;
  rect.reshape(1, 4).convertTo(f, CV_32F);
  std::vector<cv::Point2f> out;
  for (int i = 0; i < 4; ++i) out.emplace_back(f.at<float>(i, 0), f.at<float>(i, 1));
  return out;
}

// One point through the floor projection, truncated toward zero; a point that does not map
// to finite coordinates fails.
std::pair<std::int64_t, std::int64_t> project(const cv::Mat& M, double x, double y) {
  std::vector<cv::Point2f> in{cv::Point2f(static_cast<float>(x), static_cast<float>(y))}, out;
  cv::perspectiveTransform(in, out, M);
  if (out.size() != 1) throw ValueError("the floor projection gave no single point");
  // A point near the horizon of the projection maps very far out: held, sign kept, within
  // 64 bits; one that maps to no number at all fails.
  auto whole = [](float v) {
    if (!std::isfinite(v)) throw ValueError("the floor projection gave a point at infinity");
    return trunc_int(std::clamp(static_cast<double>(v), -0x1p62, 0x1p62));
  };
  return {whole(out[0].x), whole(out[0].y)};
}

// Loader threads are detached, so one may still run when the process ends; it would then log
// through loggers that the exit is tearing down. The exit waits a little for them: the count
// is never destroyed (a late loader may still leave it), the waiter is destroyed at exit
// before anything made earlier, the loggers among them.
struct Loaders {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
};

Loaders& loaders() {
  static Loaders* l = new Loaders;
  return *l;
}

struct LoaderWait {
  ~LoaderWait() {
    std::unique_lock lock(loaders().mutex);
    loaders().done.wait_for(lock, std::chrono::seconds(10), [] { return loaders().running == 0; });
  }
};

void loader_starts() {
  static LoaderWait wait_at_exit;
  std::lock_guard lock(loaders().mutex);
  ++loaders().running;
}

void loader_ends() {
  std::lock_guard lock(loaders().mutex);
  --loaders().running;
  loaders().done.notify_all();
}

}  // namespace

bool is_spin_action(ROAD_ACTION_COMMANDS a) {
  using A = ROAD_ACTION_COMMANDS;
  return a == A::SPINLEFT90 || a == A::SPINRIGHT90 || a == A::SPINRIGHT90FORWARD500SPINLEFT90 ||
         a == A::SPINLEFT90FORWARD500SPINRIGHT90;
}

bool is_forward_action(ROAD_ACTION_COMMANDS a) {
  return a == ROAD_ACTION_COMMANDS::FORWARD500SPINLEFT90 || a == ROAD_ACTION_COMMANDS::FORWARD500SPINRIGHT90;
}

bool is_active_action(ROAD_ACTION_COMMANDS a) {
  return a == ROAD_ACTION_COMMANDS::START || is_spin_action(a) || is_forward_action(a);
}

struct Waysider::Shared {
  mutable std::mutex mutex;
  std::shared_ptr<const Loaded> loaded;  // set once by the loader
  Stations stations;                     // replaced whole by each click
};

Waysider::Waysider(std::shared_ptr<Conf> conf_, Conf::Section self_conf_, std::shared_ptr<spdlog::logger> logger_,
                   util::SurfaceMapPtr surface_fun, cv::Mat camera_projection, cv::Mat camera_projection_M,
                   cv::Mat camera_projection_IM)
    : conf(std::move(conf_)),
      self_conf(std::move(self_conf_)),
      logger(std::move(logger_)),
      CAMERA_PROJECTION_SURFACE_LOCATION_PIXELS_FUN(std::move(surface_fun)),
      CAMERA_PROJECTION(std::move(camera_projection)),
      CAMERA_PROJECTION_M(std::move(camera_projection_M)),
      CAMERA_PROJECTION_IM(std::move(camera_projection_IM)),
      shared_(std::make_shared<Shared>()) {
  if (!self_conf) throw ValueError("road following has no configuration section");
  // The loader owns copies of what it reads, so it may outlive this object.
  loader_starts();
  try {
    std::thread([shared = shared_, section = *self_conf, log = logger]() mutable {
      // Moved in, so the loader's references are gone before the exit may go on.
      _load_model(std::move(shared), std::move(section), std::move(log));
      loader_ends();
    }).detach();
  } catch (...) {
    loader_ends();
    throw;
  }
  const json& premap = self_conf->at("premap");
  const std::string file = premap.at("file").get<std::string>();
  const double real_x = premap.at("real_distance").at("x").get<double>();
  const double real_y = premap.at("real_distance").at("y").get<double>();
  premap_image = cv::imread(file, cv::IMREAD_COLOR);
  if (premap_image.empty()) throw ValueError(fmt::format("cannot read the route map {}", file));
  premap_distance_imageaxis_ratio = {real_x / premap_image.cols, real_y / premap_image.rows};
}

void Waysider::_load_model(std::shared_ptr<Shared> shared, json self_conf, std::shared_ptr<spdlog::logger> logger) {
  try {
    logger->info("--------------- {}:_load_model ---------------", "Waysider");
    const auto start = wall::now();
    auto loaded = std::make_shared<Loaded>();
    loaded->model_info = self_conf.at(self_conf.at("index").get<std::string>());
    const std::string path = loaded->model_info.at("model").get<std::string>();
    auto models = platform::bpu::load(path);
    if (models.empty() || !models.front()) throw platform::bpu::BpuError("the model file holds no model: " + path);
    loaded->model = models.front();
    const auto shape = loaded->model->input_shape();
    loaded->model_h = shape.height;
    loaded->model_w = shape.width;
    {
      std::lock_guard lock(shared->mutex);
      shared->loaded = std::move(loaded);
    }
    logger->info("Model({}) loading time: {}(s)", path, real_text(std::round(seconds_since(start) * 1e6) / 1e6));
  } catch (const std::exception& e) {
    // The model stays absent; every frame then reports it so.
    logger->error("road model not loaded: {}", e.what());
  }
}

std::shared_ptr<platform::bpu::Model> Waysider::model() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->loaded ? shared_->loaded->model : nullptr;
}

std::optional<json> Waysider::model_info() const {
  std::lock_guard lock(shared_->mutex);
  if (!shared_->loaded) return std::nullopt;
  return shared_->loaded->model_info;
}

std::optional<int> Waysider::model_h() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->loaded ? shared_->loaded->model_h : std::nullopt;
}

std::optional<int> Waysider::model_w() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->loaded ? shared_->loaded->model_w : std::nullopt;
}

Stations Waysider::stations() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->stations;
}

// ---- the frame ----------------------------------------------------------------------

RoadResult Waysider::process(const std::optional<cv::Mat>& image, const std::optional<cv::Mat>& canvas) {
  RoadResult result;
  const auto start = wall::now();
  std::shared_ptr<const Loaded> loaded;
  {
    std::lock_guard lock(shared_->mutex);
    loaded = shared_->loaded;
  }
  if (!loaded || !image) {
    logger->info("[EXISTS] model: {}, process_image: {}", bool_text(loaded != nullptr), bool_text(image.has_value()));
    return result;
  }

  // Working images; a road section without a usable resolution fails the call itself.
  findings_ = RoadFindings{};
  const cv::Size resolution = size_of(self_conf->at("resolution"), "road resolution");
  // The frame is only read until the canvas or a resized copy replaces it, so the caller's
  // image serves as it is (it is never written).
  cv::Mat frame = *image;
  // Marks go on a copy of the route map; without debug nothing is drawn on it.
  // The outline image and the bird's-eye picture are seen only through the overlay: without
  // debug the outline stays uniformly dark grey, so neither is made (the views come out the
  // same, and the warp is most of a frame's cost).
  const bool debug = debug_on(*conf);
  cv::Mat premap = debug ? premap_image.clone() : premap_image;
  cv::Mat outline_image, frame_projected;
  if (debug) {
    outline_image = cv::Mat(resolution.height * 2, resolution.width * 2, CV_8UC3, cv::Scalar::all(64));
    frame_projected = cv::Mat(resolution, CV_8UC3, cv::Scalar::all(255));
  }

  bool completed = false;
  try {
    cv::Mat onnx_output = segment(*loaded, frame, resolution);

    // Drawing surface and bird's-eye picture.
    if (!canvas) {
      cv::Mat resized;
      cv::resize(frame, resized, resolution, 0, 0, cv::INTER_NEAREST);
      frame = resized;
    } else {
      frame = *canvas;  // the caller's canvas itself: the drawings reach it
      if (debug) cv::warpPerspective(frame, frame_projected, CAMERA_PROJECTION_M, resolution);
    }

    const cv::Mat binary = road_mask(*loaded, onnx_output);
    findings_.binary = binary;
    road_contour(binary);
    heading_arrow(frame);

    if (debug) {
      overlay(frame, outline_image, frame_projected);
      readouts(frame);
    }
    // The route stays followed whether or not the diagnostics are drawn: only the drawing
    // waits for debug.
    try {
      const Stations st = stations();
      route_map(premap, st);
      manoeuvre_step(premap, st);
    } catch (const std::exception& e) {
      logger->error("{}", e.what());
    }
    completed = true;
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
  }

  if (completed) {
    try {
      result.ret_result = true;
      result.ret_frame = frame.clone();
      result.ret_frame_original = image->clone();
      const cv::Size premap_win = size_of(self_conf->at("premap").at("win_resolution"), "premap win_resolution");
      const cv::Size outline_win = size_of(self_conf->at("outline").at("win_resolution"), "outline win_resolution");
      if (premap_win.width != outline_win.width)
        throw ValueError(fmt::format("the route map ({} wide) and the outline ({} wide) cannot be stacked",
                                     premap_win.width, outline_win.width));
      // Both parts are resized straight into the stack: one fresh image per frame.
      cv::Mat stacked(premap_win.height + outline_win.height, premap_win.width, CV_8UC3);
      cv::Mat top = stacked(cv::Rect(0, 0, premap_win.width, premap_win.height));
      cv::Mat bottom = stacked(cv::Rect(0, premap_win.height, outline_win.width, outline_win.height));
      cv::resize(premap, top, premap_win);
      if (outline_image.empty())
        bottom.setTo(cv::Scalar::all(64));
      else
        cv::resize(outline_image, bottom, outline_win);
      result.ret_frame_outline = stacked;
    } catch (...) {
      result.ret_timeexecuted = seconds_since(start);
      throw;
    }
  }
  result.ret_timeexecuted = seconds_since(start);
  return result;
}

cv::Mat Waysider::segment(const Loaded& loaded, const cv::Mat& frame, cv::Size resolution) {
  if (frame.dims != 2 || frame.channels() != 3 || frame.depth() != CV_8U)
    throw ValueError(fmt::format("the road frame must be an 8-bit three-channel image, not {} channel(s)",
                                 frame.channels()));
  if (!loaded.model_w || !loaded.model_h) throw ValueError("the road model has no input size");
  const int model_w = *loaded.model_w, model_h = *loaded.model_h;
  cv::Mat frame_resized = frame;
  if (frame.cols != model_w || frame.rows != model_h) {
    cv::resize(frame, scratch_.resized, cv::Size(model_w, model_h), 0, 0, cv::INTER_NEAREST);
    frame_resized = scratch_.resized;
  }
  const std::vector<std::uint8_t> nv12_data = bgr2nv12_opencv(frame_resized);
  const auto outputs = loaded.model->forward(nv12_data);
  if (outputs.empty()) throw ValueError("the road model gave no output");
  const platform::bpu::Tensor& out = outputs.front();
  const int rows = out.height(), cols = out.width(), classes = out.channels();
  if (out.batch() < 1 || rows < 1 || cols < 1 || classes < 1 || out.data.size() != out.count())
    throw ValueError(fmt::format("the road model's output ({}, {}, {}, {}) is no class map", out.batch(), rows,
                                 cols, classes));
  if (classes > 256) throw ValueError(fmt::format("the road model has {} classes, at most 256 fit", classes));
  // Per-pixel arg-max over the classes of the first batch element; ties go to the lower id.
  cv::Mat ids(rows, cols, CV_8UC1);
  const float* p = out.data.data();
  for (int r = 0; r < rows; ++r) {
    auto* row = ids.ptr<std::uint8_t>(r);
    for (int c = 0; c < cols; ++c, p += classes) {
      int best = 0;
      for (int k = 1; k < classes; ++k)
        if (p[k] > p[best]) best = k;
      row[c] = static_cast<std::uint8_t>(best);
    }
  }
  cv::resize(ids, scratch_.class_map, resolution, 0, 0, cv::INTER_NEAREST);
  return scratch_.class_map;
}

cv::Mat Waysider::road_mask(const Loaded& loaded, cv::Mat onnx_output) {
  // A lookup table does both membership passes at once: listed ids and 255 become road.
  cv::Mat lut(1, 256, CV_8UC1, cv::Scalar(0));
  lut.at<std::uint8_t>(255) = 255;
  for (const auto& id : loaded.model_info.at("matchIDs")) {
    const auto v = id.get<std::int64_t>();
    if (v >= 0 && v <= 255) lut.at<std::uint8_t>(static_cast<int>(v)) = 255;
  }
  cv::LUT(onnx_output, lut, onnx_output);
  cv::Mat binary = onnx_output;

  const json& filter = self_conf->at("filter");
  if (!truthy(filter.at("enable"))) return binary;
  const json& callfuns = filter.at("callfuns");
  if (!callfuns.is_object()) throw ValueError("road filter callfuns must be a map");
  for (const auto& [fun, entry] : callfuns.items()) {
    const json& ks = entry.at("kernel_size");
    int kr = 0, kc = 1;
    if (ks.is_array()) {
      if (ks.empty() || ks.size() > 2) throw ValueError("kernel_size must be one or two integers");
      kr = ks[0].get<int>();
      if (ks.size() == 2) kc = ks[1].get<int>();
    } else {
      kr = ks.get<int>();
    }
    if (kr <= 0 || kc <= 0) throw ValueError(fmt::format("kernel_size of {} must be positive", fun));
    const cv::Mat kernel = cv::Mat::ones(kr, kc, CV_8UC1);
    const json& it = entry.at("iterations");
    if (!it.is_number_integer()) throw ValueError(fmt::format("iterations of {} must be an integer", fun));
    const int iterations = it.get<int>();
    // Each operation writes into the scratch image its input is not.
    cv::Mat& next = binary.data == scratch_.filtered[0].data ? scratch_.filtered[1] : scratch_.filtered[0];
    if (fun == "erode") {
      cv::erode(binary, next, kernel, cv::Point(-1, -1), iterations);
      binary = next;
    } else if (fun == "dilate") {
      cv::dilate(binary, next, kernel, cv::Point(-1, -1), iterations);
      binary = next;
    }
  }
  return binary;
}

void Waysider::road_contour(const cv::Mat& binary) {
  std::vector<std::vector<cv::Point>> cnts;
  std::vector<cv::Vec4i> hierarchy;
  cv::findContours(binary, cnts, hierarchy, cv::RETR_TREE, cv::CHAIN_APPROX_SIMPLE);
  if (cnts.empty()) return;
  std::size_t best = 0;
  double best_area = cv::contourArea(cnts[0]);
  for (std::size_t i = 1; i < cnts.size(); ++i) {
    const double a = cv::contourArea(cnts[i]);
    if (a > best_area) best = i, best_area = a;
  }
  const auto corners = corners_of(CAMERA_PROJECTION);
  float top = corners[0].y, bottom = corners[0].y;
  for (const auto& c : corners) top = std::min(top, c.y), bottom = std::max(bottom, c.y);
  std::vector<cv::Point> outline_cnt;
  std::vector<std::pair<std::int64_t, std::int64_t>> outline_points;
  for (const auto& p : cnts[best])
    if (top < static_cast<float>(p.y) && static_cast<float>(p.y) < bottom) outline_cnt.push_back(p);
  for (const auto& p : outline_cnt) outline_points.push_back(project(CAMERA_PROJECTION_M, p.x, p.y));
  findings_.road_cnt = std::move(cnts[best]);
  findings_.outline_cnt = std::move(outline_cnt);
  findings_.outline_points = std::move(outline_points);
}

void Waysider::heading_arrow(const cv::Mat& frame) {
  if (!inertor || !inertor->has_imu() || !(*inertor)[IMU_STATUS::YAW]) return;
  const auto yaw_text = (*inertor)[IMU_STATUS::YAW];
  if (!yaw_text) return;  // the reader thread may have changed it between the two lookups
  const double end_point_yaw = parse_real(*yaw_text);
  const double W = frame.cols, H = frame.rows;
  const std::int64_t s = std::signbit(end_point_yaw) ? -1 : 1;
  const double q = (H * 3) / 4;
  // Near 90 degrees the tangent runs to about 1.6e16: the head is pulled in along its own
  // direction before it is drawn or projected, so such a heading never fails the frame.
  const double dd = std::clamp(q * std::tan(std::abs(end_point_yaw) * M_PI / 180), -0x1p53, 0x1p53);
  const double d = std::trunc(dd);
  const cv::Point2d from(std::trunc(W / 2), H);
  const cv::Point start = drawable(from.x, from.y, from);
  const cv::Point end = drawable(std::trunc(W / 2 + static_cast<double>(s) * d), std::trunc(q), from);
  findings_.start_point = start;
  findings_.end_point = end;
  const auto ys = project(CAMERA_PROJECTION_M, start.x, start.y);
  findings_.yaw_start_point = drawable(ys.first, ys.second);
  const auto ye = project(CAMERA_PROJECTION_M, end.x, end.y);
  findings_.yaw_end_point = drawable(ye.first, ye.second);
}

void Waysider::overlay(cv::Mat& frame, cv::Mat& outline_image, const cv::Mat& frame_projected) {
  const auto& f = findings_;
  if (f.road_cnt) cv::drawContours(frame, std::vector<std::vector<cv::Point>>{*f.road_cnt}, -1, colour(COLOR::BLUE), 3);
  if (f.outline_cnt)
    for (const auto& p : *f.outline_cnt) cv::circle(frame, p, 3, colour(COLOR::GREEN), 2);
  std::vector<cv::Point> pts;
  for (const auto& c : corners_of(CAMERA_PROJECTION)) pts.emplace_back(trunc_int32(c.x), trunc_int32(c.y));
  cv::polylines(frame, std::vector<std::vector<cv::Point>>{pts}, true, colour(COLOR::RED), 2);
  const auto ratio = conf->get("camera_basis_center_ratio");
  if (!ratio || !ratio->is_number()) throw ValueError("camera_basis_center_ratio is not a number");
  const int center_basis = trunc_int32(frame.cols * ratio->get<double>());
  cv::line(frame, {center_basis, 0}, {center_basis, frame.rows}, colour(COLOR::WHITE), 2);
  // The bird's-eye picture sits in the middle of the outline image, whatever the view size.
  const cv::Point offset(frame_projected.cols / 2, frame_projected.rows / 2);
  frame_projected.copyTo(outline_image(cv::Rect(offset, frame_projected.size())));
  if (f.outline_points)
    for (const auto& [x, y] : *f.outline_points)
      cv::circle(outline_image, drawable(x + offset.x, y + offset.y), 3, colour(COLOR::GREEN), 2);
  if (f.yaw_start_point && f.yaw_end_point)
    cv::arrowedLine(outline_image, *f.yaw_start_point + offset, *f.yaw_end_point + offset, colour(COLOR::GREEN), 4);
}

void Waysider::readouts(cv::Mat& frame) {
  if (!inertor || !inertor->has_imu()) return;
  const int ys[] = {15, 30, 45, 60};
  const IMU_STATUS keys[] = {IMU_STATUS::TEMP, IMU_STATUS::ROLL, IMU_STATUS::PITCH, IMU_STATUS::YAW};
  for (int i = 0; i < 4; ++i) {
    const std::string text = (*inertor)[keys[i]].value_or("");
    int baseline = 0;
    const cv::Size textsize = cv::getTextSize(text, cv::FONT_HERSHEY_PLAIN, 1, 1, &baseline);
    cv::putText(frame, text, {frame.cols - textsize.width, ys[i]}, cv::FONT_HERSHEY_PLAIN, 1, colour(COLOR::YELLOW), 1);
  }
  if (findings_.start_point && findings_.end_point)
    cv::arrowedLine(frame, *findings_.start_point, *findings_.end_point, colour(COLOR::GREEN), 8);
}

// ---- route map and stations ---------------------------------------------------------

void Waysider::set_station(int event, int x, int y) {
  if (event != cv::EVENT_LBUTTONDOWN) return;
  const cv::Size win = size_of(self_conf->at("premap").at("win_resolution"), "premap win_resolution");
  const int map_x = trunc_int32(x * (static_cast<double>(premap_image.cols) / win.width));
  const int map_y = trunc_int32(y * (static_cast<double>(premap_image.rows) / win.height));
  std::lock_guard lock(shared_->mutex);
  Stations next = shared_->stations;
  if (next.station_set_index == 0) {
    next = {1, MapPoint(map_x, map_y), std::nullopt};
  } else {
    next.station_second = MapPoint(map_x, map_y);
    next.station_set_index = 0;
  }
  shared_->stations = next;
}

void Waysider::route_map(cv::Mat& premap, const Stations& st) {
  const bool debug = debug_on(*conf);
  const json& real = self_conf->at("premap").at("real_distance");
  const auto green = colour(COLOR::GREEN), red = colour(COLOR::RED);
  if (debug)
    cv::putText(premap, fmt::format("WH:{:.2f},{:.2f}", real.at("x").get<double>(), real.at("y").get<double>()),
                {5, 10}, cv::FONT_HERSHEY_PLAIN, 0.75, green, 1);
  auto draw_station = [&](const MapPoint& s, const char* label) {
    cv::circle(premap, s, 2, red, 2);
    cv::putText(premap, label, {s.x + 5, s.y + 15}, cv::FONT_HERSHEY_PLAIN, 2, red, 2);
  };
  if (st.station_set_index == 1 && st.station_first) {
    if (debug) draw_station(*st.station_first, "A");
    return;
  }
  if (st.station_set_index != 0 || !st.station_first || !st.station_second) return;
  const MapPoint a = *st.station_first, b = *st.station_second;
  const auto [rx, ry] = premap_distance_imageaxis_ratio;
  const double ex = std::abs(a.x - b.x) * rx, ey = std::abs(a.y - b.y) * ry;
  const double distance = std::sqrt(ex * ex + ey * ey);
  double degree_sign = a.x < b.x ? -1 : 1;
  if (a.y > b.y) degree_sign = -1 * degree_sign;
  const double degree = std::atan2(ex, ey) * 180 / M_PI * degree_sign;
  findings_.distance = distance;
  if (!debug) return;
  draw_station(a, "A");
  draw_station(b, "B");
  cv::arrowedLine(premap, a, b, red, 2, cv::LINE_8, 0, 0.03);
  cv::putText(premap, fmt::format("AB:{:.2f},{:.2f}", distance, degree), {5, 20}, cv::FONT_HERSHEY_PLAIN, 0.75,
              green, 1);
}

// ---- route manoeuvres ---------------------------------------------------------------

void Waysider::set_imuNtrolleyinfo(std::shared_ptr<RoadImu> inertor_, std::shared_ptr<const TrolleyInfo> trolleyinfo_) {
  inertor = std::move(inertor_);
  trolleyinfo = std::move(trolleyinfo_);
}

std::optional<std::int64_t> Waysider::odometer_reading() const {
  if (!trolleyinfo) return std::nullopt;
  const auto text = (*trolleyinfo)[CART_STATUS::ODO];
  if (!text) return std::nullopt;
  return parse_int(*text);
}

std::optional<double> Waysider::yaw_reading() const {
  if (!inertor) return std::nullopt;
  const auto text = (*inertor)[IMU_STATUS::YAW];
  if (!text) return std::nullopt;
  return parse_real(*text);
}

void Waysider::rebase(const std::optional<MapPoint>& spin_point) {
  const auto yaw = yaw_reading();
  const auto odo = odometer_reading();
  if (!yaw || !odo) throw ValueError("no heading or odometer reading to start the manoeuvre from");
  current_action_spin_init_yaw = *yaw;
  current_action_spin_init_odo = *odo;
  station_spin = spin_point;
}

void Waysider::set_current_action(ROAD_ACTION_COMMANDS event) {
  const bool starts = current_action == ROAD_ACTION_COMMANDS::STOP && event == ROAD_ACTION_COMMANDS::START;
  const bool spin = is_spin_action(event) && current_action != event;
  const bool forward = is_forward_action(event) && current_action != event;
  // Starting the route and beginning a manoeuvre count from the stations; a START that goes
  // on with a route already under way (after a correction or a spin's end) only assigns, so
  // a report such as LEFT2 is never left standing for the main loop to act on again.
  if (starts || spin || forward) {
    const Stations st = stations();
    if (!st.station_first || !st.station_second) {
      // The main loop asks again on every pass: one line per refused action is enough.
      if (last_refused_ != event)
        logger->warn("route action {} refused: stations A and B are not both set", enum_name(event));
      last_refused_ = event;
      return;
    }
  }
  last_refused_.reset();
  if (starts || spin || forward) {
    // Read both before changing anything, so a missing or bad reading leaves the state whole.
    const auto yaw = yaw_reading();
    const auto odo = odometer_reading();
    if (!yaw || !odo)
      throw ValueError(fmt::format("route action {} needs the heading and the odometer", enum_name(event)));
    if (starts) {
      current_action_road_init_odo = *odo;
      current_action_road_init_yaw = *yaw;
      current_action_spin_init_yaw = *yaw;
      current_action_spin_init_odo = *odo;
      station_spin = stations().station_first;
      logger->info("------- set_current_action ------- 1");
    }
    // Until a frame has placed the cart, it stands where the route begins.
    const std::optional<MapPoint> here = station_current ? station_current : stations().station_first;
    if (spin) {
      current_action_spin_init_yaw = *yaw;
      current_action_spin_init_odo = *odo;
      station_spin = here;
      logger->info("------- set_current_action ------- 2");
    }
    if (forward) {
      current_action_spin_init_yaw = *yaw;
      current_action_spin_init_odo = *odo;
      station_spin = here;
      logger->info("------- set_current_action ------- 3");
    }
  }
  current_action = event;
}

void Waysider::manoeuvre_step(cv::Mat& premap, const Stations& st) {
  const auto odo_now = odometer_reading();
  if (!odo_now) return;
  const auto yaw_now = yaw_reading();
  if (!yaw_now || !is_active_action(current_action)) return;
  const bool debug = debug_on(*conf);
  const auto green = colour(COLOR::GREEN);
  auto say = [&](const std::string& text, int row) {
    logger->info("{}", text);
    if (debug) cv::putText(premap, text, {5, row}, cv::FONT_HERSHEY_PLAIN, 0.75, green, 1);
  };
  say(fmt::format("CART0:[{}]{:.2f}/{:.2f}", enum_name(current_action), static_cast<double>(current_action_spin_init_odo),
                  current_action_spin_init_yaw),
      30);
  const std::int64_t odo = *odo_now - current_action_spin_init_odo;
  const double yaw = *yaw_now - current_action_spin_init_yaw;
  const bool spinning = is_spin_action(current_action);
  const std::int64_t _odo = spinning ? 0 : odo;
  const double _yaw = spinning ? 0.0 : yaw;
  say(fmt::format("CART1:[{}]{:.2f}/{:.2f}/{:.2f}/{:.2f}", enum_name(current_action), static_cast<double>(odo), yaw,
                  static_cast<double>(_odo), _yaw),
      40);
  const auto [rx, ry] = premap_distance_imageaxis_ratio;
  const double a = _yaw * M_PI / 180;
  std::int64_t d_x = 0, d_y = 0;
  if (std::abs(_yaw + current_action_spin_init_yaw) < 90) {
    d_x = trunc_int(static_cast<double>(_odo) * std::sin(a) / rx);
    d_y = trunc_int(static_cast<double>(_odo) * std::cos(a) / ry);
  } else {
    d_x = trunc_int(static_cast<double>(_odo) * std::cos(a) / rx);
    d_y = trunc_int(static_cast<double>(_odo) * std::sin(a) / ry);
  }
  if (!station_spin) throw ValueError("the route has no point to count the position from");
  if (!st.station_second) throw ValueError("station B is not set");
  const MapPoint spin_at = *station_spin;
  const MapPoint point = spin_at.y > st.station_second->y
                             ? MapPoint(trunc_int32(spin_at.x - static_cast<double>(d_x)),
                                        trunc_int32(spin_at.y - static_cast<double>(d_y)))
                             : MapPoint(trunc_int32(spin_at.x + static_cast<double>(d_x)),
                                        trunc_int32(spin_at.y + static_cast<double>(d_y)));
  station_current = point;
  if (!st.station_first) throw ValueError("station A is not set");
  const cv::Point2d A(*st.station_first), B(*st.station_second), C(point);
  const cv::Point2d ab = B - A, ac = C - A, ca = A - C;
  const double length = std::hypot(ab.x, ab.y);
  // With A and B on one pixel there is no line to keep to: the cross-track distance is 0.
  const double distance_pixel = length > 0 ? std::abs(ab.x * ca.y - ab.y * ca.x) / length : 0.0;
  const double cross_product = ab.x * ac.y - ab.y * ac.x;

  using A_ = ROAD_ACTION_COMMANDS;
  auto to = [&](A_ next) {
    current_action = next;
    rebase(station_current);
  };
  switch (current_action) {
    case A_::SPINLEFT90:
    case A_::SPINRIGHT90:
      if (std::abs(yaw) > 90) to(A_::SPINEND);
      break;
    case A_::FORWARD500SPINLEFT90:
      if (std::abs(odo) > 690) to(A_::SPINLEFT90);
      break;
    case A_::FORWARD500SPINRIGHT90:
      if (std::abs(odo) > 690) to(A_::SPINRIGHT90);
      break;
    case A_::SPINRIGHT90FORWARD500SPINLEFT90:
      if (std::abs(yaw) > 90) to(A_::FORWARD500SPINLEFT90);
      break;
    case A_::SPINLEFT90FORWARD500SPINRIGHT90:
      if (std::abs(yaw) > 90) to(A_::FORWARD500SPINRIGHT90);
      break;
    default:
      if (distance_pixel >= 3) {
        if (cross_product < 0) current_action = A_::RIGHT2;
        if (cross_product > 0) current_action = A_::LEFT2;
      }
      break;
  }
  say(fmt::format("CART2:[{}]{:.2f}/{:.2f}", enum_name(current_action), distance_pixel, cross_product), 50);
  if (debug) cv::circle(premap, point, 3, colour(COLOR::GRAY), 3);
  if (!findings_.distance) throw ValueError("the route has no A-B distance in this frame");
  if (static_cast<double>(*odo_now - current_action_road_init_odo) > *findings_.distance)
    current_action = A_::END;
}

}  // namespace vision
