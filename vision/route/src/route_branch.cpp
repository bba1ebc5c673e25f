/*
 * Turns the current road word into text for the line FIFO, one pass at a time. Each pass first
 * lets the road follower judge the frame, because that can move its action on, and only then
 * dispatches on the word. Recording appends poses to memory and, if enabled, to a file; replay
 * reads that file back and turns the heading change between neighbouring rows into wheel targets.
 * Manoeuvres and replay share one pass timer, so an interval counts from the last call by either
 * of them. Errors inside a replay step are logged and the step is tried again on the next pass,
 * while recording and manoeuvre errors leave through step().
 */
#include "vision/route_branch.hpp"

#include "platform/csv.hpp"
#include "protocol/fifo_messages.hpp"
#include "vision/forms.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace vision {

namespace {

// Serves as the wheel spacing of a differential drive. Its length unit must match that of the
// linear speeds, since the turn share computed from it is added to them.
constexpr double kMotorsDistance = 540;

int clamp16(double v) {
  // rollhub keeps each target in a signed 16-bit field; the release pair 65535,65535 lies
  // outside it, so only the release command can ever form it.
  constexpr double lo = std::numeric_limits<std::int16_t>::min(), hi = std::numeric_limits<std::int16_t>::max();
  // NaN compares false with both limits, so the clamp would let it through to an integer
  // conversion that is undefined. Infinities need no check: they clamp to a limit.
  if (std::isnan(v)) throw ValueError("wheel target is not a number");
  return static_cast<int>(std::trunc(std::clamp(v, lo, hi)));
}

}  // namespace

// Keeps a turn across the ±180 seam short: from 179 to -179 the difference is -358, which becomes
// -178, then 182, and returns 2. An input of exactly 180 returns -180.
double wrap_degrees(double d) {
  double w = std::fmod(d + 180.0, 360.0);
  // fmod keeps the sign of its first argument, so negative sums need one more turn.
  if (w < 0) w += 360.0;
  return w - 180.0;
}

// Each wheel gets half of the speed difference that the turn needs. For 2 degrees in 0.1 s at
// speed 0, 0.0349 rad * 540 / 0.2 is about 94.2, so vr is 94 and vl is -94. At speed 100 the same
// turn gives 194 and 5.
WheelTargets wheel_targets(double delta_angle, double linear_speed, double delta_time) {
  WheelTargets t;
  t.delta_radians = delta_angle * (M_PI / 180);
  const double turn = checked_div(t.delta_radians * kMotorsDistance, delta_time * 2);
  t.vr = clamp16(linear_speed + turn);
  t.vl = clamp16(linear_speed - turn);
  return t;
}

std::string wheel_message(int vl, int vr) { return protocol::build_wheel_targets(vl, vr); }

RouteBranch::RouteBranch(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger, Now now)
    : conf_(std::move(conf)), logger_(std::move(logger)), now_(std::move(now)) {}

// An exception leaving a destructor would end the process, so a failing close is swallowed.
RouteBranch::~RouteBranch() {
  try {
    close_recording();
  } catch (...) {
  }
}

// The reference holds until the next call of road(), which replaces the held section. Take what
// you need from it before calling again.
const json& RouteBranch::road() {
  // Held by the object so the reference stays valid across a reload.
  road_ = conf_->get("road");
  if (!road_) throw ValueError("the configuration has no road section");
  return *road_;
}

void RouteBranch::close_recording() {
  if (!csv_file_.is_open()) return;
  csv_file_.flush();
  csv_file_.close();
}

