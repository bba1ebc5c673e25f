// The standby branch and the person-following branch (following and march): detection, the
// forced target, tracking, the person message, the prediction bridge and the window turn.

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#include "main_loop_util.hpp"
#include "vision/controller.hpp"

namespace vision {

namespace {

using Marks = std::vector<std::shared_ptr<FigureMark>>;

// The index of the person of greatest area; among equal areas the detector's first.
std::size_t largest(const Marks& people) {
  // The list must not be empty, since front() of an empty order is undefined; both callers test
  // for that first. The sort is stable, so areas 40, 90, 90 give index 1, not 2.
  std::vector<std::size_t> order(people.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return people[a]->area > people[b]->area; });
  return order.front();
}

// Nothing is rounded or converted: 3.0 or a text in the configuration raises ValueError, and a
// missing or null entry raises KeyError from section().
std::int64_t top_integer(const Conf& conf, const std::string& name) {
  const auto v = section(conf, name);
  if (!v->is_number_integer()) throw ValueError(fmt::format("{} is not an integer: {}", name, repr(*v)));
  return v->get<std::int64_t>();
}

cv::Scalar color(COLOR c) { return bgr(c).as<cv::Scalar>(); }

}  // namespace

// ---- the "no new frame" line --------------------------------------------------------------

void Controller::log_not_latest(const Pass& pass) {
  // A camera that stalls repeats the same pair of capture times every pass: the first line
  // is logged at once, the rest of the run once with its count when it ends.
  const std::string line = fmt::format("NOTLATEST: {}-{}", loop::stamp_text(previous_image_captured_timestamp),
                                       loop::stamp_text(pass.image_captured_timestamp));
  // The whole text serves as the identity of a run, so a change in either capture time starts a
  // new one.
  if (line == not_latest_line_) {
    ++not_latest_repeats_;
    return;
  }
  // The old run's count must go out before the new line is logged, because this call also clears
  // the stored line and the counter.
  end_not_latest_run();
  logger->error("{}", line);
  not_latest_line_ = line;
}

// The count adds 1 for the line logged at the start of the run: one first line and three repeats
// give "4 times in a row". A run without repeats logs nothing more, but its line is still cleared,
// so the same pair would be logged afresh later.
void Controller::end_not_latest_run() {
  if (not_latest_repeats_ > 0)
    logger->error("{} ({} times in a row)", not_latest_line_, not_latest_repeats_ + 1);
  not_latest_line_.clear();
  not_latest_repeats_ = 0;
}

// ---- standby ----------------------------------------------------------------------------

