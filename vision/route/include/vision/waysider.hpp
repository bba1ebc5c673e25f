#pragma once
// Road following: the road segmentation model (loaded on a thread of its own), the road mask
// and its largest contour in the road view with the points inside the calibrated floor band
// carried into the bird's-eye window, the heading arrow, stations A and B on the route map,
// and the route manoeuvre state machine that the main loop turns into wheel speeds.
//
// Threads: the main loop runs process, set_imuNtrolleyinfo and set_current_action; the
// loader thread publishes the model once; the display's reader thread calls set_station.
// The model and the station record are handed across under small locks, each as one unit.

#include "vision/conf.hpp"
#include "vision/enums.hpp"
#include "vision/figurer_decode.hpp"  // bgr2nv12_opencv, the NV12 conversion of the detectors
#include "vision/trolleyinfo.hpp"
#include "vision/util.hpp"

#include "platform/bpu/bpu.hpp"

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vision {

// The inertial front end as road following reads it: whether it holds its sensor worker,
// and the latest text of one status field (nothing before the first status line).
class RoadImu {
 public:
  virtual ~RoadImu() = default;
  virtual bool has_imu() const = 0;
  virtual std::optional<std::string> operator[](IMU_STATUS key) const = 0;
};

// Wraps any front end with `has_imu()` and `operator[](IMU_STATUS)` (the inertial front end)
// without copying it; null gives null.
template <class Front>
std::shared_ptr<RoadImu> road_imu_of(std::shared_ptr<Front> front) {
  struct Adapter final : RoadImu {
    explicit Adapter(std::shared_ptr<Front> f) : f_(std::move(f)) {}
    bool has_imu() const override { return f_->has_imu(); }
    std::optional<std::string> operator[](IMU_STATUS key) const override { return (*f_)[key]; }
    std::shared_ptr<Front> f_;
  };
  if (!front) return nullptr;
  return std::make_shared<Adapter>(std::move(front));
}

// A pixel of the route map, (column, row).
using MapPoint = cv::Point;

// The result of one road frame: success flag, road view, untouched frame, the route map
// stacked above the outline view, elapsed seconds. The views are nothing unless the frame
// was completed.
struct RoadResult {
  bool ret_result = false;
  std::optional<cv::Mat> ret_frame;
  std::optional<cv::Mat> ret_frame_original;
  std::optional<cv::Mat> ret_frame_outline;
  double ret_timeexecuted = 0.0;
};

// What one frame found, kept for the caller and for tests (the stages read their own copies).
struct RoadFindings {
  std::optional<std::vector<cv::Point>> road_cnt;
  std::optional<std::vector<cv::Point>> outline_cnt;
  std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> outline_points;
  std::optional<cv::Point> start_point, end_point, yaw_start_point, yaw_end_point;
  std::optional<double> distance;  // the A-B distance of the route map step, when computed
  cv::Mat binary;                   // the road mask after the filter chain
};

// The station record, replaced whole by each click.
struct Stations {
  int station_set_index = 0;
  std::optional<MapPoint> station_first;
  std::optional<MapPoint> station_second;
};

class Waysider {
 public:
  // self_conf: the road section (null throws ValueError). camera_projection: the four
  // corners (x, y) of the floor rectangle, 4 x 2 (any numeric type); camera_projection_M:
  // the 3 x 3 perspective matrix to the bird's-eye window. A missing premap key or an
  // unreadable route map throws. Starts the model loader and returns at once.
  Waysider(std::shared_ptr<Conf> conf, Conf::Section self_conf, std::shared_ptr<spdlog::logger> logger,
           util::SurfaceMapPtr surface_fun, cv::Mat camera_projection, cv::Mat camera_projection_M,
           cv::Mat camera_projection_IM);

  // One road frame (image and canvas: 8-bit BGR or nothing). With a canvas the road view is
  // drawn on the caller's canvas itself. Stage failures are caught and logged; a failure in
  // preparing the working images or composing the views throws.
  RoadResult process(const std::optional<cv::Mat>& image, const std::optional<cv::Mat>& canvas = std::nullopt);

  void set_imuNtrolleyinfo(std::shared_ptr<RoadImu> inertor, std::shared_ptr<const TrolleyInfo> trolleyinfo);
  // Starts, stops or orders a manoeuvre; re-bases when a route starts or a manoeuvre begins.
  // A missing source or a reading that is none or not a number throws, and current_action
  // keeps its value. Starting the route or beginning a manoeuvre is refused (logged once)
  // while stations A and B are not both placed; every other call only assigns.
  void set_current_action(ROAD_ACTION_COMMANDS event);
  // Mouse callback of the "outline" window: left-button presses place A, then B.
  void set_station(int event, int x, int y);

  // The model handle once the loader has published it, with its entry and input size.
  std::shared_ptr<platform::bpu::Model> model() const;
  std::optional<json> model_info() const;
  std::optional<int> model_h() const;
  std::optional<int> model_w() const;
  Stations stations() const;
  // What the last process call found (cleared at the start of each frame).
  const RoadFindings& findings() const { return findings_; }

  // ---- public state ----
  std::shared_ptr<Conf> conf;
  Conf::Section self_conf;
  std::shared_ptr<spdlog::logger> logger;
  util::SurfaceMapPtr CAMERA_PROJECTION_SURFACE_LOCATION_PIXELS_FUN;
  cv::Mat CAMERA_PROJECTION;    // 4 x 2, 32-bit floats
  cv::Mat CAMERA_PROJECTION_M;  // 3 x 3, doubles
  cv::Mat CAMERA_PROJECTION_IM;
  std::shared_ptr<RoadImu> inertor;
  std::shared_ptr<const TrolleyInfo> trolleyinfo;
  cv::Mat premap_image;
  std::pair<double, double> premap_distance_imageaxis_ratio{0.0, 0.0};
  ROAD_ACTION_COMMANDS current_action = ROAD_ACTION_COMMANDS::STOP;
  std::int64_t current_action_road_init_odo = 0;
  double current_action_road_init_yaw = 0.0;
  std::int64_t current_action_spin_init_odo = 0;
  double current_action_spin_init_yaw = 0.0;
  std::optional<MapPoint> station_spin;
  std::optional<MapPoint> station_current;

  // The loaded model, published once by the loader thread.
  struct Loaded {
    json model_info;
    std::shared_ptr<platform::bpu::Model> model;
    std::optional<int> model_h, model_w;
  };

 private:
  struct Shared;  // what the loader thread and the display thread share with the object

  static void _load_model(std::shared_ptr<Shared> shared, json self_conf, std::shared_ptr<spdlog::logger> logger);

  // Stages of one frame.
  cv::Mat segment(const Loaded& loaded, const cv::Mat& frame, cv::Size resolution);
  cv::Mat road_mask(const Loaded& loaded, cv::Mat onnx_output);
  void road_contour(const cv::Mat& binary);
  void heading_arrow(const cv::Mat& frame);
  void overlay(cv::Mat& frame, cv::Mat& outline_image, const cv::Mat& frame_projected);
  void readouts(cv::Mat& frame);
  void route_map(cv::Mat& premap_image, const Stations& st);
  void manoeuvre_step(cv::Mat& premap_image, const Stations& st);

  std::optional<std::int64_t> odometer_reading() const;  // nothing while unknown
  std::optional<double> yaw_reading() const;
  void rebase(const std::optional<MapPoint>& spin_point);

  std::shared_ptr<Shared> shared_;
  RoadFindings findings_;
  std::optional<ROAD_ACTION_COMMANDS> last_refused_;  // the refusal last logged
  // Images of the frame that never leave it, kept so each frame reuses their memory.
  struct Scratch {
    cv::Mat resized, class_map, filtered[2];
  } scratch_;
};

// Whether an action keeps the frame step running.
bool is_active_action(ROAD_ACTION_COMMANDS a);
bool is_spin_action(ROAD_ACTION_COMMANDS a);
bool is_forward_action(ROAD_ACTION_COMMANDS a);

}  // namespace vision