RoadResult RouteBranch::step(Waysider& waysider, const cv::Mat& frame_window, std::string& road_word,
                             std::shared_ptr<RoadImu> inertor, std::shared_ptr<const TrolleyInfo> cart_status,
                             const Writer& tape) {
  // Must come before process(), whose heading arrow and manoeuvre step read these sources.
  waysider.set_imuNtrolleyinfo(inertor, cart_status);
  // Two separate copies: process() draws on the second, so neither the first nor the caller's
  // frame picks up the drawings.
  RoadResult road_pass = waysider.process(frame_window.clone(), frame_window.clone());

  const auto word = enum_from_text<MODE>(road_word);
  // Text that names no mode still gets its road pass, but moves nothing.
  if (!word) return road_pass;
  using M = MODE;
  switch (*word) {
    // The word stays as it is, so the release is sent again on every pass until the controller
    // changes it. Assigning STOP also makes the follower's manoeuvre step idle.
    case M::ROAD_MOTORRELEASE:
      waysider.set_current_action(ROAD_ACTION_COMMANDS::STOP);
      send_command(ROAD_CART_COMMANDS::MOTORRELEASE, tape);
      break;
    // Adds one pose per pass, including repeats while the cart stands still.
    case M::ROAD_PATHRECORD_START:
      record_pose(inertor, cart_status);
      break;
    case M::ROAD_PATHRECORD_END:
      end_recording(waysider, tape);
      break;
    case M::ROAD_PATHEXECUTE_LEFT1:
    case M::ROAD_PATHEXECUTE_RIGHT1:
    case M::ROAD_PATHEXECUTE_FORWARD:
    case M::ROAD_PATHEXECUTE_BACKWARD:
    case M::ROAD_PATHEXECUTE_LEFT2:
    case M::ROAD_PATHEXECUTE_RIGHT2:
    case M::ROAD_PATHEXECUTE_SPINLEFT90:
    case M::ROAD_PATHEXECUTE_SPINRIGHT90:
    case M::ROAD_PATHEXECUTE_FORWARD500SPINLEFT90:
    case M::ROAD_PATHEXECUTE_FORWARD500SPINRIGHT90:
    case M::ROAD_PATHEXECUTE_SPINRIGHT90FORWARD500SPINLEFT90:
    case M::ROAD_PATHEXECUTE_SPINLEFT90FORWARD500SPINRIGHT90:
      manoeuvre(waysider, *word, road_word, tape);
      break;
    case M::ROAD_PATHEXECUTE_START:
      replay_step(road_word, tape);
      break;
    // Also reached on the pass after a replay ends, because end_replay() writes this word; that is
    // how the cart gets its stop.
    case M::ROAD_PATHEXECUTE_END:
      waysider.set_current_action(ROAD_ACTION_COMMANDS::STOP);
      send_command(ROAD_CART_COMMANDS::STOP, tape);
      break;
    default:
      break;
  }
  return road_pass;
}

void RouteBranch::send_command(ROAD_CART_COMMANDS command, const Writer& tape) {
  try {
    if (!tape) throw ValueError("no \"tape\" output channel");
    const std::string s(enum_text(command));
    tape(protocol::frame_line(s));
    logger_->debug("TX5: {}", s);
  } catch (const std::exception& e) {
    logger_->error("{}", e.what());
  }
}

// Without a channel this returns quietly, so a replay still walks through its rows. A throwing
// writer is passed on to the caller.
void RouteBranch::send_targets(int vl, int vr, const Writer& tape) {
  if (!tape) return;
  const std::string s = wheel_message(vl, vr);
  tape(protocol::frame_line(s));
  logger_->debug("TX5: {}", s);
}

double RouteBranch::interval() {
  const auto now = now_();
  // The first call only starts the timer; 0 tells the caller that there is no interval yet.
  if (!last_interval_) {
    last_interval_ = now;
    return 0.0;
  }
  const double dt = std::chrono::duration<double>(now - *last_interval_).count();
  last_interval_ = now;
  return dt;
}

// ---- path record --------------------------------------------------------------------

