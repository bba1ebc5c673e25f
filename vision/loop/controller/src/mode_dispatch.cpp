// The mode dispatch: the branch table keyed by cart mode and the one opening of a pass.

#include "mode_branches.hpp"
#include "vision/conf_lookup.hpp"
#include "vision/controller.hpp"
#include "vision/enums.hpp"

namespace vision {

ModeDispatch::ModeDispatch(Controller& c)
    : c_(c),
      standby_(std::make_unique<StandbyBranch>(c)),
      person_(std::make_unique<PersonFollowingBranch>(c)),
      route_(std::make_unique<RouteFollowingBranch>(c)),
      person_calibration_(std::make_unique<PersonCalibrationBranch>(c)),
      tape_calibration_(std::make_unique<TapeCalibrationBranch>(c)) {
  // Every other mode, motor release among them, runs no branch.
  const std::pair<MODE, ModeBranch*> rows[] = {
      {MODE::STANDBY, standby_.get()},
      {MODE::VISIONFOLLOW, person_.get()},
      {MODE::VISIONMARCH, person_.get()},
      {MODE::VISIONTAPE, route_.get()},
      {MODE::PERSONCALIBRATION, person_calibration_.get()},
      {MODE::TAPECALIBRATION_PROJECTION, tape_calibration_.get()},
      {MODE::TAPECALIBRATION_DISTANCE_VERTICAL, tape_calibration_.get()},
      {MODE::TAPECALIBRATION_DISTANCE_HORIZONTAL, tape_calibration_.get()},
  };
  for (const auto& [mode, branch] : rows) table_.emplace(mode_value(mode), branch);
}

ModeDispatch::~ModeDispatch() = default;

ModeBranch* ModeDispatch::branch(std::int64_t mode) const {
  const auto it = table_.find(mode);
  return it == table_.end() ? nullptr : it->second;
}

void ModeDispatch::run(Pass& pass) {
  ModeBranch* const b = branch(c_.current_cart_mode.load());
  if (b != last_branch_) {
    // Another mode: the run of the branch left behind ends with its count.
    if (const auto it = not_latest_.find(last_branch_); it != not_latest_.end()) it->second.end(*c_.logger);
    last_branch_ = b;
  }
  if (!b) return;
  const auto& opening = b->opening();
  if (opening.frame_key &&
      !open_branch_pass(*c_.conf, opening.frame_key, pass.image_captured_timestamp, c_.previous_image_captured_timestamp,
                        *c_.logger, pass.force_process_with_latest_camera_image_retrieval_null_count,
                        opening.shorten_not_latest ? &not_latest_[b] : nullptr, [&] { b->stale(pass); }))
    return;
  b->run(pass);
}

void ModeDispatch::setup() {
  for (ModeBranch* b : {static_cast<ModeBranch*>(standby_.get()), static_cast<ModeBranch*>(person_.get()),
                        static_cast<ModeBranch*>(route_.get()), static_cast<ModeBranch*>(person_calibration_.get()),
                        static_cast<ModeBranch*>(tape_calibration_.get())})
    b->setup();
  // Every set-up, the first and each one after a reset re-read the configuration: a bad
  // setting is named now rather than only when a pass of its mode first needs it.
  const std::pair<const char*, const ModeBranch*> checked[] = {{"standby", standby_.get()},
                                                               {"person following", person_.get()}};
  for (const auto& [name, b] : checked)
    for (const auto& problem : b->check()) c_.logger->warn("{} setting {}", name, problem);
}

void ModeDispatch::close() { route_->close(); }

}  // namespace vision