void Controller::branch_standby(Pass& pass) {
  if (!is_new_frame(pass, "standby")) {
    log_not_latest(pass);
    return;
  }
  end_not_latest_run();
  pass.force_process_with_latest_camera_image_retrieval_null_count = 0;
  const json& rule = key(*section(*conf, "figurer_with_constrains"), "finger_hand_modechange_within_person_in_standby");
  // When the rule is off, the finger component is told nothing at all, not even the empty
  // rectangle.
  if (!truthy(key(rule, "enable"))) return;

  // Four zeros stand for "no person qualifies". Past the enable test, each return hands over a
  // rectangle, so a refusal replaces the one given on an earlier pass.
  auto hand_over = [&](int x1, int y1, int x2, int y2) {
    if (finger) finger->update_person_position(x1, y1, x2, y2);
  };
  // Copies of a cv::Mat share their pixels, so the detector gets a clone and cannot draw into the
  // pass's own window.
  auto r = present(figurer2, "figurer2")->process(pass.frame_window.clone(), pass.image_resized_sliding_window_lefttop,
                                                 loop::int_pair(pass.image_resized_resolution));
  if (!r.ret_result) {
    hand_over(0, 0, 0, 0);
    return;
  }
  if (!r.ret_frame) throw std::runtime_error("the detector gave no drawing");
  pass.canvas = r.ret_frame->clone();
  const Marks& people = r.ret_bboxs;
  if (people.empty()) {
    hand_over(0, 0, 0, 0);
    return;
  }
  // Only the largest person is tested against the limits below; a smaller one who would meet them
  // is not considered.
  const FigureMark& p = *people[largest(people)];
  const bool debug = top_flag(*conf, "debug");
  if (debug) {
    cv::putText(pass.canvas, fmt::format("{}/{}", p.angle, p.distance), {p.centerX, p.centerY - 10},
                cv::FONT_HERSHEY_SIMPLEX, 0.5, color(COLOR::RED), 1);
    cv::putText(pass.canvas, fmt::format("{:d}%", p.confidence), {p.centerX, p.centerY - 20}, cv::FONT_HERSHEY_SIMPLEX,
                0.5, color(COLOR::RED), 1);
    cv::rectangle(pass.canvas, {p.startX, p.startY}, {p.endX, p.endY}, color(COLOR::CYAN), 1);
  }
  // All three limits are inclusive, so a person exactly at max_person_distance still counts as
  // within.
  const bool within = p.distance <= loop::number(key(rule, "max_person_distance"), "max_person_distance") &&
                      loop::number(key(rule, "min_person_angle"), "min_person_angle") <= p.angle &&
                      p.angle <= loop::number(key(rule, "max_person_angle"), "max_person_angle");
  if (within) {
    if (debug) cv::circle(pass.canvas, {p.centerX, p.centerY}, 3, color(COLOR::GREEN), -1);
    hand_over(p.startX, p.startY, p.endX, p.endY);
  } else {
    hand_over(0, 0, 0, 0);
  }
}

// ---- person following: detection and forced target -----------------------------------------

TrackerResult Controller::run_tracker(const std::optional<cv::Mat>& frame, std::pair<int, int> lefttop,
                                      const Marks& people, bool set_max_area_as_target, std::shared_ptr<FigureMark> prev,
                                      std::optional<std::chrono::system_clock::time_point> stamp) {
  // A track function set in builder_ takes the place of the tracker's own process(). The tracker
  // is dereferenced either way, so callers must have checked that it exists.
  if (builder_.track) return builder_.track(*tracker, frame, lefttop, people, set_max_area_as_target, std::move(prev), stamp);
  return tracker->process(frame, lefttop, people, set_max_area_as_target, std::move(prev), stamp);
}

