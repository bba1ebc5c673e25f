/*
 * Keeps the inputs of road following and gathers the clicked stations. Recording and reading meet
 * at the station list, and both take its mutex, so clicks may arrive on one thread while another
 * reads.
 */
#include "vision/waysider.hpp"

#include <opencv2/highgui.hpp>

#include <utility>

namespace vision {

Waysider::Waysider(std::shared_ptr<Conf> conf_, Conf::Section self_conf_, std::shared_ptr<spdlog::logger> logger_,
                   util::SurfaceMapPtr surface_fun_, cv::Mat camera_projection_, cv::Mat camera_projection_M_,
                   cv::Mat camera_projection_IM_)
    : conf(std::move(conf_)),
      self_conf(std::move(self_conf_)),
      logger(std::move(logger_)),
      surface_fun(std::move(surface_fun_)),
      camera_projection(std::move(camera_projection_)),
      camera_projection_M(std::move(camera_projection_M_)),
      camera_projection_IM(std::move(camera_projection_IM_)) {
  // Tests the member, since the parameter has already been moved from.
  if (!self_conf) throw ValueError("road following has no configuration section");
}

void Waysider::set_station(int event, int x, int y) {
  if (event != cv::EVENT_LBUTTONDOWN) return;
  std::lock_guard lock(stations_mutex_);
  stations_.emplace_back(x, y);
}

std::vector<cv::Point> Waysider::stations() const {
  std::lock_guard lock(stations_mutex_);
  // Copied while the lock is held, so later clicks do not change the caller's list.
  return stations_;
}

}  // namespace vision