void RouteBranch::record_pose(const std::shared_ptr<RoadImu>& inertor,
                              const std::shared_ptr<const TrolleyInfo>& cart_status) {
  const auto odo_text = cart_status ? (*cart_status)[CART_STATUS::ODO] : std::nullopt;
  // A pose needs both readings; if either is missing, this pass records nothing.
  if (!odo_text || !inertor) return;
  const auto yaw_text = (*inertor)[IMU_STATUS::YAW];
  if (!yaw_text) return;
  const json& csv = road().at("csv");
  // Only a real boolean true switches the file on; a 1 or a string counts as off, and poses then
  // go to memory alone.
  const bool csv_on = csv.at("enable").is_boolean() && csv.at("enable").get<bool>();
  if (csv_on && !csv_file_.is_open()) {
    const std::string path = csv.at("store_location").get<std::string>();
    // Opening truncates, so each new recording replaces the one before it in the file, while
    // cartpose keeps both.
    csv_file_.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!csv_file_) {
      // A fresh stream drops the failed state, so the next pass can try to open the file again.
      csv_file_ = std::ofstream();
      throw ValueError(fmt::format("cannot create the cart-pose file {}", path));
    }
  }
  // Both texts are parsed before anything is stored, so a bad reading cannot leave half a pose.
  const std::int64_t odo = parse_int(*odo_text);
  const double yaw = parse_real(*yaw_text);
  logger_->info("CARTPOSE: {}, {}", odo, real_text(yaw));
  cartpose.emplace_back(odo, yaw);
  if (csv_file_.is_open()) {
    // One line at a time reaches the file, so a cut-off recording keeps every pose before it.
    csv_file_ << odo << ',' << real_text(yaw) << "\r\n";
    csv_file_.flush();
    if (!csv_file_) throw ValueError("cannot write the cart-pose file");
  }
}

void RouteBranch::end_recording(Waysider& waysider, const Writer& tape) {
  waysider.set_current_action(ROAD_ACTION_COMMANDS::STOP);
  close_recording();
  send_command(ROAD_CART_COMMANDS::STOP, tape);
}

// ---- path replay --------------------------------------------------------------------

void RouteBranch::end_replay(std::string& road_word) {
  // Dropping the rows makes the next replay read the file again, and clearing the timer keeps the
  // pause until then out of the next interval.
  rows_.reset();
  replay_index_ = 0;
  last_interval_.reset();
  road_word = std::string(enum_text(MODE::ROAD_PATHEXECUTE_END));
}

void RouteBranch::replay_step(std::string& road_word, const Writer& tape) {
  try {
    const json& csv = road().at("csv");
    const bool csv_on = csv.at("enable").is_boolean() && csv.at("enable").get<bool>();
    // The file is read once per replay; later passes use the rows in memory, even if the file or
    // the switch changes meanwhile.
    if (csv_on && !rows_) {
      if (csv_file_.is_open()) {
        // The replay reads the whole file once: a recording still open ends here, whole.
        logger_->info("recording ended for the replay");
        close_recording();
      }
      const std::string path = csv.at("store_location").get<std::string>();
      std::ifstream in(path, std::ios::binary);
      if (!in) throw ValueError(fmt::format("cannot read the cart-pose file {}", path));
      std::vector<std::vector<std::string>> rows;
      std::string line;
      while (std::getline(in, line)) {
        // getline removes only the line feed, and recorded rows end in a carriage return and line
        // feed.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        rows.push_back(platform::split_csv_line(line));
      }
      rows_ = std::move(rows);
      replay_index_ = 0;
    }
    if (!rows_) throw ValueError("no recorded path to replay");
    if (rows_->size() <= replay_index_) return;
    const double linear_speed = road().at("min_linear_speed").get<double>();
    // Called for row 0 too, although its value is unused there: it starts the timer so that row 1
    // has a real interval.
    const double delta_time = interval();
    // Row 0 has no predecessor, so n rows give n-1 turns. Headings 10, 12, 11 send nothing on the
    // first pass, then a turn of 2, then of -1. The odometer column plays no part; the speed is
    // the configured minimum.
    if (replay_index_ > 0) {
      const auto& row1 = (*rows_)[replay_index_ - 1];
      const auto& row2 = (*rows_)[replay_index_];
      double yaw1 = 0, yaw2 = 0;
      try {
        if (row1.size() < 2 || row2.size() < 2) throw ValueError("fewer than two fields");
        yaw1 = parse_real(row1[1]);
        yaw2 = parse_real(row2[1]);
        // Caught here, a non-finite heading ends the replay. Further down it would only be logged
        // by the outer handler, and the same row would fail again on every pass.
        if (!std::isfinite(yaw1) || !std::isfinite(yaw2)) throw ValueError("the heading is not finite");
      } catch (const std::exception& e) {
        // A path that cannot be read further must not leave the cart on its last targets.
        logger_->error("replay ends at row {}: {}", replay_index_, e.what());
        send_command(ROAD_CART_COMMANDS::STOP, tape);
        end_replay(road_word);
        return;
      }
      const double delta_angle = wrap_degrees(yaw2 - yaw1);
      const auto t = wheel_targets(delta_angle, linear_speed, delta_time);
      logger_->info("[{}]{}-{}-{}-{}-{}-{}", replay_index_, row2[1], real_text(delta_angle), real_text(t.delta_radians),
                    real_text(delta_time), t.vr, t.vl);
      send_targets(t.vl, t.vr, tape);
    }
    // Reached only once the row's targets were handed over; if something above throws, the same
    // row is tried again on the next pass.
    ++replay_index_;
    if (replay_index_ == rows_->size()) end_replay(road_word);
  } catch (const std::exception& e) {
    logger_->error("{}", e.what());
  }
}

