// Candidate CPU person detectors on the walkers of Debian's vtest.avi: recall and precision
// against the ground truth in platform/bpu/data/vtest_walkers.csv and the time per frame
// with OpenCV's pool at 4 threads and at 1. Each candidate sees what the built-in model sees
// in the sample configuration: the 640x480 frame squeezed to the 416x416 network input and
// passed through NV12. The scoring rule is in tools/walker_score.hpp. Within each round the
// candidates take turns, so their times compare even while the machine's load changes.
//
//   build/release/platform/bpu/person_model_bench [ROUNDS] [OPTIONS ...]
// (or scripts/bench person_model): OPTIONS are built-in model options to measure instead of
// the list below, e.g. "detector=daimler&work=800x600&scale=1.1"; like the list's, they
// change "detector=inria&work=640x480&scale=1.05&stride=8&hit=0&group=2" (the model before
// this comparison); "" is the built-in model as it stands.
#include "platform/bpu/hog.hpp"
#include "../tools/walker_score.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace bpu = platform::bpu;
using namespace walker_score;

namespace {

const char* kHaarFile = "/usr/share/opencv4/haarcascades/haarcascade_fullbody.xml";

const std::string kBefore = "detector=inria&work=640x480&scale=1.05&stride=8&hit=0&group=2&";

struct Candidate {
  std::string name;
  Trim trim;
  // People in pixels of the 416x416 view, scores 0..1.
  std::function<std::vector<bpu::PersonBox>(const cv::Mat&)> detect;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
  const std::string truth_path = std::string(CART_SOURCE_DIR) + "/platform/bpu/data/vtest_walkers.csv";
  if (!std::filesystem::exists(kVideo)) {
    std::printf("person_model_bench: %s not installed (package opencv-doc), nothing measured\n", kVideo);
    return 0;
  }
  const auto truth = read_truth(truth_path);
  std::map<int, cv::Mat> views;
  {
    cv::VideoCapture cap(kVideo);
    cv::Mat frame, f640;
    for (int i = 0; cap.read(frame); ++i)
      if (truth.count(i)) {
        cv::resize(frame, f640, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
        views[i] = model_view(f640);
      }
  }

  std::vector<Candidate> candidates;
  auto builtin = [&](const std::string& options) {
    // A candidate's options change the model as it was before this comparison.
    const auto parsed = options.empty() ? bpu::PersonOptions{} : bpu::parse_person_options(kBefore + options);
    auto model = std::make_shared<bpu::HogPersonModel>(bpu::Layout::yolov3, parsed);
    candidates.push_back({options.empty() ? "built-in model as it stands" : options,
                          trim_for(parsed.detector), [model](const cv::Mat& bgr) { return model->detect(bgr); }});
  };
  std::vector<std::string> asked;
  for (int k = 2; k < argc; ++k) asked.emplace_back(argv[k]);
  for (const auto& o : asked) builtin(o);
  if (asked.empty())
  for (const char* o : {
           // the built-in model before this comparison, and looser thresholds for it
           "detector=inria", "hit=-0.5",
           // the 64x128 detector on an enlarged input
           "detector=inria&work=960x720&scale=1.05", "detector=inria&work=960x720&scale=1.1",
           "detector=inria&work=960x720&scale=1.2", "detector=inria&work=1280x960&scale=1.05",
           "detector=inria&work=1280x960&scale=1.1", "detector=inria&work=1280x960&scale=1.2",
           "detector=inria&work=1280x960&scale=1.1&stride=16",
           // the 48x96 Daimler detector
           "detector=daimler&work=640x480&scale=1.05", "detector=daimler&work=640x480&scale=1.1&hit=0.5",
           "detector=daimler&work=800x600&scale=1.1", "detector=daimler&work=800x600&scale=1.1&hit=0.5",
           "detector=daimler&work=800x600&scale=1.2&hit=0.5", "detector=daimler&work=960x720&scale=1.05",
           "detector=daimler&work=960x720&scale=1.1", "detector=daimler&work=960x720&scale=1.1&hit=0.5",
           "detector=daimler&work=960x720&scale=1.1&hit=1", "detector=daimler&work=960x720&scale=1.1&hit=0.5&group=3",
           "detector=daimler&work=960x720&scale=1.15&hit=0.5", "detector=daimler&work=1280x960&scale=1.1",
           // the built-in model as it stands
           ""})
    builtin(o);
  if (asked.empty() && std::filesystem::exists(kHaarFile)) {
    for (double factor : {1.05, 1.1}) {
      auto cascade = std::make_shared<cv::CascadeClassifier>(kHaarFile);
      char name[64];
      std::snprintf(name, sizeof name, "haar fullbody 640x480 scale=%.2f", factor);
      candidates.push_back({name, kHaarBody, [cascade, factor](const cv::Mat& bgr) {
                              cv::Mat work, gray;
                              cv::resize(bgr, work, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
                              cv::cvtColor(work, gray, cv::COLOR_BGR2GRAY);
                              std::vector<cv::Rect> rects;
                              cascade->detectMultiScale(gray, rects, factor, 3, 0, cv::Size(14, 28));
                              std::vector<bpu::PersonBox> out;
                              const double fx = 416.0 / 640, fy = 416.0 / 480;
                              for (const auto& r : rects)
                                out.push_back({r.x * fx, r.y * fy, (r.x + r.width) * fx, (r.y + r.height) * fy, 0.9});
                              return out;
                            }});
    }
  }

  std::printf("%zu frames, %d walkers to find; time per frame over %d round(s)\n\n", views.size(),
              [&] {
                int n = 0;
                for (const auto& [f, t] : truth)
                  for (const auto& b : t) n += b.walker;
                return n;
              }(),
              rounds);
  std::printf("%-58s %7s %9s %9s %8s %8s\n", "candidate", "recall", "precision", "found/fr", "ms 4thr", "ms 1thr");
  // Rounds are the outer loop, so every candidate is timed in each round, one after the
  // other: load that comes and goes on a shared machine falls on all of them alike, and
  // two candidates' times compare.
  const int threads[2] = {4, 1};
  std::vector<Score> totals(candidates.size());
  std::vector<std::array<std::chrono::steady_clock::duration, 2>> spent(candidates.size());
  for (int r = 0; r < rounds; ++r)
    for (int k = 0; k < 2; ++k) {
      cv::setNumThreads(threads[k]);
      for (std::size_t i = 0; i < candidates.size(); ++i)
        for (const auto& [f, view] : views) {
          const auto t0 = std::chrono::steady_clock::now();
          const auto found = candidates[i].detect(view);
          spent[i][k] += std::chrono::steady_clock::now() - t0;
          if (k == 0 && r == 0) totals[i] += score_frame(found, candidates[i].trim, truth.at(f));
        }
      if (k == 1) std::fprintf(stderr, "round %d of %d done\n", r + 1, rounds);
    }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    double ms[2];
    for (int k = 0; k < 2; ++k)
      ms[k] = std::chrono::duration<double, std::milli>(spent[i][k]).count() / (rounds * static_cast<double>(views.size()));
    const Score& total = totals[i];
    std::printf("%-58s %7.2f %9.2f %9.2f %8.1f %8.1f\n", candidates[i].name.c_str(), total.recall(), total.precision(),
                static_cast<double>(total.hits + total.false_alarms + total.ignored) / views.size(), ms[0], ms[1]);
  }
  cv::setNumThreads(-1);
  return 0;
}
