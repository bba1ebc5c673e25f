// Person following over Debian's vtest.avi with the sample configuration (config/vision.json):
// the built-in person model, the tracker and the main loop's rules for choosing, keeping,
// predicting and losing the target (first trigger and after a loss: the largest person in
// the forcing corridor, held for its duration; then the tracker's re-found target; a missing
// target is bridged by the SORT prediction and counts as recent for
// max_seconds_since_person_detection_reset; after that it is lost and the tracker's data
// are reset). Frames come at the camera's 10 per second and the clock is the frames' clock,
// so the counts do not depend on the machine.
//
// Printed: passes with the target found, predicted, missing and lost (each lost pass resets
// the tracker), the losses (found -> lost), the followed identities, and for every pass
// where a held target was not re-found, why: no detection on the target's predicted box
// (a detector gap; "walked out of view" when that box touches the frame's edge; split by
// whether the model itself saw someone there that decoding or the limits dropped), a
// detection there that the buffer zone left out (distance jump), the occlusion gate held
// back, or one that SORT gave another or no identity.
//
//   build/release/vision/tracking/follow_video_bench [SECONDS] [KEY.PATH=JSON ...]
// e.g. follow_video_bench 92 'tracking.sort.max_age=10' (the clip loops as the camera does);
// each KEY.PATH=JSON replaces one value of the sample configuration.
#include "vision/conf.hpp"
#include "vision/figurer.hpp"
#include "vision/tracker.hpp"
#include "vision/util/pixel_map.hpp"

#include "platform/bpu/hog.hpp"

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace vision;
using namespace std::chrono_literals;

namespace {

const char* kVideo = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

using Box = std::array<double, 4>;  // left, top, right, bottom

double iou(const Box& a, const Box& b) {
  const double ix = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]));
  const double iy = std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
  const double inter = ix * iy;
  const double ua = (a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter;
  return ua > 0 ? inter / ua : 0;
}

double iou(const FigureMark& a, const Box& b) {
  return iou(Box{double(a.startX), double(a.startY), double(a.endX), double(a.endY)}, b);
}

