/*
 * Finds people with OpenCV's HOG detector and writes them as raw network outputs, the inverse of
 * what a YOLOv3 or FCOS decoder computes. forward converts the NV12 input to BGR; detect stretches
 * it to the work size, searches it, drops windows that span two people and scales the rest back to
 * input pixels; encode_persons then places each box in one grid cell of the layout's tensors. Path
 * options are parsed before the model is built, and its constructor checks the work size against
 * the window.
 */
#include "platform/bpu/hog.hpp"

#include "nv12_image.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace platform::bpu {

namespace {

// Far below any score threshold once through the logistic function, far from overflow.
constexpr float kOff = -30.0f;
constexpr float kOn = 30.0f;
constexpr int kClasses = 80;

// The clamp keeps the result finite: 0 and 1 give about -13.8 and 13.8, and 0.9 gives 2.2.
double logit(double p) {
  p = std::clamp(p, 1e-6, 1.0 - 1e-6);
  return std::log(p / (1.0 - p));
}

// The anchors of the YOLOv3 decoder in input pixels, by scale row (stride 8, 16, 32).
constexpr double kAnchors[3][3][2] = {
    {{10, 13}, {16, 30}, {33, 23}},
    {{30, 61}, {62, 45}, {59, 119}},
    {{116, 90}, {156, 198}, {373, 326}},
};
constexpr int kYoloStrides[3] = {8, 16, 32};

std::vector<Tensor> encode_yolov3(const std::vector<PersonBox>& boxes) {
  const int side = 416;
  constexpr int fields = 5 + kClasses;
  // Output 0 holds stride 32, output 1 stride 16, output 2 stride 8.
  std::vector<Tensor> out;
  // Counting down gives that order, with grids of 13, 26 and 52 cells a side, so row k of the
  // anchors belongs to output 2 - k.
  for (int k = 2; k >= 0; --k) {
    const int s = side / kYoloStrides[k];
    Tensor t({1, s, s, 3 * fields}, 0.0f);
    for (int i = 0; i < s; ++i)
      for (int j = 0; j < s; ++j)
        for (int a = 0; a < 3; ++a)
          for (int f = 4; f < fields; ++f) t.at(0, i, j, a * fields + f) = kOff;
    out.push_back(std::move(t));
  }
  // Best score so far per output, cell and anchor. Each output gets room for the largest grid, 52
  // x 52, so one index formula serves all three.
  std::vector<double> best_score(out.size() * 52 * 52 * 3, -1.0);
  for (const auto& b : boxes) {
    const double w = b.x2 - b.x1, h = b.y2 - b.y1;
    if (!(w > 0 && h > 0)) continue;
    // The anchor whose shape overlaps the box's best decides the scale.
    int best_k = 0, best_a = 0;
    double best_iou = -1;
    for (int k = 0; k < 3; ++k)
      for (int a = 0; a < 3; ++a) {
        const double aw = kAnchors[k][a][0], ah = kAnchors[k][a][1];
        // Compares shapes only, as if both shared a corner. A 60 x 120 box against the 59 x 119
        // anchor gives 7021 / 7200 = 0.975, so it goes to stride 16.
        const double inter = std::min(w, aw) * std::min(h, ah);
        const double iou = inter / (w * h + aw * ah - inter);
        if (iou > best_iou) best_iou = iou, best_k = k, best_a = a;
      }
    const int stride = kYoloStrides[best_k];
    const int s = side / stride;
    const double cx = (b.x1 + b.x2) / 2 / stride, cy = (b.y1 + b.y2) / 2 / stride;
    // The cell that holds the centre; the clamp puts a centre on or beyond the edge into the
    // nearest cell. For x from 100 to 160 at stride 16, cx is 8.125, so j is 8 and the stored
    // offset is logit(0.125) = -1.95.
    const int j = std::clamp(static_cast<int>(std::floor(cx)), 0, s - 1);
    const int i = std::clamp(static_cast<int>(std::floor(cy)), 0, s - 1);
    Tensor& t = out[static_cast<std::size_t>(2 - best_k)];
    double& taken = best_score[((static_cast<std::size_t>(2 - best_k) * 52 + i) * 52 + j) * 3 + best_a];
    // Two boxes can want the same cell and anchor: the higher score stays, and on a tie the first.
    // Starting from -1 lets a score of 0 in.
    if (taken >= b.score) continue;
    taken = b.score;
    const int base = best_a * fields;
    t.at(0, i, j, base + 0) = static_cast<float>(logit(cx - j));
    t.at(0, i, j, base + 1) = static_cast<float>(logit(cy - i));
    t.at(0, i, j, base + 2) = static_cast<float>(std::log(w / kAnchors[best_k][best_a][0]));
    t.at(0, i, j, base + 3) = static_cast<float>(std::log(h / kAnchors[best_k][best_a][1]));
    t.at(0, i, j, base + 4) = kOn;
    t.at(0, i, j, base + 5) = static_cast<float>(logit(b.score));
  }
  return out;
}

std::vector<Tensor> encode_fcos(const std::vector<PersonBox>& boxes) {
  const int side = 512;
  constexpr int strides[5] = {8, 16, 32, 64, 128};
  std::vector<Tensor> cls, box, ce;
  for (int stride : strides) {
    const int s = side / stride;
    cls.emplace_back(std::array<int, 4>{1, s, s, kClasses}, kOff);
    box.emplace_back(std::array<int, 4>{1, s, s, 4}, 0.0f);
    ce.emplace_back(std::array<int, 4>{1, s, s, 1}, kOff);
  }
  std::vector<double> best_score(5 * 64 * 64, -1.0);
  for (const auto& b : boxes) {
    const double w = b.x2 - b.x1, h = b.y2 - b.y1;
    if (!(w > 0 && h > 0)) continue;
    // The level whose regression range holds the box's largest half-extent.
    const double reach = std::max(w, h) / 2;
    // Levels take a reach up to 64, 128, 256 and 512 pixels, the last anything larger. A box 200
    // pixels tall has reach 100 and lands on level 1, stride 16.
    int level = 0;
    while (level < 4 && reach > 64.0 * (1 << level)) ++level;
    const int stride = strides[level];
    const int s = side / stride;
    const double cx = (b.x1 + b.x2) / 2, cy = (b.y1 + b.y2) / 2;
    const int c = std::clamp(static_cast<int>(std::floor(cx / stride)), 0, s - 1);
    const int r = std::clamp(static_cast<int>(std::floor(cy / stride)), 0, s - 1);
    double& taken = best_score[(static_cast<std::size_t>(level) * 64 + r) * 64 + c];
    if (taken >= b.score) continue;
    taken = b.score;
    // Distances run from the cell's centre in input pixels, not in strides. For x from 50 to 130
    // at stride 16, c is 5 and px is 88, giving 38 to the left and 42 to the right.
    const double px = (c + 0.5) * stride, py = (r + 0.5) * stride;
    auto& d = box[static_cast<std::size_t>(level)];
    d.at(0, r, c, 0) = static_cast<float>(px - b.x1);
    d.at(0, r, c, 1) = static_cast<float>(py - b.y1);
    d.at(0, r, c, 2) = static_cast<float>(b.x2 - px);
    d.at(0, r, c, 3) = static_cast<float>(b.y2 - py);
    // The decoder's score is the square root of class times centerness.
    ce[static_cast<std::size_t>(level)].at(0, r, c, 0) = kOn;
    // Squared to cancel that root: 0.9 is stored as the logit of 0.81, and with centerness at 1 it
    // decodes to 0.9.
    cls[static_cast<std::size_t>(level)].at(0, r, c, 0) = static_cast<float>(logit(b.score * b.score));
  }
  std::vector<Tensor> out;
  for (auto* group : {&cls, &box, &ce})
    for (auto& t : *group) out.push_back(std::move(t));
  return out;
}

}  // namespace

