#pragma once
// The work of the hand-gesture worker's passes, apart from the process around it: frame
// preparation and hand landmarks, finger lines and hand measures, the pattern tests over
// the expression settings, the pattern history and its counts, the mode commands by cart
// mode, the release after a command, the time-out and the debug view.
//
// Everything a pass computes stays a named value of the loop (the expression settings may
// name any number among them); a value keeps its last content from pass to pass until a
// later pass sets it again. The outside world comes in through GestureIO, so tests drive
// the loop pass by pass with a scripted detector, a recorded queue and their own clock.

#include "vision/conf.hpp"
#include "vision/enums.hpp"
#include "vision/expr.hpp"
#include "vision/forms.hpp"
#include "vision/hand_detector.hpp"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vision {

struct GestureIO {
  std::function<void(json)> put;                          // the output queue
  std::function<std::int32_t()> cart_mode;                // the shared cart mode
  std::function<std::int32_t(int corner)> person;         // person box: 0 left, 1 top, 2 right, 3 bottom
  std::function<std::chrono::system_clock::time_point()> now;  // stamps of the status records
  std::function<std::chrono::steady_clock::time_point()> steady;  // elapsed times
  std::function<void(double seconds)> sleep;
  std::function<void(const std::string&)> print;          // the worker's standard output
  std::function<void(const cv::Mat&)> show;               // the debug window "fingers"
};

// The real clocks, sleep, printing and window, for the worker.
GestureIO default_gesture_io();

class GestureLoop {
 public:
  using Pattern = FINGERS_HAND_PATTERNS;
  using steady_time = std::chrono::steady_clock::time_point;

  GestureLoop(std::shared_ptr<Conf> conf, std::shared_ptr<handDetector> detector, GestureIO io);

  // Start-up: the gesture state, the empty pattern history and the initial status record.
  void start();
  // The first step of every pass: without a detector or its backend, the "NOMP" record;
  // false then (the pass has no hands to look for).
  bool detector_ready();
  // The stages of a pass that copied a frame; the hand-error guard is inside, every other
  // error reaches the caller (the pass guard).
  void frame_pass(const cv::Mat& frame);
  // The last stage of every pass, with or without a frame.
  void timeout_test();

  // Hand measures alone, on a landmark list in pixels of an image of the given size: the
  // finger loop and the finger lines (drawing into `image`). For tests and the benchmark.
  void measure_hand(const std::vector<LandmarkEntry>& landmarks);
  // The pattern test of the measured hand: sets `found`.
  void pattern_test();

  // The status text of the per-pass record and its relatives.
  std::string history_text() const;
  std::string status_text(const char* format_head) const;

  // A numeric named value, as the expressions see it.
  expr::Binding lookup(std::string_view name) const;
  std::optional<double> number(const std::string& name) const;
  void set_number(const std::string& name, std::optional<double> v);

  std::shared_ptr<Conf> conf;
  std::shared_ptr<handDetector> detector;
  GestureIO io;

  // Named values the algorithm keeps in typed form (the numbers live in `numbers_`).
  bool waiting4leaving = false;
  bool _is_target_found = false;
  Pattern _target_found = Pattern::NONE;
  Pattern found = Pattern::NONE;
  std::optional<Pattern> follow_target, marching_target;
  std::deque<Pattern> customized_queue;
  std::size_t customized_queue_size = 0;
  steady_time time_since_update_with_condiction{};
  steady_time t0{};
  cv::Mat image;
  std::vector<LandmarkEntry> lmList;
  std::optional<LandmarkEntry> most_left, most_top, most_right, most_bottom, thumb_tip, wrist;
  std::vector<double> wrist_root_distances, root_tip_distances, wrist_tip_distances;
  std::vector<cv::Point> root_points, tip_points;
  std::vector<std::string> yeah_list;
  double scale = 1.0;  // the pass's downsizing factor (1 when the frame kept its size)

 private:
  std::shared_ptr<const json> section(const char* key) const;
  json finger_at(std::initializer_list<const char*> path) const;
  bool fwc_flag(const char* key) const;
  std::string name() const;
  void put_status(const std::string& text);
  double person_at(int corner) const;
  void prepare(const cv::Mat& frame);
  void finger_lines();
  double threshold(const char* pattern, const char* measure, const char* bound);
  void hand_texts();
  void pattern_mark();
  // The counts; true when they confirmed a pattern.
  bool history_counts();
  void dispatch();
  void standby_arm();
  void issue(CART_MODE_COMMAND command, const char* format_head, const char* mark);
  void release_test();
  void debug_view();

  std::map<std::string, std::optional<double>, std::less<>> numbers_;
};

const char* pattern_text(FINGERS_HAND_PATTERNS p);
// The per-finger text "[i]d1,d2,d3/d2÷d1,d2÷d3" (no decimals, then one; ties to even);
// a zero d1 or d3 throws ZeroDivisionError.
std::string finger_text(int i, double d1, double d2, double d3);
// The wrist distances "tip/root" with two decimals.
std::string wrist_text(double wrist_tip_d, double wrist_root_d);

}  // namespace vision
