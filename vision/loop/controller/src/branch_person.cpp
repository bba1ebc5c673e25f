// The person-following branch (following and march): detection, the forced target,
// tracking, the person message, the prediction bridge and the window turn.

#include <opencv2/imgproc.hpp>

#include <algorithm>

#include "controller_util.hpp"
#include "main_loop_util.hpp"
#include "mode_branches.hpp"
#include "protocol/fifo_messages.hpp"
#include "vision/controller.hpp"

namespace vision {

namespace {

using Marks = std::vector<std::shared_ptr<FigureMark>>;

cv::Scalar color(COLOR c) { return bgr(c).as<cv::Scalar>(); }

// Accepts a JSON integer only: 3 passes, while 3.0 or "3" raises ValueError naming the setting and
// the value found. The message distances read through here are markers that must reach the reader
// exactly.
std::int64_t top_integer(const Conf& conf, const std::string& name) {
  const auto v = section(conf, name);
  if (!v->is_number_integer()) throw ValueError(fmt::format("{} is not an integer: {}", name, repr(*v)));
  return v->get<std::int64_t>();
}

}  // namespace

// The corridor and delay of a forced target (first trigger or lost target).
struct ForcedTarget {
  // Each bound is a Setting of its own, so one unusable bound does not spoil the others and
  // surfaces only when it is dereferenced. min_target_confidence is filled for the first trigger
  // alone, so it must not be dereferenced for the lost rule.
  Setting<double> min_target_distance, max_target_distance, min_target_angle, max_target_angle, min_target_confidence,
      duration;
};

// The branch's settings, read anew every pass; each value fails, if at all, where the pass
// first uses it.
struct PersonSettings {
  Setting<bool> person2_enable;
  Setting<double> min_miss_count_of_previous_person;
  Setting<bool> allowable_if_previous_person_null;
  Setting<std::int64_t> person_distance_null_value;
  Setting<ForcedTarget> first_trigger, lost;
  Setting<double> max_seconds_since_person_detection_reset;
  Setting<double> target_missing_max_number_to_using_sort_prediction;
  Setting<bool> tracking_enable;  // only the boolean true switches the prediction on
  Setting<double> extra_distance;
  Setting<bool> chamfering_distance;
  bool debug = false;

