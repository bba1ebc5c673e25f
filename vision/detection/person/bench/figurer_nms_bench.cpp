// Our non-maximum suppression against OpenCV's on the same boxes: person-like clusters
// (several detections of each person, jittered) plus scattered boxes, one class, every
// score above the score threshold. Each iteration runs both, alternately, so machine load
// hits them alike; the counters give the time per call of each and the ratio ours/OpenCV
// (below 1 means ours is faster). The set-up first checks that both keep the same boxes.
// One core: run with taskset if the machine is busy.
#include "vision/figurer_decode.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

namespace {

using vision::Rows;

// Coordinates on a quarter-pixel grid (integers for the soft form, whose OpenCV version
// takes integer rectangles) and scores that are exact in single precision, so both sides
// see the same numbers.
Rows person_boxes(int n, bool integer) {
  std::mt19937 rng(static_cast<unsigned>(n));
  std::uniform_real_distribution<double> u(0, 1);
  const double side = 320 * std::sqrt(n / 100.0) + 320;  // the scene grows with the count
  auto q = [&](double v) { return integer ? std::round(v) : std::round(v * 4) / 4; };
  auto score = [&] { return static_cast<double>(static_cast<float>(0.05 + 0.9 * u(rng))); };
  Rows rows;
  while (static_cast<int>(rows.size()) < n) {
    if (u(rng) < 0.8) {  // one person, detected up to 12 times
      const double w = 30 + 50 * u(rng), h = w * (2.2 + 0.6 * u(rng));
      const double x = side * u(rng), y = side * 0.6 * u(rng);
      for (int k = 0, m = 4 + static_cast<int>(u(rng) * 9); k < m && static_cast<int>(rows.size()) < n; ++k) {
        const double dx = (u(rng) - 0.5) * 0.15 * w, dy = (u(rng) - 0.5) * 0.15 * h, s = 0.9 + 0.2 * u(rng);
        rows.push_back({q(x + dx), q(y + dy), q(x + dx + w * s), q(y + dy + h * s), score(), 0});
      }
    } else {  // a stray box anywhere
      const double w = 10 + 120 * u(rng), h = 10 + 200 * u(rng), x = side * u(rng), y = side * 0.6 * u(rng);
      rows.push_back({q(x), q(y), q(x + w), q(y + h), score(), 0});
    }
  }
  return rows;
}

constexpr float kIouThreshold = 0.45f;
constexpr float kSigma = 0.5f;

[[noreturn]] void fail(const char* what, int n) {
  std::fprintf(stderr, "%s differ at %d boxes\n", what, n);
  std::abort();
}

template <class Ours, class Theirs>
void compare(benchmark::State& state, Ours ours, Theirs theirs) {
  using clock = std::chrono::steady_clock;
  clock::duration t_ours{}, t_theirs{};
  for (auto _ : state) {
    const auto t0 = clock::now();
    benchmark::DoNotOptimize(ours());
    const auto t1 = clock::now();
    benchmark::DoNotOptimize(theirs());
    const auto t2 = clock::now();
    t_ours += t1 - t0;
    t_theirs += t2 - t1;
  }
  const double it = static_cast<double>(state.iterations());
  const double us_ours = std::chrono::duration<double, std::micro>(t_ours).count() / it;
  const double us_theirs = std::chrono::duration<double, std::micro>(t_theirs).count() / it;
  state.counters["ours_us"] = us_ours;
  state.counters["opencv_us"] = us_theirs;
  state.counters["ratio"] = us_ours / us_theirs;
}

void BM_GreedyVsOpenCv(benchmark::State& state) {
  cv::setNumThreads(1);
  const int n = static_cast<int>(state.range(0));
  const Rows rows = person_boxes(n, false);
  std::vector<cv::Rect2d> rects;
  std::vector<float> scores;
  for (const auto& r : rows) {
    rects.emplace_back(r[0], r[1], r[2] - r[0], r[3] - r[1]);
    scores.push_back(static_cast<float>(r[4]));
  }
  // OpenCV keeps a box while its overlap is <= the threshold and its score > 0; ours
  // drops above the threshold and keeps scores above 0: the same rule.
  const double threshold = kIouThreshold;
  std::vector<int> indices;
  cv::dnn::NMSBoxes(rects, scores, 0.0f, kIouThreshold, indices);
  const Rows kept = vision::_yolo_nms<double>(rows, threshold);
  if (kept.size() != indices.size()) fail("kept box counts", n);
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i] != rows[static_cast<std::size_t>(indices[i])]) fail("kept boxes", n);
  state.counters["kept"] = static_cast<double>(kept.size());
  compare(
      state, [&] { return vision::_yolo_nms<double>(rows, threshold); },
      [&] {
        cv::dnn::NMSBoxes(rects, scores, 0.0f, kIouThreshold, indices);
        return indices.size();
      });
}
BENCHMARK(BM_GreedyVsOpenCv)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_SoftVsOpenCv(benchmark::State& state) {
  cv::setNumThreads(1);
  const int n = static_cast<int>(state.range(0));
  const Rows rows = person_boxes(n, true);
  std::vector<cv::Rect> rects;
  std::vector<float> scores, updated;
  for (const auto& r : rows) {
    rects.emplace_back(static_cast<int>(r[0]), static_cast<int>(r[1]), static_cast<int>(r[2] - r[0]),
                       static_cast<int>(r[3] - r[1]));
    scores.push_back(static_cast<float>(r[4]));
  }
  // Gaussian decay never reaches zero here, so both keep every box, ranked by decayed score.
  std::vector<int> indices;
  cv::dnn::softNMSBoxes(rects, scores, updated, 0.0f, kIouThreshold, indices, 0, kSigma);
  const Rows kept = vision::_fcos_nms<double>(rows, kIouThreshold, kSigma, vision::NmsMethod::soft_nms);
  if (kept.size() != indices.size() || kept.size() != rows.size()) fail("soft kept box counts", n);
  compare(
      state, [&] { return vision::_fcos_nms<double>(rows, kIouThreshold, kSigma, vision::NmsMethod::soft_nms); },
      [&] {
        cv::dnn::softNMSBoxes(rects, scores, updated, 0.0f, kIouThreshold, indices, 0, kSigma);
        return indices.size();
      });
}
BENCHMARK(BM_SoftVsOpenCv)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
