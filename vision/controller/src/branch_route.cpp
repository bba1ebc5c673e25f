// Route following: the new-frame rule, the inertial front end made on first use, then the
// route branch's road pass, path record and replay, manoeuvres and wheel targets on "tape".

#include "vision/controller.hpp"

#include "controller_util.hpp"
#include "main_loop_util.hpp"
#include "vision/logging.hpp"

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

void Controller::branch_route_following(Pass& pass) {
  if (!is_new_frame(pass, "tape")) {
    logger->error("NOTLATEST: {}-{}", loop::stamp_text(previous_image_captured_timestamp),
                  loop::stamp_text(pass.image_captured_timestamp));
    return;
  }
  pass.force_process_with_latest_camera_image_retrieval_null_count = 0;
  if (!waysider || !route_branch) return;
  if (!inertor) inertor = make_inertor();
  const auto imu = inertor ? std::make_shared<InertialReadings>(inertor) : nullptr;
  const RoadResult road = route_branch->step(*waysider, pass.frame_window, current_cartroad_mode, imu,
                                             current_cart_status, channel_writer("tape"));
  pass.ret_frame_outline = road.ret_frame_outline;
  pass.waysider_timeexecuted = road.ret_timeexecuted;
}

}  // namespace vision