  // Every setting of the pass; with `problems`, each one that fails is noted there too.
  static PersonSettings read(const Conf& conf, std::vector<std::string>* problems = nullptr) {
    PersonSettings s;
    auto choice = [&](const char* name) -> const json& {
      return key(key(*section(conf, "figurer_with_constrains"), "person2_insteadof_person1"), name);
    };
    const std::string person2 = "figurer_with_constrains.person2_insteadof_person1.";
    s.person2_enable = Setting<bool>::of([&] { return truthy(choice("enable")); }, problems, person2 + "enable");
    s.min_miss_count_of_previous_person = Setting<double>::of(
        [&] { return number(choice("min_miss_count_of_previous_person"), "min_miss_count_of_previous_person"); },
        problems, person2 + "min_miss_count_of_previous_person");
    s.allowable_if_previous_person_null =
        Setting<bool>::of([&] { return truthy(choice("allowable_if_previous_person_null")); }, problems,
                          person2 + "allowable_if_previous_person_null");
    s.person_distance_null_value = Setting<std::int64_t>::of(
        [&] { return top_integer(conf, "person_distance_null_value"); }, problems, "person_distance_null_value");
    // Only the first trigger filters by confidence; the lost rule has no such key.
    auto forced = [&](const char* rule_name, bool with_confidence) {
      const std::string path = std::string("tracking.") + rule_name;
      // Two levels of settings: the outer one fails when the tracking section or the rule itself
      // cannot be read, the inner ones when a single bound cannot. Each is reported under its own
      // path, for example tracking.force_to_max_area_target_if_lost.duration.
      return Setting<ForcedTarget>::of(
          [&] {
            const auto tracking = section(conf, "tracking");
            const json& rule = key(*tracking, rule_name);
            auto bound = [&](const char* name) {
              return Setting<double>::of([&] { return number(key(rule, name), name); }, problems, path + "." + name);
            };
            // The initialisers follow the declaration order of ForcedTarget, so reordering its
            // fields would silently swap bounds. The two empty ones are confidence and duration,
            // assigned just below.
            ForcedTarget t{bound("min_target_distance"), bound("max_target_distance"), bound("min_target_angle"),
                           bound("max_target_angle"),    {},                           {}};
            if (with_confidence) t.min_target_confidence = bound("min_target_confidence");
            t.duration = bound("duration");
            return t;
          },
          problems, path);
    };
    s.first_trigger = forced("force_to_max_area_target_if_first_trigger", true);
    s.lost = forced("force_to_max_area_target_if_lost", false);
    s.max_seconds_since_person_detection_reset = Setting<double>::of(
        [&] {
          return number(*section(conf, "max_seconds_since_person_detection_reset"),
                        "max_seconds_since_person_detection_reset");
        },
        problems, "max_seconds_since_person_detection_reset");
    s.target_missing_max_number_to_using_sort_prediction = Setting<double>::of(
        [&] {
          return number(key(*section(conf, "tracking"), "target_missing_max_number_to_using_sort_prediction"),
                        "target_missing_max_number_to_using_sort_prediction");
        },
        problems, "tracking.target_missing_max_number_to_using_sort_prediction");
    s.tracking_enable = Setting<bool>::of(
        [&] { return loop::exactly_true(key(*section(conf, "tracking"), "enable")); }, problems, "tracking.enable");
    s.extra_distance = Setting<double>::of(
        [&] { return number(key(*section(conf, "distance_pixels_mapping"), "extra_distance"), "extra_distance"); },
        problems, "distance_pixels_mapping.extra_distance");
    s.chamfering_distance = Setting<bool>::of(
        [&] { return truthy(key(*section(conf, "person"), "chamfering_distance")); }, problems,
        "person.chamfering_distance");
    s.debug = top_flag(conf, "debug");
    return s;
  }
};

namespace {

// Fields 5 and 6: the tracker's newest people count and its nearest forbidden-zone person.
void tracker_fields(const std::shared_ptr<Tracker>& tracker, protocol::PersonMessage& m) {
  // Zero stands both for no tracker and for a tracker that has recorded nothing yet; the empty
  // checks also keep back() and front() from being called on empty containers.
  m.population = tracker && !tracker->trackings_stack.empty() ? tracker->trackings_stack.back() : 0;
  m.forbidden_distance =
      tracker && !tracker->forbiddenzone_people.empty() ? tracker->forbiddenzone_people.front()->distance : 0;
}

}  // namespace

PersonFollowingBranch::PersonFollowingBranch(Controller& c) : ModeBranch({"person", true}), c_(c) {}

// Clears both interval starts. A start left from an earlier run would make the forced-target delay
// look already served, or make the first pass without a target count as a short gap instead of a
// loss.
void PersonFollowingBranch::setup() {
  time_since_update_completely_no_candidated.reset();
  time_since_update_force_to_max_area_target_if_lost_or_first_trigger.reset();
}

// Reads the settings just for the list of problems and discards the result. Problems noted before
// the debug flag throws are kept, because they go straight into this vector.
std::vector<std::string> PersonFollowingBranch::check() const {
  std::vector<std::string> problems;
  try {
    PersonSettings::read(*c_.conf, &problems);
  } catch (const std::exception& e) {  // the debug flag, read outright
    problems.push_back(std::string("debug: ") + e.what());
  }
  return problems;
}

// Sends the configured marker as the distance and the length of the streak as the frame change:
// with the counter at 2, this pass sends 3. Detection, the target's miss count and the loss timer
// are not touched, so a repeated frame does not count as a miss, though the timer's interval goes
// on growing.
void PersonFollowingBranch::stale(Pass& pass) {
  // The same frame again: tell rollhub how many passes in a row had no new frame.
  const std::int64_t stale = ++pass.force_process_with_latest_camera_image_retrieval_null_count;
  protocol::PersonMessage m;
  m.distance = top_integer(*c_.conf, "camera_image_retrieval_null_value");
  m.frame_change = stale;
  send(pass, m, "TX4: {}");
}

// Picks the detector, answers a paused cart at once, then detects, chooses a target through the
// tracker or by size, and leaves the message and state changes to follow(). A null target is a
// normal outcome here, and follow() decides whether it is a gap or a loss.
void PersonFollowingBranch::run(Pass& pass) {
  const PersonSettings settings = PersonSettings::read(*c_.conf);
  // With a previous target its miss count decides: for a minimum of 3, two misses keep figurer1
  // and three switch to figurer2. Without one, as after lost(), the allowable flag decides. When
  // the option is off, FIGURER stays whatever it was.
  if (*settings.person2_enable) {
    const bool second = c_.previous_p ? c_.previous_p->miss_count >= *settings.min_miss_count_of_previous_person
                                      : *settings.allowable_if_previous_person_null;
    c_.FIGURER = second ? c_.figurer2 : c_.figurer1;
  }

  // A paused cart gets the null distance without any detection. The previous target and its miss
  // count are kept, but the loss timer is not refreshed, so after a pause longer than the limit
  // the first pass without a target goes to lost().
  if (c_.current_cart_status &&
      (*c_.current_cart_status)[CART_STATUS::PAUSE] == std::string(enum_text(CART_STATUS_PAUSE::PAUSE))) {
    protocol::PersonMessage m;
    m.distance = *settings.person_distance_null_value;
    m.frame_change = pass.image_frames_difference_measure_ratio;
    send(pass, m, "TX0: {}");
    return;
  }

  // The detector works on a clone, so anything it draws into its input cannot alter frame_window.
  auto detected = present(c_.FIGURER, "FIGURER")
                      ->process(pass.frame_window.clone(), pass.image_resized_sliding_window_lefttop,
                                loop::int_pair(pass.image_resized_resolution));
  pass.figurer_timeexecuted = detected.ret_timeexecuted;
  if (!detected.ret_result) {
    // A failed detection is a pass without a target: the target's miss count advances and
    // prediction or loss follow, so rollhub is never left with the last position for good.
    follow(pass, settings, nullptr);
    return;
  }
  // This check must precede the dereferences of ret_frame below, here and in the track lambda.
  if (!detected.ret_frame) throw std::runtime_error("the detector gave no drawing");
  pass.canvas = detected.ret_frame->clone();
  Marks people = detected.ret_bboxs;
  std::shared_ptr<FigureMark> desired_p;

  const auto& tracker = c_.tracker;
  if (tracker) {
    const auto stamp = pass.image_captured_timestamp;
    auto track = [&](const Marks& candidates, bool set_max_area_as_target, std::shared_ptr<FigureMark> prev) {
      const auto r = c_.builder_.track ? c_.builder_.track(*tracker, detected.ret_frame->clone(),
                                                           pass.image_resized_sliding_window_lefttop, candidates,
                                                           set_max_area_as_target, std::move(prev), stamp)
                                       : tracker->process(detected.ret_frame->clone(),
                                                          pass.image_resized_sliding_window_lefttop, candidates,
                                                          set_max_area_as_target, std::move(prev), stamp);
      // A pass that failed without a drawing keeps the detector's drawing.
      if (r.ret_frame) pass.canvas = r.ret_frame->clone();
      pass.tracker_timeexecuted = r.ret_timeexecuted;
      return r.ret_result;
    };
    const bool first = c_.current_vision_follow_first_trigger;
    // The first trigger takes precedence when both flags are set, which selects its rule and adds
    // the confidence filter. Both flags stay set until found() clears them.
    if (first || c_.current_vision_follow_lost) {
      const ForcedTarget& rule = *(first ? settings.first_trigger : settings.lost);
      auto keep = [&](auto test) {
        Marks kept;
        for (const auto& p : people)
          if (test(*p)) kept.push_back(p);
        people = std::move(kept);
      };
      // Both limits are inclusive: with 50 to 200, a person at 200 stays and one at 201 goes. The
      // limits are dereferenced per person, so an unusable one raises nothing on a pass that has
      // nobody to test.
      keep([&](const FigureMark& p) {
        return *rule.min_target_distance <= p.distance && p.distance <= *rule.max_target_distance;
      });
      keep([&](const FigureMark& p) { return *rule.min_target_angle <= p.angle && p.angle <= *rule.max_target_angle; });
      if (first) keep([&](const FigureMark& p) { return *rule.min_target_confidence <= p.confidence; });
      // The first pass with a candidate only starts the timer and leaves desired_p null. With a
      // duration of 1 second, a candidate at 1.0 is still refused and one at 1.1 is taken, since
      // the comparison is strict. A pass without a candidate leaves the start as it is, so the
      // delay counts from the first candidate.
      if (track(people, true, nullptr) && tracker->max_area_target) {
        auto& since = time_since_update_force_to_max_area_target_if_lost_or_first_trigger;
        if (since && loop::seconds(c_.now() - *since) > *rule.duration)
          desired_p = tracker->max_area_target;
        else if (!since)
          since = c_.now();
      }
    } else {
      // Normal tracking ends the forced phase; clearing the start here makes the next loss serve
      // its full delay again.
      time_since_update_force_to_max_area_target_if_lost_or_first_trigger.reset();
      if (track(people, false, c_.previous_p) && tracker->max_similarity_target) desired_p = tracker->max_similarity_target;
    }
  } else {
    // Without a tracker the largest person is taken at once: neither the corridor, the delay nor
    // the previous target plays a part.
    desired_p = largest_person(people);
  }
  follow(pass, settings, desired_p);
}

// Failures, including an unconfigured channel, are logged and turned into false, so the caller's
// state updates still run. True means the write did not throw; its own result is not looked at, so
// a message the channel dropped also gives true.
bool PersonFollowingBranch::send(Pass& pass, const protocol::PersonMessage& message, const char* tag) {
  try {
    const auto out = c_.output_pipe("person");
    if (!out || !*out) return false;
    const std::string text = protocol::build_person_message(message);
    pass.output_pipe_info = text;
    out->write(protocol::frame_line(text));
    // The tag arrives as a run-time string, hence fmt::runtime; it needs exactly the one
    // placeholder for the text.
    c_.logger->debug(fmt::runtime(tag), text);
    return true;
  } catch (const std::exception& e) {
    c_.log_error(e);
    return false;
  }
}

void PersonFollowingBranch::follow(Pass& pass, const PersonSettings& settings,
                                   const std::shared_ptr<FigureMark>& desired_p) {
  if (desired_p) {
    found(pass, settings, desired_p);
    return;
  }
  // The timer holds the last real or predicted target. With a limit of 2 seconds, a gap of 1.5
  // goes to missing() and one of 2.0 to lost(). An empty timer, as after setup(), goes straight to
  // lost().
  const double recent = *settings.max_seconds_since_person_detection_reset;
  if (time_since_update_completely_no_candidated &&
      loop::seconds(c_.now() - *time_since_update_completely_no_candidated) < recent)
    missing(pass, settings);
  else
    lost(pass, settings);
}

// Reports the target and makes it the reference for later passes. The flags, the timer and
// previous_p are updated even when the message could not be sent; only the person count depends on
// the send.
void PersonFollowingBranch::found(Pass& pass, const PersonSettings& settings,
                                  const std::shared_ptr<FigureMark>& desired_p) {
  c_.logger->debug("desired_p: {}", desired_p->to_string());
  protocol::PersonMessage m;
  m.angle = desired_p->angle;
  m.distance = desired_p->distance;
  m.distance2 = desired_p->distance2;
  m.w_ratio = desired_p->w_ratio;
  tracker_fields(c_.tracker, m);
  m.frame_change = pass.image_frames_difference_measure_ratio;
  if (send(pass, m, "TX1: {}")) ++c_.current_vision_follow_count_person;
  c_.current_vision_follow_lost = false;
  c_.current_vision_follow_first_trigger = false;
  time_since_update_completely_no_candidated = c_.now();
  // A separate copy, so the misses counted on it and the capture time set below do not change the
  // tracker's own mark.
  c_.previous_p = std::make_shared<FigureMark>(*desired_p);
  c_.previous_p->target_assigned_datetime = pass.image_captured_timestamp;
  if (settings.debug)
    cv::rectangle(pass.canvas, {desired_p->startX, desired_p->startY}, {desired_p->endX, desired_p->endY},
                  color(COLOR::RED), 3);
  present(c_.vs, "vs")->move_sliding_window(desired_p->deltaCenterX, 0);
}

// Bridges a short gap with a predicted position. Every early return leaves the pass without a
// person message and the timer unrefreshed, so if no target returns, follow() reaches lost() once
// the limit has passed.
void PersonFollowingBranch::missing(Pass& pass, const PersonSettings& settings) {
  auto& previous_p = c_.previous_p;
  if (!previous_p) return;
  // Counted before the limit test and even when prediction is off, because run() also uses the
  // count to choose the detector. With a limit of 5, the fourth miss is still predicted and the
  // fifth is not.
  previous_p->miss_count += 1;
  if (!(previous_p->miss_count < *settings.target_missing_max_number_to_using_sort_prediction)) return;
  if (!*settings.tracking_enable) return;
  const auto& tracker = c_.tracker;
  if (!tracker) return;
  const auto box = c_.builder_.predict ? c_.builder_.predict(*tracker, previous_p)
                                       : tracker->get_prev_figure_mark_prediction_box(previous_p);
  if (!box) return;
  // The tracker's boxes are in pixels of the resized (full) frame, as the pixel maps take them.
  const auto [x1, y1, x2, y2] = *box;
  protocol::PersonMessage m;
  const auto place = util::box_place(c_.HORZ_ANGLE_PIXELS_FUN, c_.DISTANCE_PIXELS_FUN, x1, x2, y2,
                                     *settings.extra_distance, *settings.chamfering_distance);
  m.angle = place.angle;
  m.distance = place.distance;
  m.distance2 = 0;
  // Box width as a whole percentage of the frame width: 160 pixels of 640 give 25. A predicted box
  // may be wider than the frame, so 700 of 640, truncated to 109, is clamped to 100.
  m.w_ratio = std::clamp<std::int64_t>(
      trunc_int(checked_div(x2 - x1, static_cast<double>(previous_p->resolution.first)) * 100), 0, 100);
  tracker_fields(tracker, m);
  m.frame_change = pass.image_frames_difference_measure_ratio;
  m.prediction = 1;
  // A prediction restarts the loss timer, so a run of predictions is ended by the miss count
  // rather than by the seconds limit. previous_p is not replaced, which lets its misses add up.
  time_since_update_completely_no_candidated = c_.now();
  if (send(pass, m, "TX3: {}")) ++c_.current_vision_follow_count_fakeperson;

  // The window view starts at the window's top-left in the resized frame: draw and measure
  // the window turn in the window's own pixels.
  const auto [lx, ly] = pass.image_resized_sliding_window_lefttop;
  if (settings.debug)
    cv::rectangle(pass.canvas, cv::Point(static_cast<int>(x1) - lx, static_cast<int>(y1) - ly),
                  cv::Point(static_cast<int>(x2) - lx, static_cast<int>(y2) - ly), color(COLOR::ISLAND_PARADISE_BLUE), 3);
  // For a box from 400 to 500 and a window starting at 200, the centre is 250 in the window; in a
  // window 640 wide the offset is 250 - 320 = -70, a turn to the left.
  const double center_in_window = (x1 + x2) / 2 - lx;
  present(c_.vs, "vs")->move_sliding_window(static_cast<int>(trunc_int(center_in_window - pass.frame_window.cols / 2.0)), 0);
}

// Drops the target and the tracker's data, so later passes choose a new person by the
// forced-target rule instead of matching the old one. It runs again on each pass that stays
// without a target, repeating the null distance. The state is cleared before the setting is
// dereferenced, so an unusable value cannot leave the old target in place.
void PersonFollowingBranch::lost(Pass& pass, const PersonSettings& settings) {
  c_.current_vision_follow_lost = true;
  c_.previous_p = nullptr;
  if (c_.tracker) c_.tracker->reset_data();
  protocol::PersonMessage m;
  m.distance = *settings.person_distance_null_value;
  m.frame_change = pass.image_frames_difference_measure_ratio;
  send(pass, m, "TX2: {}");
}

}  // namespace vision
