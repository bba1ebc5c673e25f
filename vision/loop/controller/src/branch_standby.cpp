// The standby branch: the box of the person in front of the cart for the hand-gesture worker.

#include <opencv2/imgproc.hpp>

#include "controller_util.hpp"
#include "main_loop_util.hpp"
#include "mode_branches.hpp"
#include "vision/controller.hpp"

namespace vision {

namespace {

cv::Scalar color(COLOR c) { return bgr(c).as<cv::Scalar>(); }

// The branch's settings, read anew every pass. The rule's "enable" is needed in every pass
// with a new frame; the bounds only when a person was found.
struct StandbySettings {
  bool enable = false;
  Setting<double> max_person_distance, min_person_angle, max_person_angle;

  static constexpr const char* kRule = "figurer_with_constrains.finger_hand_modechange_within_person_in_standby";

  // With `problems`, each bound that fails is noted there too.
  static StandbySettings read(const Conf& conf, std::vector<std::string>* problems = nullptr) {
    const auto constraints = section(conf, "figurer_with_constrains");
    const json& rule = key(*constraints, "finger_hand_modechange_within_person_in_standby");
    StandbySettings s;
    s.enable = truthy(key(rule, "enable"));
    auto bound = [&](const char* name) {
      return Setting<double>::of([&] { return number(key(rule, name), name); }, problems,
                                 fmt::format("{}.{}", kRule, name));
    };
    s.max_person_distance = bound("max_person_distance");
    s.min_person_angle = bound("min_person_angle");
    s.max_person_angle = bound("max_person_angle");
    return s;
  }
};

}  // namespace

StandbyBranch::StandbyBranch(Controller& c) : ModeBranch({"standby", true}), c_(c) {}

std::vector<std::string> StandbyBranch::check() const {
  std::vector<std::string> problems;
  try {
    StandbySettings::read(*c_.conf, &problems);
  } catch (const std::exception& e) {  // the rule itself or its "enable", read outright
    problems.push_back(fmt::format("{}.enable: {}", StandbySettings::kRule, e.what()));
  }
  return problems;
}

void StandbyBranch::run(Pass& pass) {
  const StandbySettings settings = StandbySettings::read(*c_.conf);
  if (!settings.enable) return;

  auto hand_over = [&](int x1, int y1, int x2, int y2) {
    if (c_.finger) c_.finger->update_person_position(x1, y1, x2, y2);
  };
  auto r = present(c_.figurer2, "figurer2")
               ->process(pass.frame_window.clone(), pass.image_resized_sliding_window_lefttop,
                         loop::int_pair(pass.image_resized_resolution));
  if (!r.ret_result) {
    hand_over(0, 0, 0, 0);
    return;
  }
  if (!r.ret_frame) throw std::runtime_error("the detector gave no drawing");
  pass.canvas = r.ret_frame->clone();
  const auto largest = largest_person(r.ret_bboxs);
  if (!largest) {
    hand_over(0, 0, 0, 0);
    return;
  }
  const FigureMark& p = *largest;
  const bool debug = top_flag(*c_.conf, "debug");
  if (debug) {
    cv::putText(pass.canvas, fmt::format("{}/{}", p.angle, p.distance), {p.centerX, p.centerY - 10},
                cv::FONT_HERSHEY_SIMPLEX, 0.5, color(COLOR::RED), 1);
    cv::putText(pass.canvas, fmt::format("{:d}%", p.confidence), {p.centerX, p.centerY - 20}, cv::FONT_HERSHEY_SIMPLEX,
                0.5, color(COLOR::RED), 1);
    cv::rectangle(pass.canvas, {p.startX, p.startY}, {p.endX, p.endY}, color(COLOR::CYAN), 1);
  }
  const bool within = p.distance <= *settings.max_person_distance && *settings.min_person_angle <= p.angle &&
                      p.angle <= *settings.max_person_angle;
  if (within) {
    if (debug) cv::circle(pass.canvas, {p.centerX, p.centerY}, 3, color(COLOR::GREEN), -1);
    hand_over(p.startX, p.startY, p.endX, p.endY);
  } else {
    hand_over(0, 0, 0, 0);
  }
}

}  // namespace vision