// ---- manoeuvres ---------------------------------------------------------------------

void RouteBranch::manoeuvre(Waysider& waysider, MODE word, std::string& road_word, const Writer& tape) {
  using A = ROAD_ACTION_COMMANDS;
  using M = MODE;
  std::optional<M> next;
  // The follower's own action wins over the word, since the road pass may just have moved it on. A
  // chained manoeuvre advances this way: SPINLEFT90FORWARD500SPINRIGHT90 becomes
  // FORWARD500SPINRIGHT90, then SPINRIGHT90, then SPINEND, and the word follows each step.
  switch (waysider.current_action) {
    // Despite its name, this word drives at speed 0 below, so the cart stands still at the route's
    // end.
    case A::END: next = M::ROAD_PATHEXECUTE_BACKWARD; break;
    case A::LEFT2: next = M::ROAD_PATHEXECUTE_LEFT2; break;
    case A::RIGHT2: next = M::ROAD_PATHEXECUTE_RIGHT2; break;
    case A::SPINEND: next = M::ROAD_PATHEXECUTE_FORWARD; break;
    case A::SPINLEFT90: next = M::ROAD_PATHEXECUTE_SPINLEFT90; break;
    case A::SPINRIGHT90: next = M::ROAD_PATHEXECUTE_SPINRIGHT90; break;
    case A::FORWARD500SPINRIGHT90: next = M::ROAD_PATHEXECUTE_FORWARD500SPINRIGHT90; break;
    case A::FORWARD500SPINLEFT90: next = M::ROAD_PATHEXECUTE_FORWARD500SPINLEFT90; break;
    case A::SPINRIGHT90FORWARD500SPINLEFT90: next = M::ROAD_PATHEXECUTE_SPINRIGHT90FORWARD500SPINLEFT90; break;
    case A::SPINLEFT90FORWARD500SPINRIGHT90: next = M::ROAD_PATHEXECUTE_SPINLEFT90FORWARD500SPINRIGHT90; break;
    default: break;
  }
  if (next) {
    word = *next;
    road_word = std::string(enum_text(word));
    // SPINEND is not an active action, so leaving it would keep the follower from tracking the
    // position. START from here only assigns and keeps the route's original odometer base.
    if (waysider.current_action == A::SPINEND) waysider.set_current_action(A::START);
  } else {
    switch (word) {
      case M::ROAD_PATHEXECUTE_SPINLEFT90: waysider.set_current_action(A::SPINLEFT90); break;
      case M::ROAD_PATHEXECUTE_SPINRIGHT90: waysider.set_current_action(A::SPINRIGHT90); break;
      case M::ROAD_PATHEXECUTE_FORWARD500SPINLEFT90: waysider.set_current_action(A::FORWARD500SPINLEFT90); break;
      case M::ROAD_PATHEXECUTE_FORWARD500SPINRIGHT90: waysider.set_current_action(A::FORWARD500SPINRIGHT90); break;
      case M::ROAD_PATHEXECUTE_SPINRIGHT90FORWARD500SPINLEFT90:
        waysider.set_current_action(A::SPINRIGHT90FORWARD500SPINLEFT90);
        break;
      case M::ROAD_PATHEXECUTE_SPINLEFT90FORWARD500SPINRIGHT90:
        waysider.set_current_action(A::SPINLEFT90FORWARD500SPINRIGHT90);
        break;
      // From STOP this starts the route and takes new base readings; from any other action it
      // merely assigns.
      default: waysider.set_current_action(A::START); break;
    }
  }

  const json& r = road();
  double linear_speed = r.at("max_linear_speed").get<double>();
  const double delta_time = interval();
  // The first pass has no interval to divide by. Returning here also leaves a LEFT2 or RIGHT2 in
  // place, so that correction is sent on the next pass.
  if (!(delta_time > 0)) return;
  int delta_angle = 0;
  // The angle is per pass, not per second: 2 degrees over 0.1 s asks for twice the wheel
  // difference of 2 degrees over 0.2 s.
  switch (word) {
    case M::ROAD_PATHEXECUTE_LEFT1:
    case M::ROAD_PATHEXECUTE_LEFT2:
      delta_angle = 2, linear_speed = r.at("min_linear_speed").get<double>();
      break;
    case M::ROAD_PATHEXECUTE_RIGHT1:
    case M::ROAD_PATHEXECUTE_RIGHT2:
      delta_angle = -2, linear_speed = r.at("min_linear_speed").get<double>();
      break;
    case M::ROAD_PATHEXECUTE_FORWARD500SPINLEFT90:
    case M::ROAD_PATHEXECUTE_FORWARD500SPINRIGHT90:
      delta_angle = 0, linear_speed = r.at("min_linear_speed").get<double>();
      break;
    case M::ROAD_PATHEXECUTE_FORWARD: delta_angle = 0, linear_speed = r.at("max_linear_speed").get<double>(); break;
    case M::ROAD_PATHEXECUTE_BACKWARD: delta_angle = 0, linear_speed = 0; break;
    case M::ROAD_PATHEXECUTE_SPINLEFT90:
    case M::ROAD_PATHEXECUTE_SPINLEFT90FORWARD500SPINRIGHT90:
      // Speed 0 with an angle gives opposite targets, so the cart spins on the spot. Chained words
      // cover only their first spin here; the follower's next action brings the following stage.
      delta_angle = 2, linear_speed = 0;
      break;
    case M::ROAD_PATHEXECUTE_SPINRIGHT90:
    case M::ROAD_PATHEXECUTE_SPINRIGHT90FORWARD500SPINLEFT90:
      delta_angle = -2, linear_speed = 0;
      break;
    default: break;
  }
  const auto t = wheel_targets(delta_angle, linear_speed, delta_time);
  logger_->info("[{}]{}={}={}={}={}", enum_name(word), delta_angle, real_text(t.delta_radians), real_text(delta_time),
                t.vr, t.vl);
  // A manoeuvre with nowhere to send its targets is an error of the pass, not a silent one.
  if (!tape) throw ValueError("no \"tape\" output channel");
  send_targets(t.vl, t.vr, tape);
  // A correction lasts one sent message. Without this reset the table above would find LEFT2 or
  // RIGHT2 again and keep turning; now the next road pass measures the distance from the A-B line
  // afresh and orders another one if needed.
  if (word == M::ROAD_PATHEXECUTE_LEFT2 || word == M::ROAD_PATHEXECUTE_RIGHT2) {
    road_word = std::string(enum_text(M::ROAD_PATHEXECUTE_FORWARD));
    waysider.set_current_action(A::START);
  }
}

}  // namespace vision