void Controller::branch_person_following(Pass& pass) {
  // A repeated frame leaves the target, its miss count and the timers as they are; only the stale
  // count moves, and it travels in frame_change with the configured null distance.
  if (!is_new_frame(pass, "person")) {
    // The same frame again: tell rollhub how many passes in a row had no new frame.
    const std::int64_t stale = ++pass.force_process_with_latest_camera_image_retrieval_null_count;
    protocol::PersonMessage m;
    m.distance = top_integer(*conf, "camera_image_retrieval_null_value");
    m.frame_change = stale;
    send_person(pass, m, "TX4: {}");
    log_not_latest(pass);
    return;
  }
  end_not_latest_run();
  pass.force_process_with_latest_camera_image_retrieval_null_count = 0;

  const json& choice = key(*section(*conf, "figurer_with_constrains"), "person2_insteadof_person1");
  if (truthy(key(choice, "enable"))) {
    // With a previous person, its miss count decides: at a minimum of 3, counts 0 to 2 use
    // figurer1 and 3 or more use figurer2. Without one, the configured flag decides. When the rule
    // is disabled, FIGURER keeps whatever it was set to.
    const bool second =
        previous_p ? previous_p->miss_count >= loop::number(key(choice, "min_miss_count_of_previous_person"),
                                                            "min_miss_count_of_previous_person")
                   : truthy(key(choice, "allowable_if_previous_person_null"));
    FIGURER = second ? figurer2 : figurer1;
  }

  // While the cart is paused no detection runs and the target state is not touched. The time of
  // the last candidate is not renewed either, so after a long pause the first pass without a
  // target can go straight to person_lost. A pause field with no value does not equal PAUSE and
  // lets the pass go on.
  if (current_cart_status && (*current_cart_status)[CART_STATUS::PAUSE] == std::string(enum_text(CART_STATUS_PAUSE::PAUSE))) {
    protocol::PersonMessage m;
    m.distance = top_integer(*conf, "person_distance_null_value");
    m.frame_change = pass.image_frames_difference_measure_ratio;
    send_person(pass, m, "TX0: {}");
    return;
  }

  auto detected = present(FIGURER, "FIGURER")
                      ->process(pass.frame_window.clone(), pass.image_resized_sliding_window_lefttop,
                                loop::int_pair(pass.image_resized_resolution));
  pass.figurer_timeexecuted = detected.ret_timeexecuted;
  if (!detected.ret_result) {
    // A failed detection is a pass without a target: the target's miss count advances and
    // prediction or loss follow, so rollhub is never left with the last position for good.
    person_following_case(pass, nullptr);
    return;
  }
  if (!detected.ret_frame) throw std::runtime_error("the detector gave no drawing");
  pass.canvas = detected.ret_frame->clone();
  Marks people = detected.ret_bboxs;
  // Stays null unless a branch below settles on a target; null leads to prediction or loss in
  // person_following_case.
  std::shared_ptr<FigureMark> desired_p;

  if (tracker) {
    const auto stamp = pass.image_captured_timestamp;
    auto take = [&](const TrackerResult& r) {
      // A pass that failed without a drawing keeps the detector's drawing.
      if (r.ret_frame) pass.canvas = r.ret_frame->clone();
      pass.tracker_timeexecuted = r.ret_timeexecuted;
    };
    const bool first = current_vision_follow_first_trigger;
    // With no target to continue from, the largest suitable person is taken. When both flags are
    // set, the first-trigger section supplies the limits.
    if (first || current_vision_follow_lost) {
      const json& rule = key(*section(*conf, "tracking"), first ? "force_to_max_area_target_if_first_trigger"
                                                               : "force_to_max_area_target_if_lost");
      auto bound = [&](const char* name) { return loop::number(key(rule, name), name); };
      // Each call narrows what the previous one left, and replaces only this pass's list, not the
      // detector's result.
      auto keep = [&](auto test) {
        Marks kept;
        for (const auto& p : people)
          if (test(*p)) kept.push_back(p);
        people = std::move(kept);
      };
      keep([&](const FigureMark& p) {
        return bound("min_target_distance") <= p.distance && p.distance <= bound("max_target_distance");
      });
      keep([&](const FigureMark& p) { return bound("min_target_angle") <= p.angle && p.angle <= bound("max_target_angle"); });
      // The confidence limit belongs to the first trigger alone; the section for a lost target is
      // not asked for that key.
      if (first) keep([&](const FigureMark& p) { return bound("min_target_confidence") <= p.confidence; });
      const auto r = run_tracker(detected.ret_frame->clone(), pass.image_resized_sliding_window_lefttop, people, true,
                                 nullptr, stamp);
      take(r);
      if (r.ret_result && tracker->max_area_target) {
        // The candidate must wait out "duration" before becoming the target. With a duration of 1,
        // the first pass with a candidate starts the clock, passes up to 1 second later still
        // yield no target, and the first pass beyond that takes the tracker's current
        // max_area_target.
        auto& since = time_since_update_force_to_max_area_target_if_lost_or_first_trigger;
        if (since && loop::seconds(now() - *since) > bound("duration"))
          desired_p = tracker->max_area_target;
        else if (!since)
          since = now();
      }
    } else {
      // Clearing the clock here makes the next loss wait the full duration again.
      time_since_update_force_to_max_area_target_if_lost_or_first_trigger.reset();
      const auto r = run_tracker(detected.ret_frame->clone(), pass.image_resized_sliding_window_lefttop, people, false,
                                 previous_p, stamp);
      take(r);
      if (r.ret_result && tracker->max_similarity_target) desired_p = tracker->max_similarity_target;
    }
  } else if (!people.empty()) {
    // Without a tracker there is no identity between frames: each pass simply takes the largest
    // person.
    desired_p = people[largest(people)];
  }
  person_following_case(pass, desired_p);
}

