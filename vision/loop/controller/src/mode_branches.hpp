#pragma once
// The main loop's mode branches: one object per branch behind one small interface, and the
// dispatcher that picks the branch of the cart mode from a table and opens its pass with the
// new-frame rule. Private to the controller's sources.

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vision/calibration_pass.hpp"
#include "vision/conf.hpp"
#include "vision/main_loop.hpp"

namespace protocol {
struct PersonMessage;
}

namespace vision {

class Controller;
class FigureMark;
class RouteBranch;
struct PersonSettings;

// A setting read into a branch's typed settings. Reading never fails: a missing or unusable
// value keeps its error, raised where the branch uses the value, so a branch that never
// needs it in a pass never fails on it. Given a list, the read also notes the error there as
// "name: error", for the set-up's check.
template <class T>
class Setting {
 public:
  Setting() = default;
  template <class Read>
  static Setting of(Read read, std::vector<std::string>* problems = nullptr, std::string_view name = {}) {
    Setting s;
    try {
      s.value_ = read();
    } catch (const std::exception& e) {
      s.error_ = std::current_exception();
      if (problems) problems->push_back(std::string(name) + ": " + e.what());
    } catch (...) {
      s.error_ = std::current_exception();
    }
    return s;
  }
  const T& operator*() const {
    if (error_) std::rethrow_exception(error_);
    if (!value_) throw std::logic_error("a setting was used before it was read");
    return *value_;
  }

 private:
  std::optional<T> value_;
  std::exception_ptr error_;
};

// One branch of the main loop. The dispatcher opens each pass with the new-frame rule under
// the branch's frame key (a branch without one opens its passes itself, with the same
// opening), calls stale() for a pass whose frame is not new and run() for one whose frame is.
class ModeBranch {
 public:
  struct Opening {
    const char* frame_key = nullptr;   // key of force_process_with_latest_image; null: none
    bool shorten_not_latest = false;   // a run of identical "NOTLATEST" lines is logged once
  };
  explicit ModeBranch(Opening opening) : opening_(opening) {}
  virtual ~ModeBranch() = default;
  ModeBranch(const ModeBranch&) = delete;
  ModeBranch& operator=(const ModeBranch&) = delete;

  const Opening& opening() const { return opening_; }
  // A pass whose frame is not new, before its "NOTLATEST" line.
  virtual void stale(Pass&) {}
  virtual void run(Pass& pass) = 0;
  // A set-up (the first, or a full reset) has built new components: state tied to the old
  // ones starts afresh.
  virtual void setup() {}
  // What is wrong with the branch's settings in this configuration, one text a setting
  // ("key: error"); the passes still read them anew and fail where they use a bad one.
  virtual std::vector<std::string> check() const { return {}; }
  // The stop sequence: close what the branch holds open.
  virtual void close() {}

 private:
  Opening opening_;
};

// Standby: hands the hand-gesture worker the box of the person in front of the cart.
class StandbyBranch final : public ModeBranch {
 public:
  explicit StandbyBranch(Controller& c);
  void run(Pass& pass) override;
  std::vector<std::string> check() const override;

 private:
  Controller& c_;
};

// Person following and march: detection, forced target, tracking, then the person message,
// the prediction bridge and the window turn.
class PersonFollowingBranch final : public ModeBranch {
 public:
  explicit PersonFollowingBranch(Controller& c);
  void stale(Pass& pass) override;
  void run(Pass& pass) override;
  void setup() override;
  std::vector<std::string> check() const override;

 private:
  void follow(Pass& pass, const PersonSettings& settings, const std::shared_ptr<FigureMark>& desired_p);
  void found(Pass& pass, const PersonSettings& settings, const std::shared_ptr<FigureMark>& desired_p);
  void missing(Pass& pass, const PersonSettings& settings);
  void lost(Pass& pass, const PersonSettings& settings);
  // Writes one person message on "person" (when that channel is set), logging `tag`.
  // Returns true when it was handed to the channel.
  bool send(Pass& pass, const protocol::PersonMessage& message, const char* tag);

  Controller& c_;
  // Interval starts of the forced target and of the last pass that had a candidate.
  std::optional<std::chrono::steady_clock::time_point> time_since_update_completely_no_candidated,
      time_since_update_force_to_max_area_target_if_lost_or_first_trigger;
};

// Route following: the inertial front end made on first use, then the route branch's road
// pass, path record and replay, manoeuvres and wheel targets on "tape".
class RouteFollowingBranch final : public ModeBranch {
 public:
  explicit RouteFollowingBranch(Controller& c);
  ~RouteFollowingBranch() override;
  void run(Pass& pass) override;
  void setup() override;
  void close() override;
  // Every recorded pose (odometer, yaw), oldest first; empty without a road follower.
  std::vector<std::pair<double, double>> cartpose() const;

 private:
  Controller& c_;
  // Path record and replay; present with the road follower. A new set-up starts a new one,
  // with an empty pose list.
  std::unique_ptr<RouteBranch> route_;
};

// Person calibration: the newest window frame and the pending request to the person
// calibrator's branch step, its reply to "person_calibration".
class PersonCalibrationBranch final : public ModeBranch {
 public:
  explicit PersonCalibrationBranch(Controller& c);
  void run(Pass& pass) override;

 private:
  Controller& c_;
};

// Tape calibration (its three modes): the same with the tape calibrator and "tape_calibration".
class TapeCalibrationBranch final : public ModeBranch {
 public:
  explicit TapeCalibrationBranch(Controller& c);
  void run(Pass& pass) override;

 private:
  Controller& c_;
};

// The mode dispatch: the branch table keyed by cart mode, and the one opening of a pass.
class ModeDispatch {
 public:
  explicit ModeDispatch(Controller& c);
  ~ModeDispatch();
  // Runs the branch of the current cart mode; a mode without one runs nothing.
  void run(Pass& pass);
  void setup();
  void close();
  const RouteFollowingBranch& route() const { return *route_; }
  // The branch of a mode; null for a mode without one.
  ModeBranch* branch(std::int64_t mode) const;

 private:
  Controller& c_;
  std::unique_ptr<StandbyBranch> standby_;
  std::unique_ptr<PersonFollowingBranch> person_;
  std::unique_ptr<RouteFollowingBranch> route_;
  std::unique_ptr<PersonCalibrationBranch> person_calibration_;
  std::unique_ptr<TapeCalibrationBranch> tape_calibration_;
  std::map<std::int64_t, ModeBranch*> table_;
  // Each shortening branch's own run of "NOTLATEST" lines, so a stall that began in one
  // mode never hides the lines of the next; the run of the branch a pass leaves ends there.
  std::map<const ModeBranch*, NotLatestRun> not_latest_;
  const ModeBranch* last_branch_ = nullptr;
};

}  // namespace vision