util::PixelMapPtr pixel_map(const Conf& conf, const char* name, bool shift) {
  const json& s = *conf.get(name);
  const json& value = s.at(s.at("index").get<std::string>()).at("value");
  return util::get_polynomials(value, s.at("polyfit_deg"), s.at("max_allow_over_buffer"), s.at("max_allow_under_buffer"),
                               shift ? s.at("pixel_shift") : json(0));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 92;
  if (!std::filesystem::exists(kVideo)) {
    std::printf("follow_video_bench: %s not installed (package opencv-doc), nothing measured\n", kVideo);
    return 0;
  }
  std::ifstream in(std::string(CART_SOURCE_DIR) + "/config/vision.json");
  std::stringstream text;
  text << in.rdbuf();
  json doc = json::parse(text.str(), nullptr, true, true);
  for (int k = 2; k < argc; ++k) {  // tracking.a.b=value
    const std::string a = argv[k];
    const auto eq = a.find('=');
    json* at = &doc;
    std::stringstream path(a.substr(0, eq));
    for (std::string part; std::getline(path, part, '.');) at = &(*at)[part];
    *at = json::parse(a.substr(eq + 1));
    std::printf("%s\n", a.c_str());
  }
  auto conf = Conf::from_json(doc);
  auto logger = std::make_shared<spdlog::logger>("follow", std::make_shared<spdlog::sinks::null_sink_mt>());
  Figurer figurer(conf, conf->get("person"), logger, pixel_map(*conf, "distance_pixels_mapping", false),
                  pixel_map(*conf, "angle_pixels_map_horizontal", true), pixel_map(*conf, "angle_pixels_map_vertical", true));
  while (!figurer.load_finished()) std::this_thread::sleep_for(10ms);
  if (!figurer.model()) {
    std::printf("the person model did not load\n");
    return 1;
  }
  Tracker tracker(conf, logger);
  const json& tracking = *conf->get("tracking");
  const double recent = conf->get("max_seconds_since_person_detection_reset")->get<double>();
  const int predict_passes = tracking.at("target_missing_max_number_to_using_sort_prediction").get<int>();
  const json& extra = tracking.at("buffer_zone");

  cv::VideoCapture cap(kVideo);
  using Clock = std::chrono::system_clock;
  const auto t0 = Clock::now();
  bool first = true, lost = false;
  std::shared_ptr<FigureMark> prev;
  double forcing_since = -1, last_candidate = -1;  // seconds on the frames' clock; -1: none
  std::map<std::string, int> passes;
  // By cause of a pass where the held target was not re-found: passes, runs of such passes
  // (counted at their first pass, whose cause started the run), and how the run ended.
  struct Cause {
    int passes = 0, runs = 0, refound = 0, lost = 0;
  };
  std::map<std::string, Cause> why;
  std::string run_cause;  // the cause of the current run; empty while the target is found
  auto note = [&](const std::string& cause) {
    ++why[cause].passes;
    if (run_cause.empty()) ++why[run_cause = cause].runs;
  };
  std::map<int, int> identities;
  int losses = 0, detections = 0;
  std::vector<double> gap_heights;  // box heights where the model saw nobody
  const int frames = static_cast<int>(seconds * 10);
  cv::Mat frame, image;
  for (int i = 0; i < frames; ++i) {
    if (!cap.read(frame)) {
      cap.set(cv::CAP_PROP_POS_FRAMES, 0);
      if (!cap.read(frame)) break;
    }
    cv::resize(frame, image, cv::Size(640, 480), 0, 0, cv::INTER_LINEAR);
    const auto now = t0 + i * 100ms;
    const double now_s = i * 0.1;
    auto detected = figurer.process(image, {0, 0}, {640, 480});
    Tracker::People people = detected.ret_bboxs;
    detections += static_cast<int>(people.size());
    std::shared_ptr<FigureMark> desired;
    if (first || lost) {
      const json& rule = tracking.at(first ? "force_to_max_area_target_if_first_trigger" : "force_to_max_area_target_if_lost");
      Tracker::People kept;
      for (const auto& p : people)
        if (rule.at("min_target_distance").get<double>() <= p->distance &&
            p->distance <= rule.at("max_target_distance").get<double>() &&
            rule.at("min_target_angle").get<double>() <= p->angle && p->angle <= rule.at("max_target_angle").get<double>() &&
            (!first || rule.at("min_target_confidence").get<double>() <= p->confidence))
          kept.push_back(p);
      const auto r = tracker.process(detected.ret_frame_original, {0, 0}, kept, true, nullptr, now);
      if (r.ret_result && tracker.max_area_target) {
        if (forcing_since >= 0 && now_s - forcing_since > rule.at("duration").get<double>())
          desired = tracker.max_area_target;
        else if (forcing_since < 0)
          forcing_since = now_s;
      }
    } else {
      forcing_since = -1;
      const auto box = tracker.get_prev_figure_mark_prediction_box(prev);
      const auto r = tracker.process(detected.ret_frame_original, {0, 0}, people, false, prev, now);
      if (r.ret_result && tracker.max_similarity_target) desired = tracker.max_similarity_target;
      if (!desired) {
        // Why the held target was not re-found: look on its last (or predicted) box.
        std::array<double, 4> at = box ? *box : std::array<double, 4>{double(prev->startX), double(prev->startY),
                                                                       double(prev->endX), double(prev->endY)};
        std::shared_ptr<FigureMark> best;
        double best_iou = 0.3;
        for (const auto& p : people)
          if (const double v = iou(*p, at); v >= best_iou) best = p, best_iou = v;
        const double allowed = std::min(
            extra.at("distance_max").get<double>(),
            2 * extra.at("distance_extra").get<double>() +
                std::chrono::duration<double>(now - *prev->target_assigned_datetime).count() *
                    extra.at("distance_per_second").get<double>());
        const bool at_edge = at[0] < 8 || at[2] > 632 || at[1] < 8 || at[3] > 472;
        if (!best && at_edge)
          note("walked out of view (no detection, box at the edge)");
        else if (!best) {
          // Did the model itself see someone there, whom decoding or the size limits dropped?
          bool raw = false;
          if (auto* hog = dynamic_cast<platform::bpu::HogPersonModel*>(figurer.model().get())) {
            const auto in = hog->input_shape();
            cv::Mat view;
            cv::resize(image, view, cv::Size(in.width, in.height), 0, 0, cv::INTER_LINEAR);
            const double fx = 640.0 / in.width, fy = 480.0 / in.height;
            for (const auto& b : hog->detect(view)) {
              if (iou(Box{b.x1 * fx, b.y1 * fy, b.x2 * fx, b.y2 * fy}, at) >= 0.3) raw = true;
            }
          }
          note(raw ? "found by the model, dropped by decoding or limits" : "detector gap (no detection on the target's box)");
          gap_heights.push_back(at[3] - at[1]);
        }
        else if (best->target_between_distance > allowed)
          note("buffer zone (distance jump of the same walker)");
        else if (!r.ret_result && !tracker.occlusion_stack.empty() &&
                 tracker.occlusion_stack.back() >
                     tracking.at("intruders_pass_throughing").at("occlusion_occured_count_lessthanequalto_4_sort").get<int>())
          note("occlusion gate closed");
        else
          note("SORT gave the walker another or no identity");
      }
    }
    if (desired) {
      if (!run_cause.empty()) ++why[run_cause].refound;
      run_cause.clear();
      ++passes["found"];
      ++identities[desired->track_id];
      lost = first = false;
      last_candidate = now_s;
      prev = std::make_shared<FigureMark>(*desired);
      prev->target_assigned_datetime = now;
      continue;
    }
    if (last_candidate >= 0 && now_s - last_candidate < recent) {
      if (!prev) {
        ++passes["missing, nothing held"];
        continue;
      }
      prev->miss_count += 1;
      if (prev->miss_count < predict_passes && tracker.get_prev_figure_mark_prediction_box(prev)) {
        ++passes["predicted"];
        last_candidate = now_s;
      } else {
        ++passes["missing"];
      }
      continue;
    }
    if (!lost && prev) {
      ++losses;
      if (!run_cause.empty()) ++why[run_cause].lost;
    }
    run_cause.clear();
    ++passes["lost (tracker reset)"];
    lost = true;
    prev = nullptr;
    tracker.reset_data();
  }
  std::printf("%d passes (%.0f s at 10 fps), %.2f detections a frame\n", frames, seconds,
              static_cast<double>(detections) / frames);
  for (const auto& [k, v] : passes) std::printf("  %-50s %5d\n", k.c_str(), v);
  std::printf("losses of the followed person: %d\nidentities followed: %zu\n", losses, identities.size());
  std::printf("passes where the held target was not re-found, by cause (a run of such passes is counted\n"
              "by the cause of its first pass, then whether it ended with the target re-found or lost):\n");
  std::printf("  %-50s %6s %5s %8s %5s\n", "cause", "passes", "runs", "re-found", "lost");
  for (const auto& [k, v] : why)
    std::printf("  %-50s %6d %5d %8d %5d\n", k.c_str(), v.passes, v.runs, v.refound, v.lost);
  if (!gap_heights.empty()) {
    std::sort(gap_heights.begin(), gap_heights.end());
    std::printf("target box height at those gaps: median %.0f px, smallest %.0f, largest %.0f\n",
                gap_heights[gap_heights.size() / 2], gap_heights.front(), gap_heights.back());
  }
  return 0;
}
