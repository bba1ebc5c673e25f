#pragma once
// The route-following branch of the main loop: hands the status sources to the road
// follower, runs its road pass, and acts on the road word: motor release, stop, path record
// and replay, or a manoeuvre that ties the road word to the road follower's action and turns
// it into wheel targets "LR:left,right" on the line FIFO.
//
// The main loop keeps one RouteBranch per set-up (a reset makes a new one, which empties the
// pose list) and calls step() in every route-following pass whose frame counts as new and
// for which a road follower exists. Everything runs on the main-loop thread.

#include "vision/conf.hpp"
#include "vision/enums.hpp"
#include "vision/waysider.hpp"

#include <spdlog/logger.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vision {

// The wheel targets of one turn: the cart turns `delta_angle` degrees (positive: left) in
// `delta_time` seconds at `linear_speed`; each target is clamped to rollhub's signed 16 bits.
struct WheelTargets {
  double delta_radians = 0.0;
  int vr = 0;
  int vl = 0;
};
WheelTargets wheel_targets(double delta_angle, double linear_speed, double delta_time);
// "LR:vl,vr".
std::string wheel_message(int vl, int vr);
// A heading difference brought into [-180, 180).
double wrap_degrees(double d);

class RouteBranch {
 public:
  // Writes one message, framed as a line, to the line FIFO; empty when no "tape" channel is
  // configured. Returns false when the message was dropped; may throw.
  using Writer = std::function<bool(const std::string&)>;
  using SteadyClock = std::chrono::steady_clock;
  using Now = std::function<SteadyClock::time_point()>;

  // Reads the "road" section anew in every pass (speeds, csv). `now` drives the interval
  // between passes (monotonic, so a clock step never turns the cart).
  RouteBranch(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger, Now now = SteadyClock::now);
  // Closes a recording still open.
  ~RouteBranch();
  RouteBranch(const RouteBranch&) = delete;
  RouteBranch& operator=(const RouteBranch&) = delete;

  // One pass: `road_word` is the controller's current road word (its MODE text), changed in
  // place by the manoeuvre tables and the end of a replay. Returns the road pass's result.
  // Errors of the road follower calls, of recording and of the manoeuvre step reach the
  // caller; sending a release or stop text and a replay step are guarded here.
  RoadResult step(Waysider& waysider, const cv::Mat& frame_window, std::string& road_word,
                  std::shared_ptr<RoadImu> inertor, std::shared_ptr<const TrolleyInfo> cart_status,
                  const Writer& tape);

  // Flushes and closes a recording still open (shutdown).
  void close_recording();

  // Every recorded pose (odometer, yaw), oldest first, across recordings.
  std::deque<std::pair<std::int64_t, double>> cartpose;
  bool recording() const { return csv_file_.is_open(); }
  bool replaying() const { return rows_.has_value(); }
  std::size_t replay_index() const { return replay_index_; }

 private:
  void record_pose(const std::shared_ptr<RoadImu>& inertor, const std::shared_ptr<const TrolleyInfo>& cart_status);
  void end_recording(Waysider& waysider, const Writer& tape);
  void replay_step(std::string& road_word, const Writer& tape);
  void manoeuvre(Waysider& waysider, MODE word, std::string& road_word, const Writer& tape);
  void send_command(ROAD_CART_COMMANDS command, const Writer& tape);
  void send_targets(int vl, int vr, const Writer& tape);
  double interval();
  void end_replay(std::string& road_word);
  const json& road();

  std::shared_ptr<Conf> conf_;
  std::shared_ptr<spdlog::logger> logger_;
  Now now_;
  Conf::Section road_;
  std::ofstream csv_file_;
  std::optional<std::vector<std::vector<std::string>>> rows_;
  std::size_t replay_index_ = 0;
  std::optional<SteadyClock::time_point> last_interval_;
};

}  // namespace vision