InputShape layout_input_shape(Layout layout) {
  return layout == Layout::yolov3 ? InputShape{416, 416} : InputShape{512, 512};
}

std::vector<Tensor> encode_persons(Layout layout, const std::vector<PersonBox>& boxes) {
  return layout == Layout::yolov3 ? encode_yolov3(boxes) : encode_fcos(boxes);
}

namespace {

// The whole text as one number, nothing before or after it.
template <class T>
bool whole(const std::string& text, T& out) {
  const char* end = text.data() + text.size();
  // from_chars accepts no leading space or plus sign. Empty text gives an error, and "8px" stops
  // before the end, so both are refused.
  const auto [p, ec] = std::from_chars(text.data(), end, out);
  return ec == std::errc() && p == end;
}

}  // namespace

std::vector<bool> spanning_windows(const std::vector<cv::Rect>& rects) {
  std::vector<bool> out(rects.size(), false);
  for (std::size_t k = 0; k < rects.size(); ++k) {
    // Only strictly smaller windows count, so equal duplicates do not rule each other out. A 96 x
    // 192 window is dropped when two 48 x 96 ones each have at least 3687 of their 4608 pixels in
    // it.
    int inside = 0;
    for (std::size_t j = 0; j < rects.size(); ++j)
      if (j != k && rects[j].area() < rects[k].area() && (rects[j] & rects[k]).area() >= 0.8 * rects[j].area())
        ++inside;
    out[k] = inside >= 2;
  }
  return out;
}