// ---- person following: the person message and prediction -----------------------------------

bool Controller::send_person(Pass& pass, const protocol::PersonMessage& message, const char* tag) {
  // No standard exception leaves this method: a failed build or write is logged and becomes false,
  // as does a missing pipe. Callers count a message only on true. The text is stored in the pass
  // before the write, so it is kept even when the write fails.
  try {
    const auto out = output_pipe("person");
    if (!out || !*out) return false;
    const std::string text = protocol::build_person_message(message);
    pass.output_pipe_info = text;
    out->write(protocol::frame_line(text));
    logger->debug(fmt::runtime(tag), text);
    return true;
  } catch (const std::exception& e) {
    log_error(e);
    return false;
  }
}

void Controller::person_following_case(Pass& pass, const std::shared_ptr<FigureMark>& desired_p) {
  if (desired_p) {
    person_found(pass, desired_p);
    return;
  }
  const double recent = loop::number(*section(*conf, "max_seconds_since_person_detection_reset"),
                                     "max_seconds_since_person_detection_reset");
  // The comparison is strict: with a limit of 2 seconds, a candidate 1.5 seconds ago leads to
  // person_missing, one exactly 2 seconds ago to person_lost. A time that was never set also means
  // lost.
  if (time_since_update_completely_no_candidated &&
      loop::seconds(now() - *time_since_update_completely_no_candidated) < recent)
    person_missing(pass);
  else
    person_lost(pass);
}

namespace {

// Fields 5 and 6: the tracker's newest people count and its nearest forbidden-zone person.
void tracker_fields(const std::shared_ptr<Tracker>& tracker, protocol::PersonMessage& m) {
  m.population = tracker && !tracker->trackings_stack.empty() ? tracker->trackings_stack.back() : 0;
  m.forbidden_distance =
      tracker && !tracker->forbiddenzone_people.empty() ? tracker->forbiddenzone_people.front()->distance : 0;
}

}  // namespace

void Controller::person_found(Pass& pass, const std::shared_ptr<FigureMark>& desired_p) {
  logger->debug("desired_p: {}", desired_p->to_string());
  protocol::PersonMessage m;
  m.angle = desired_p->angle;
  m.distance = desired_p->distance;
  m.distance2 = desired_p->distance2;
  m.w_ratio = desired_p->w_ratio;
  tracker_fields(tracker, m);
  m.frame_change = pass.image_frames_difference_measure_ratio;
  if (send_person(pass, m, "TX1: {}")) ++current_vision_follow_count_person;
  // Clearing both flags sends the next pass to ordinary tracking with previous_p instead of the
  // forced choice. This happens even when the message could not be sent.
  current_vision_follow_lost = false;
  current_vision_follow_first_trigger = false;
  time_since_update_completely_no_candidated = now();
  // A copy is kept because miss_count and the assigned time are changed on it later; sharing the
  // pointer would change the tracker's or detector's own mark.
  previous_p = std::make_shared<FigureMark>(*desired_p);
  previous_p->target_assigned_datetime = pass.image_captured_timestamp;
  if (top_flag(*conf, "debug"))
    cv::rectangle(pass.canvas, {desired_p->startX, desired_p->startY}, {desired_p->endX, desired_p->endY},
                  color(COLOR::RED), 3);
  present(vs, "vs")->move_sliding_window(desired_p->deltaCenterX, 0);
}

