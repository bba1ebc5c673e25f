#pragma once
// Road following. The real one will load its road model and route map and steer along the
// route; this class loads nothing yet: it keeps what it is given, records the stations clicked
// in the "outline" window and always asks to stop.

#include "vision/conf.hpp"
#include "vision/enums.hpp"
#include "vision/util.hpp"

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>
#include <spdlog/logger.h>

#include <memory>
#include <mutex>
#include <vector>

namespace vision {

class Waysider {
 public:
  // self_conf: the road section; null throws ValueError. surface_fun may be null (no floor
  // surface map). The matrices are kept as given (no copies).
  Waysider(std::shared_ptr<Conf> conf, Conf::Section self_conf, std::shared_ptr<spdlog::logger> logger,
           util::SurfaceMapPtr surface_fun, cv::Mat camera_projection, cv::Mat camera_projection_M,
           cv::Mat camera_projection_IM);

  // The mouse callback of the "outline" window (called on the display's thread): a left-button
  // press at (x, y) adds a station; every other event is ignored.
  void set_station(int event, int x, int y);
  // The stations clicked so far, in click order.
  std::vector<cv::Point> stations() const;

  ROAD_ACTION_COMMANDS current_action() const { return ROAD_ACTION_COMMANDS::STOP; }

  std::shared_ptr<Conf> conf;
  Conf::Section self_conf;
  std::shared_ptr<spdlog::logger> logger;
  util::SurfaceMapPtr surface_fun;
  cv::Mat camera_projection;
  cv::Mat camera_projection_M;
  cv::Mat camera_projection_IM;

 private:
  mutable std::mutex stations_mutex_;
  std::vector<cv::Point> stations_;
};

}  // namespace vision