PersonOptions parse_person_options(const std::string& text) {
  PersonOptions o;
  // The loop below would end without seeing the empty item after a final "&"; elsewhere an empty
  // item fails for want of "=".
  if (!text.empty() && text.back() == '&') throw BpuError(fmt::format("bad built-in model options {}", text));
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('&', at), text.size());
    const std::string item = text.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = item.find('=');
    const std::string key = item.substr(0, eq), value = eq == std::string::npos ? "" : item.substr(eq + 1);
    bool ok = false;
    if (key == "detector" && (value == "inria" || value == "daimler")) {
      o.detector = value == "inria" ? PersonOptions::Detector::inria : PersonOptions::Detector::daimler;
      ok = true;
    } else if (key == "work") {
      const std::size_t x = value.find('x');
      ok = x != std::string::npos && whole(value.substr(0, x), o.work.width) && whole(value.substr(x + 1), o.work.height);
    } else if (key == "scale") {
      ok = whole(value, o.scale) && o.scale > 1.0 && o.scale <= 2.0;
    } else if (key == "stride") {
      ok = whole(value, o.stride) && o.stride > 0 && o.stride % 8 == 0;
    } else if (key == "hit") {
      ok = whole(value, o.hit) && std::isfinite(o.hit);
    } else if (key == "group") {
      ok = whole(value, o.group) && o.group >= 0;
    }
    if (eq == std::string::npos || !ok) throw BpuError(fmt::format("bad built-in model option {}", item));
  }
  return o;
}

HogPersonModel::HogPersonModel(Layout layout, const PersonOptions& options) : layout_(layout), options_(options) {
  const bool daimler = options_.detector == PersonOptions::Detector::daimler;
  const cv::Size window = daimler ? cv::Size(48, 96) : cv::Size(64, 128);
  if (options_.work.width < window.width || options_.work.height < window.height)
    throw BpuError(fmt::format("HOG work size {}x{} is smaller than one {}x{} window", options_.work.width,
                               options_.work.height, window.width, window.height));
  if (daimler) {
    // This layout yields 5 x 11 blocks of 4 cells with 9 bins, 1980 values, and the detector's
    // coefficients must match that length.
    hog_ = cv::HOGDescriptor(window, cv::Size(16, 16), cv::Size(8, 8), cv::Size(8, 8), 9);
    hog_.setSVMDetector(cv::HOGDescriptor::getDaimlerPeopleDetector());
  } else {
    hog_.setSVMDetector(cv::HOGDescriptor::getDefaultPeopleDetector());
  }
}

std::vector<PersonBox> HogPersonModel::detect(const cv::Mat& bgr) const {
  cv::Mat work;
  if (bgr.size() == options_.work)
    work = bgr;
  else
    cv::resize(bgr, work, options_.work, 0, 0, cv::INTER_LINEAR);
  std::vector<cv::Rect> rects;
  std::vector<double> weights;
  hog_.detectMultiScale(work, rects, weights, options_.hit, cv::Size(options_.stride, options_.stride),
                        cv::Size(0, 0), options_.scale, options_.group);
  // The axes scale separately, which undoes the stretch: from 960 x 720 to 416 x 416, a 96 x 192
  // window becomes about 41.6 x 110.9 pixels.
  const double fx = static_cast<double>(bgr.cols) / work.cols, fy = static_cast<double>(bgr.rows) / work.rows;
  const auto spanning = spanning_windows(rects);
  std::vector<PersonBox> out;
  for (std::size_t k = 0; k < rects.size(); ++k) {
    if (spanning[k]) continue;
    const auto& r = rects[k];
    // A missing weight counts as 0, a score of 0.5; a margin of 0.5 gives 0.62.
    const double weight = k < weights.size() ? weights[k] : 0.0;
    out.push_back({r.x * fx, r.y * fy, (r.x + r.width) * fx, (r.y + r.height) * fy,
                   1.0 / (1.0 + std::exp(-weight))});
  }
  return out;
}

std::vector<Tensor> HogPersonModel::forward(std::span<const std::uint8_t> nv12) {
  const InputShape shape = input_shape();
  const cv::Mat bgr = bgr_from_nv12(nv12, shape);
  return encode_persons(layout_, detect(bgr));
}

ModelList load_builtin(const std::string& path) {
  std::string name = path.substr(8);
  std::string options;
  if (auto q = name.find('?'); q != std::string::npos) {
    options = name.substr(q + 1);
    name = name.substr(0, q);
  }
  Layout layout;
  if (name == "hog-person-yolov3")
    layout = Layout::yolov3;
  else if (name == "hog-person-fcos")
    layout = Layout::fcos;
  else
    throw BpuError(fmt::format("no built-in model named {}", path));
  return {std::make_shared<HogPersonModel>(layout, parse_person_options(options))};
}

}  // namespace platform::bpu