void Controller::person_missing(Pass& pass) {
  if (!previous_p) return;
  // Counted before the tests below, so the detector choice sees the miss even when no prediction
  // is made. With a maximum of 5, misses 1 to 4 may be predicted and the fifth may not.
  previous_p->miss_count += 1;
  const json& tracking = *section(*conf, "tracking");
  if (!(previous_p->miss_count < loop::number(key(tracking, "target_missing_max_number_to_using_sort_prediction"),
                                              "target_missing_max_number_to_using_sort_prediction")))
    return;
  if (!loop::exactly_true(key(tracking, "enable"))) return;
  if (!tracker) return;
  const auto box = builder_.predict ? builder_.predict(*tracker, previous_p)
                                    : tracker->get_prev_figure_mark_prediction_box(previous_p);
  // Without a box nothing is sent and the candidate time is not renewed, so the wait towards
  // person_lost runs on.
  if (!box) return;
  // The tracker's boxes are in pixels of the resized (full) frame, as the pixel maps take them.
  const auto [x1, y1, x2, y2] = *box;
  protocol::PersonMessage m;
  m.angle = util::get_angle(HORZ_ANGLE_PIXELS_FUN, static_cast<double>(trunc_int((x1 + x2) / 2)));
  const double extra = loop::number(key(*section(*conf, "distance_pixels_mapping"), "extra_distance"), "extra_distance");
  m.distance = util::get_distance(DISTANCE_PIXELS_FUN, y2, extra);
  // Dividing by the cosine of the angle turns the straight-ahead distance into the slanted one:
  // 200 at 30 degrees gives 200 / 0.866, cut to 230.
  if (truthy(key(*section(*conf, "person"), "chamfering_distance")))
    m.distance = trunc_int(static_cast<double>(m.distance) /
                           std::cos(static_cast<double>(std::llabs(m.angle)) * std::numbers::pi / 180));
  m.distance2 = 0;
  // The box's width as a percentage of the previous mark's resolution: 160 of 640 gives 25. The
  // clamp holds a box that reaches beyond the frame to 100.
  m.w_ratio = std::clamp<std::int64_t>(
      trunc_int(checked_div(x2 - x1, static_cast<double>(previous_p->resolution.first)) * 100), 0, 100);
  tracker_fields(tracker, m);
  m.frame_change = pass.image_frames_difference_measure_ratio;
  m.prediction = 1;
  // A prediction counts as a candidate and renews the time, so a run of predictions is ended by
  // the miss limit. After that the time ages until person_lost takes over.
  time_since_update_completely_no_candidated = now();
  if (send_person(pass, m, "TX3: {}")) ++current_vision_follow_count_fakeperson;

  // The window view starts at the window's top-left in the resized frame: draw and measure
  // the window turn in the window's own pixels.
  const auto [lx, ly] = pass.image_resized_sliding_window_lefttop;
  if (top_flag(*conf, "debug"))
    cv::rectangle(pass.canvas, cv::Point(static_cast<int>(x1) - lx, static_cast<int>(y1) - ly),
                  cv::Point(static_cast<int>(x2) - lx, static_cast<int>(y2) - ly), color(COLOR::ISLAND_PARADISE_BLUE), 3);
  // For example, x from 300 to 400 with the window starting at 200 puts the centre at 150; in a
  // window 320 wide the turn is 150 - 160 = -10.
  const double center_in_window = (x1 + x2) / 2 - lx;
  present(vs, "vs")->move_sliding_window(static_cast<int>(trunc_int(center_in_window - pass.frame_window.cols / 2.0)), 0);
}

void Controller::person_lost(Pass& pass) {
  // The flag makes the next pass with a new frame use the forced choice for a lost target, and
  // dropping previous_p with the tracker's data keeps the old person from being matched again. The
  // candidate time is left alone, so passes without a target keep coming here.
  current_vision_follow_lost = true;
  previous_p = nullptr;
  if (tracker) tracker->reset_data();
  protocol::PersonMessage m;
  m.distance = top_integer(*conf, "person_distance_null_value");
  m.frame_change = pass.image_frames_difference_measure_ratio;
  send_person(pass, m, "TX2: {}");
}

}  // namespace vision
