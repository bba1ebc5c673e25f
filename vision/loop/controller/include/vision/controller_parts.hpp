#pragma once
// What the controller calls on the components it builds, and the builder that makes them.
// The real builder wraps the real front ends; tests hand the controller a builder whose
// factories return recording fakes, so the set-up order, the stop order and the input
// dispatch can be checked without worker processes.

#include <opencv2/core.hpp>
#include <spdlog/logger.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "vision/conf.hpp"
#include "vision/enums.hpp"
#include "vision/fifofeed.hpp"
#include "vision/gesture_front_end.hpp"
#include "vision/util/pixel_map.hpp"

namespace vision {

// The components the builder makes; their headers are the users' to include.
class BoardCam;
class FigureMark;
class Figurer;
class PersonCalibrationer;
class TapeCalibrationer;
class Tracker;
struct TrackerResult;
class Waysider;

namespace parts {

// A component with a worker of its own: started by the set-up, stopped by the stop sequence.
class Running {
 public:
  virtual ~Running() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  // True once its worker has ended without a stop asking it to (see supervise.cpp).
  virtual bool worker_down() const { return false; }
};

// The newest frame of a camera stream, as its read() returns it.
struct CameraFrame {
  std::optional<cv::Mat> image_resized;
  std::optional<cv::Mat> window_frame;
  json image_resized_resolution;
  std::pair<int, int> image_resized_sliding_window_lefttop{0, 0};
  std::optional<std::chrono::system_clock::time_point> image_captured_timestamp;
  int image_frames_difference_measure_ratio = 0;
};

// The camera stream (BoardCam). The defaults are a stream that delivers nothing.
class Camera : public Running {
 public:
  // The real stream, for the main loop; null for a fake.
  virtual std::shared_ptr<BoardCam> board() const { return nullptr; }
  // The newest frame; returns at once, without copying.
  virtual CameraFrame read() { return {}; }
  // The copy thread's rate and the capture worker's rate (0 before the first).
  virtual double get_fps() const { return 0; }
  virtual double get_camera_fps() const { return 0; }
  // Moves the window view towards a horizontal offset in pixels from its centre.
  virtual void move_sliding_window(int /*x_delta*/, int /*y_delta*/) {}
  // Stops a stream whose capture worker has ended already: nothing holds the camera any
  // more, so the stop waits for nothing. Without a quicker way, the plain stop.
  virtual void stop_after_worker_end() { stop(); }
  // Whether the stream can end a pause at its next frame (wait_for_frame); the main loop
  // sleeps its pause in full otherwise.
  virtual bool waits_for_frames() const { return false; }
  // Waits at most `seconds` for a frame whose capture time differs from `seen`; true when
  // one came.
  virtual bool wait_for_frame(const std::optional<std::chrono::system_clock::time_point>& /*seen*/, double /*seconds*/) {
    return false;
  }
};

// The cover-the-lens and hand-gesture front ends.
class Gesture : public Running {
 public:
  virtual void update_cart_mode(std::int64_t cart_mode) = 0;
  virtual void update_pause_status(const std::optional<std::string>& pause_status) = 0;
  // The worker's ready flag; a front end without a worker is never ready.
  virtual bool is_ready() const { return false; }
  // Hands one frame to the worker without waiting for it.
  virtual void put_photo(const cv::Mat& /*photo*/) {}
  // The person box the hand-gesture worker ties a gesture to; (0, 0, 0, 0) is no box.
  virtual void update_person_position(int /*x1*/, int /*y1*/, int /*x2*/, int /*y2*/) {}
  // The value the worker last published under `name`, or nothing.
  virtual std::optional<json> status(const std::string& /*name*/) const { return std::nullopt; }
};

// The FIFO reader.
class Feed : public Running {
 public:
  virtual FifoFeed::ReadResult read(const std::string& pipe_name) = 0;
  // The paths it reads its channels at; the next reader keeps them for channels whose new
  // entry holds no path.
  virtual InputPaths paths() const { return {}; }
};

// A command runner.
class Runner : public Running {
 public:
  virtual std::string get_result() = 0;
};

// The display front end.
class Display : public Running {
 public:
  using MouseCallback = std::function<void(int event, int x, int y)>;
  virtual void name_slide(const std::string& win_title, std::optional<int> win_properties) = 0;
  virtual void setmousecallback_slide(const std::string& win_title, MouseCallback mousecallback) = 0;
  // Shows a copy of the image in the window of that title (at that position when given).
  virtual void put_slide(const std::string& /*win_title*/, const cv::Mat& /*image*/,
                         std::optional<std::pair<int, int>> /*win_position*/ = std::nullopt) {}
};

// The inertial front end (made by the main loop when route following first needs it).
class Inertial {
 public:
  virtual ~Inertial() = default;
  virtual void stop() = 0;
  // True once its sensor worker has ended without a stop asking it to.
  virtual bool worker_down() const { return false; }
  // True once its sensor worker exists (the configuration enables it), until stop.
  virtual bool has_imu() const = 0;
  // A field of the latest status line, or nothing before the first.
  virtual std::optional<std::string> get(IMU_STATUS k) const = 0;
  // "Temp:a, Roll:b, Pitch:c, Yaw:d", with the age of a reading that is no longer fresh.
  virtual std::string text() const = 0;
};

// One output channel endpoint.
class Output {
 public:
  virtual ~Output() = default;
  // False when the message was dropped (no reader, FIFO full); throws on other failures.
  virtual bool write(const std::string& text) = 0;
  virtual explicit operator bool() const = 0;
};

}  // namespace parts

using LoggerPtr = std::shared_ptr<spdlog::logger>;
using ConfPtr = std::shared_ptr<Conf>;

// Factories for every component and the few machine calls of the set-up. Each factory
// builds the component only; the controller starts the running ones.
struct ControllerBuilder {
  std::function<std::shared_ptr<parts::Camera>(ConfPtr, const json& self_conf, LoggerPtr)> camera;
  std::function<std::shared_ptr<Figurer>(ConfPtr, Conf::Section self_conf, LoggerPtr, util::PixelMapPtr,
                                         util::PixelMapPtr, util::PixelMapPtr)>
      figurer;
  std::function<std::shared_ptr<Tracker>(ConfPtr, LoggerPtr)> tracker;
  std::function<std::shared_ptr<PersonCalibrationer>(ConfPtr, LoggerPtr, std::string conf_d_file,
                                                     std::pair<int, int> resolution)>
      person_caler;
  std::function<std::shared_ptr<TapeCalibrationer>(ConfPtr, LoggerPtr, std::string conf_d_file,
                                                   std::pair<int, int> resolution)>
      tape_caler;
  std::function<std::shared_ptr<parts::Gesture>(LoggerPtr, ConfPtr, std::int64_t cart_mode,
                                                std::optional<std::string> pause_status, ModeCallback)>
      dimwinker;
  std::function<std::shared_ptr<parts::Gesture>(LoggerPtr, ConfPtr, std::int64_t cart_mode,
                                                std::optional<std::string> pause_status, ModeCallback)>
      finger;
  std::function<std::shared_ptr<Waysider>(ConfPtr, Conf::Section self_conf, LoggerPtr, util::SurfaceMapPtr,
                                          cv::Mat rect, cv::Mat M, cv::Mat IM)>
      waysider;
  // `previous`: the paths of the reader it replaces (none at the first set-up).
  std::function<std::shared_ptr<parts::Feed>(LoggerPtr, ConfPtr, InputPaths previous)> fifofeed;
  // The inertial front end; made by route following on first need, not by the set-up.
  std::function<std::shared_ptr<parts::Inertial>(LoggerPtr, ConfPtr)> inertor;
  // The endpoint of one output channel on its FIFO's path.
  std::function<std::shared_ptr<parts::Output>(const std::string& path, LoggerPtr)> output;
  std::function<std::shared_ptr<parts::Display>(LoggerPtr, ConfPtr)> exhibitor;
  std::function<std::shared_ptr<parts::Runner>(std::string command, LoggerPtr, ConfPtr)> commander;

