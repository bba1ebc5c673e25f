#pragma once
// Scoring a person detector against the walkers' ground truth of vtest.avi
// (platform/bpu/data/vtest_walkers.csv, see its README): shared by the candidates' table
// (bench/person_model_bench.cpp) and the built-in model's recall test.
//
// The detectors report their search window, which holds the person with a margin, while the
// walkers' boxes are tight; a window is trimmed to the part a person fills in it (the median
// over the walkers found on these frames) before it is compared. A detection counts when it
// passes what the sample configuration lets through (score above 0.55, a window of at least
// 32 x 48 pixels of the 640x480 frame) and its trimmed box overlaps a walker's box with
// IoU >= 0.5 (each walker matched once, best overlap first); one that lies mostly (at least
// half of it) on a box marked "ignore" (walkers merged into one blob, cut by the edge, far
// away) is neither a hit nor a false alarm.

#include "platform/bpu/hog.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace walker_score {

constexpr const char* kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

struct Truth {
  cv::Rect2d box;
  bool walker = false;  // false: an "ignore" box
};

// Frame number -> boxes, in pixels of the 640x480 frame.
inline std::map<int, std::vector<Truth>> read_truth(const std::string& path) {
  std::map<int, std::vector<Truth>> out;
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::stringstream ss(line);
    std::string cell[6];
    for (auto& c : cell) std::getline(ss, c, ',');
    const double x1 = std::stod(cell[1]), y1 = std::stod(cell[2]), x2 = std::stod(cell[3]), y2 = std::stod(cell[4]);
    out[std::stoi(cell[0])].push_back({cv::Rect2d(x1, y1, x2 - x1, y2 - y1), cell[5] == "walker"});
  }
  return out;
}

// The part of a detector's window that a person fills, as fractions of the window.
struct Trim {
  double left, top, right, bottom;
};
constexpr Trim kInria{0.22, 0.12, 0.79, 0.87};    // 64x128 windows
constexpr Trim kDaimler{0.21, 0.14, 0.80, 0.905};  // 48x96 windows
constexpr Trim kHaarBody{0.25, 0.13, 0.84, 0.955};  // OpenCV's Haar full-body cascade

inline Trim trim_for(platform::bpu::PersonOptions::Detector d) {
  return d == platform::bpu::PersonOptions::Detector::daimler ? kDaimler : kInria;
}

// What the model is handed in the sample configuration: the 640x480 frame squeezed to the
// 416x416 network input and passed through NV12, back in BGR.
inline cv::Mat model_view(const cv::Mat& frame640, int side = 416) {
  cv::Mat small, i420, bgr;
  cv::resize(frame640, small, cv::Size(side, side), 0, 0, cv::INTER_LINEAR);
  cv::cvtColor(small, i420, cv::COLOR_BGR2YUV_I420);
  const int area = side * side;
  cv::Mat nv12(side * 3 / 2, side, CV_8UC1);
  std::memcpy(nv12.data, i420.data, static_cast<std::size_t>(area));
  for (int k = 0; k < area / 4; ++k) {
    nv12.data[area + 2 * k] = i420.data[area + k];
    nv12.data[area + 2 * k + 1] = i420.data[area + area / 4 + k];
  }
  cv::cvtColor(nv12, bgr, cv::COLOR_YUV2BGR_NV12);
  return bgr;
}

struct Score {
  int hits = 0, walkers = 0, false_alarms = 0, ignored = 0;
  Score& operator+=(const Score& o) {
    hits += o.hits, walkers += o.walkers, false_alarms += o.false_alarms, ignored += o.ignored;
    return *this;
  }
  double recall() const { return walkers ? static_cast<double>(hits) / walkers : 0; }
  double precision() const { return hits + false_alarms ? static_cast<double>(hits) / (hits + false_alarms) : 0; }
};

inline double iou(const cv::Rect2d& a, const cv::Rect2d& b) {
  const double inter = (a & b).area();
  return inter <= 0 ? 0 : inter / (a.area() + b.area() - inter);
}

// People found in pixels of a side x side view, against one frame's truth.
inline Score score_frame(const std::vector<platform::bpu::PersonBox>& found, const Trim& trim,
                         const std::vector<Truth>& truth, int side = 416) {
  Score s;
  const double fx = 640.0 / side, fy = 480.0 / side;
  std::vector<cv::Rect2d> boxes;
  for (const auto& p : found) {
    const double w = (p.x2 - p.x1) * fx, h = (p.y2 - p.y1) * fy;
    if (p.score <= 0.55 || w < 32 || h < 48) continue;
    boxes.emplace_back(p.x1 * fx + trim.left * w, p.y1 * fy + trim.top * h, (trim.right - trim.left) * w,
                       (trim.bottom - trim.top) * h);
  }
  struct Pair {
    double iou;
    std::size_t d, t;
  };
  std::vector<Pair> pairs;
  for (std::size_t d = 0; d < boxes.size(); ++d)
    for (std::size_t t = 0; t < truth.size(); ++t)
      if (const double v = iou(boxes[d], truth[t].box); truth[t].walker && v >= 0.5) pairs.push_back({v, d, t});
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.iou > b.iou; });
  std::vector<bool> used_d(boxes.size()), used_t(truth.size());
  for (const auto& p : pairs) {
    if (used_d[p.d] || used_t[p.t]) continue;
    used_d[p.d] = used_t[p.t] = true;
    ++s.hits;
  }
  for (const auto& t : truth) s.walkers += t.walker;
  for (std::size_t d = 0; d < boxes.size(); ++d) {
    if (used_d[d]) continue;
    bool on_ignored = false;
    for (const auto& t : truth)
      if (!t.walker && (boxes[d] & t.box).area() >= 0.5 * boxes[d].area()) on_ignored = true;
    ++(on_ignored ? s.ignored : s.false_alarms);
  }
  return s;
}

}  // namespace walker_score
