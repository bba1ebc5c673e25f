// Route following: the inertial front end made on first use, then the route branch's road
// pass, path record and replay, manoeuvres and wheel targets on "tape".

#include "controller_util.hpp"
#include "mode_branches.hpp"
#include "vision/controller.hpp"
#include "vision/route_branch.hpp"

namespace vision {

namespace {
// The road follower reads the inertial values through its own small interface.
struct InertialReadings final : RoadImu {
  explicit InertialReadings(std::shared_ptr<parts::Inertial> i) : i_(std::move(i)) {}
  bool has_imu() const override { return i_->has_imu(); }
  std::optional<std::string> operator[](IMU_STATUS key) const override { return i_->get(key); }
  std::shared_ptr<parts::Inertial> i_;
};
}  // namespace

// Each stale pass logs its own line here: route following never shortened its runs.
RouteFollowingBranch::RouteFollowingBranch(Controller& c) : ModeBranch({"tape", false}), c_(c) {}

RouteFollowingBranch::~RouteFollowingBranch() = default;

void RouteFollowingBranch::setup() {
  // The route branch reads its "road" settings anew in every pass; a new set-up starts with
  // an empty pose list.
  route_ = c_.waysider ? std::make_unique<RouteBranch>(c_.conf, c_.logger) : nullptr;
}

void RouteFollowingBranch::close() {
  if (route_) route_->close_recording();
}

std::vector<std::pair<double, double>> RouteFollowingBranch::cartpose() const {
  std::vector<std::pair<double, double>> poses;
  if (route_)
    for (const auto& [odo, yaw] : route_->cartpose) poses.emplace_back(static_cast<double>(odo), yaw);
  return poses;
}

void RouteFollowingBranch::run(Pass& pass) {
  if (!c_.waysider || !route_) return;
  if (!c_.inertor) c_.inertor = c_.make_inertor();
  const auto imu = c_.inertor ? std::make_shared<InertialReadings>(c_.inertor) : nullptr;
  const RoadResult road = route_->step(*c_.waysider, pass.frame_window, c_.current_cartroad_mode, imu,
                                       c_.current_cart_status, c_.channel_writer("tape"));
  pass.ret_frame_outline = road.ret_frame_outline;
  pass.waysider_timeexecuted = road.ret_timeexecuted;
}

}  // namespace vision