  // Machine calls.
  std::function<std::vector<std::string>(const std::string& cmd)> popen_read;
  std::function<void(const std::string& dev, std::int64_t cpumask, LoggerPtr)> irq_set_affinity;
  std::function<void(LoggerPtr)> stop_vncrecord;
  // Starts the recorder and returns its process id.
  std::function<pid_t(LoggerPtr, const std::string& store_loc, std::int64_t mode, const std::string& vncpasswd,
                      const json& preferred_encoding, const json& clipping, const json& nice, const json& display,
                      const json& fps, const json& keyframe, const json& blocksize)>
      start_vncrecord;
  std::function<void(pid_t, const std::vector<int>& cpus)> set_affinity;
  // The pauses of the stop sequence and of the main loop.
  std::function<void(double seconds)> sleep;
  // The clock the main loop's intervals and stamps are taken from.
  platform::Clock* clock = &platform::SystemClock::instance();
  // Stand-ins for the tracker's pass and prediction, for tests that need given tracker
  // results; empty: the tracker itself is called.
  std::function<TrackerResult(Tracker&, const std::optional<cv::Mat>& frame, std::pair<int, int> lefttop,
                              const std::vector<std::shared_ptr<FigureMark>>& bboxs, bool set_max_area_as_target,
                              std::shared_ptr<FigureMark> prev_figure_mark,
                              std::optional<std::chrono::system_clock::time_point> frame_timestamp)>
      track;
  // The box is the tracker's Box (left, top, right, bottom).
  std::function<std::optional<std::array<double, 4>>(Tracker&, const std::shared_ptr<FigureMark>& prev)> predict;

  // The real components and machine calls.
  static ControllerBuilder real();
};

}  // namespace vision
