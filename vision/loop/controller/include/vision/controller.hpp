#pragma once
// The vision controller: the set-up of every component, the input dispatch of the FIFO
// messages, the gesture callback and the stop sequence, all driven by one background
// thread (the main loop).
//
// Attributes are public: they are the contract with the main loop, whose mode branches
// (one object each, src/mode_branches.hpp) reach every component through them; state that
// only one branch uses lives in that branch. A switched-off or released component is a null
// pointer.
// Thread rules: everything runs on the controller thread except stop() (any thread) and
// on_callback (the gesture front ends' reader threads); what those two touch
// (`stopped`, `current_cart_mode`, the output channels and the controller logger) is
// safe to share.

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vision/conf.hpp"
#include "vision/conf_lookup.hpp"
#include "vision/controller_parts.hpp"
#include "vision/enums.hpp"
#include "vision/faulter.hpp"

namespace vision {

class FigureMark;
class TrolleyInfo;
struct Pass;
struct DisplayPass;
struct SlideCommand;
// The mode branches and their dispatch (src/mode_branches.hpp).
class ModeDispatch;
class StandbyBranch;
class PersonFollowingBranch;
class RouteFollowingBranch;
class PersonCalibrationBranch;
class TapeCalibrationBranch;

class Controller {
 public:
  using Clock = std::chrono::steady_clock;
  using OutputPipes = std::vector<std::pair<std::string, std::shared_ptr<parts::Output>>>;

  explicit Controller(std::shared_ptr<Conf> conf, ControllerBuilder builder = ControllerBuilder::real());
  // Asks the main loop to end and waits for it: the thread never outlives the object.
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Starts the controller thread running the main loop; returns at once.
  Controller& start();
  // Asks the main loop to end after the current pass; does not wait.
  void stop();
  // Waits until the controller thread has ended (its body returned or failed); false when
  // `limit` passed first.
  bool wait(std::chrono::duration<double> limit);
  // True once the controller thread has ended; the error that ended it, if any.
  bool finished() const;
  std::optional<std::string> failure() const;

  // The set-up, in its four stages; throws the first error.
  void _initialize();
  // The stop sequence; throws the first error (later steps do not run).
  void _finalize();
  // The input dispatcher: applies the new messages of the input channels.
  void read_input_pipe_data();
  // The gesture callback: an event [PROCESS_CMD.CALLBACK, command text] is written to the
  // command FIFO in the modes where gestures count.
  void on_callback(const json& event);
  // The controller thread's body: the set-up, the loop's start, passes until stopped, the
  // shutdown (main_loop.cpp).
  void _update();

  // ---- the main loop, step by step (tests drive it pass by pass) ----
  // Start-up after the set-up: pass timer, start lines, process tuning, loop values, and the
  // check of the pacing and report settings.
  void loop_start(Pass& pass);
  // One pass: input, frame part, fault report, pacing.
  void cycle(Pass& pass);
  // The stop sequence and the stop line.
  void loop_shutdown(Pass& pass);

  // ---- lifecycle ----
  Faulter faulter;
  std::shared_ptr<Conf> conf;
  std::atomic<bool> stopped{false};
  std::atomic<bool> running{false};

  // ---- records folder and logging ----
  LoggerPtr mainLogger, logger, conf_logger, util_logger;

  // ---- pixel maps and camera projection ----
  json camera_resolution, camera_resize_resolution, camera_window_resolution;
  json distance_pixels_mapping_index, angle_pixels_map_horizontal_index, angle_pixels_map_vertical_index,
      camera_projection_distance_pixels_mapping_index, camera_projection_horizontal_length_pixels_mapping_index;
  util::PixelMapPtr DISTANCE_PIXELS_FUN, HORZ_ANGLE_PIXELS_FUN, VERT_ANGLE_PIXELS_FUN,
      CAMERA_PROJECTION_DISTANCE_PIXELS_FUN, CAMERA_PROJECTION_HORIZONTAL_LENGTH_PIXELS_FUN;
  util::SurfaceMapPtr CAMERA_PROJECTION_SURFACE_LOCATION_PIXELS_FUN;
  json distance_target_camera_index, FOCAL_LENGTH, TARGET_REAL_HEIGHT, CAMERA_HEIGHT;
  cv::Mat camera_projection_rect, camera_projection_M, camera_projection_IM;
  std::atomic<std::int64_t> current_cart_mode{static_cast<std::int64_t>(MODE::STANDBY)};
  std::string current_cartroad_mode{enum_text(MODE::NONE)};

  // ---- components and channels ----
  std::shared_ptr<parts::Camera> vs;
  std::shared_ptr<Figurer> figurer1, figurer2, FIGURER;
  std::shared_ptr<Tracker> tracker;
  std::shared_ptr<PersonCalibrationer> person_caler;
  std::shared_ptr<TapeCalibrationer> tape_caler;
  std::shared_ptr<parts::Gesture> dimwinker, finger;
  std::shared_ptr<parts::Inertial> inertor;
  std::shared_ptr<Waysider> waysider;
  std::shared_ptr<parts::Feed> input_pipes_procstream;
  std::shared_ptr<parts::Display> exhibitor;

  // The output channels (a snapshot; replaced whole by each set-up).
  std::shared_ptr<const OutputPipes> output_pipes() const;
  // The channel's endpoint; KeyError when the channel is not configured.
  std::shared_ptr<parts::Output> output_pipe(const std::string& name) const;

  // ---- command runners and run state ----
  std::shared_ptr<parts::Runner> cpu_temp, bpu0_ratio, bpu1_ratio, dev_get_buf_timeout;
  std::shared_ptr<FigureMark> previous_p;
  // Interval starts: monotonic, so a clock step never fires or stalls an interval.
  Clock::time_point time_since_update_temperature_update{}, time_since_update_vision_error_update{};
  std::optional<std::string> read_input_pipe_data_vision_timestamp, read_input_pipe_data_cart_status_vision_timestamp,
      read_input_pipe_data_person_calibration_timestamp, read_input_pipe_data_tape_calibration_timestamp;
  bool current_vision_follow_lost = false, current_vision_follow_first_trigger = false;
  std::int64_t current_vision_follow_count_person = 0, current_vision_follow_count_fakeperson = 0;
  std::shared_ptr<TrolleyInfo> current_cart_status;
  std::optional<std::chrono::system_clock::time_point> previous_image_captured_timestamp;
  std::optional<std::string> person_calibration_persondistance, tape_calibration_pixeldistance;

  // The records folder name of the last set-up.
  const std::string& records_subfolder() const { return records_subfolder_; }

  // The command texts of the four runners.
  static const char* const kCpuTempCommand;
  static const char* const kBpu0Command;
  static const char* const kBpu1Command;
  static const char* const kBufTimeoutCommand;

  // The branches work on the components and run state above and share the controller's
  // clock, builder and channels.
  friend class ModeDispatch;
  friend class StandbyBranch;
  friend class PersonFollowingBranch;
  friend class RouteFollowingBranch;
  friend class PersonCalibrationBranch;
  friend class TapeCalibrationBranch;

 private:
  // ---- main loop steps (main_loop.cpp, frame_rates.cpp, display.cpp; the mode branches
  // are the objects of modes_) ----
  void frame_part(Pass& pass);
  void feed_gestures(Pass& pass);
  // The values the display halves draw, from the pass and the controller; show the windows
  // the halves hand back (src/display.cpp).
  DisplayPass display_values(const Pass& pass) const;
  void show_slides(const std::vector<SlideCommand>& slides);
  // The writer of one output channel; empty when the channel is not configured.
  std::function<bool(const std::string&)> channel_writer(const std::string& channel) const;
  // Keeps the branch's drawing of the pass (the canvas no longer shares `plain`), or shows
  // the kept one again on a pass that found the same frame (src/display.cpp).
  void hold_drawing(Pass& pass, const cv::Mat& plain);
  void display_first_half(Pass& pass);          // src/display.cpp
  void display_second_half(Pass& pass);         // src/display.cpp
  void log_system_information(const Pass& pass);  // src/display.cpp
  // Frame rates, freeze test, pass timer, capture time, system information.
  void frame_rates(Pass& pass);
  void system_info(Pass& pass);
  void no_camera(Pass& pass);
  void no_image(Pass& pass);
  void draw_no_camera(Pass& pass);
  // Stops the stream, waits, makes and starts a new one. A stream whose capture worker has
  // ended is stopped without either wait: its process holds the camera no longer.
  void replace_camera(bool worker_ended = false);
  // True once the current stream has had its grace period since it was made.
  bool camera_past_grace(const Pass& pass);
  // Sizes OpenCV's thread pool by the cores the configuration gives the vision service.
  void pool_threads();
  void fault_report();
  double pacing_delay();
  // A number of seconds from a setting; a missing or non-numeric one is reported once and
  // `fallback` used.
  double seconds_setting(const json* value, const std::string& name, double fallback);
  Clock::time_point now() const { return builder_.clock->now(); }
  std::chrono::system_clock::time_point wall_now() const { return builder_.clock->wall_now(); }

  void setup_records_and_logging();
  void setup_pixel_maps();
  void setup_components_and_channels();
  void setup_runners_and_state();

  void dispatch_vision();
  // The reset word in standby: the stop sequence, the reload and the set-up. When one of
  // them fails, a FIFO reader still runs afterwards (a new one when the stop sequence had
  // stopped the old and the set-up did not get as far as making its own).
  void reset_all();
  // The guarded read of a channel: `apply` runs on a new message; the arrival time is noted
  // only when it succeeds.
  void guarded_read(const std::string& channel, std::optional<std::string>& timestamp,
                    const std::function<void(const std::string& text)>& apply);
  void dispatch_cart_status();
  void dispatch_calibration(const std::string& channel, std::optional<std::string>& timestamp,
                            std::optional<std::string>& pending);
  void enter_mode(std::int64_t mode);
  void ensure_camera();
  // A camera stream from the active camera entry, started.
  std::shared_ptr<parts::Camera> start_camera();
  void restart_recording();
  // Writes the records folder name of the last set-up into "settings" (at set-up, and again
  // after a reload dropped it).
  void publish_records_subfolder();
  void log_error(const std::exception& e);
  LoggerPtr controller_logger() const;

  // ---- components with a worker: built by the set-up, rebuilt when their worker dies ----
  using GestureFactory = decltype(ControllerBuilder::dimwinker);
  // Built and started as the set-up builds them (nothing for a switched-off gesture).
  std::shared_ptr<parts::Gesture> make_gesture(const char* section_name, const char* name, const GestureFactory& make);
  std::shared_ptr<parts::Feed> make_feed();
  std::shared_ptr<parts::Display> make_display();
  // The display windows of debug mode, named on `exhibitor`.
  void name_windows();
  std::shared_ptr<parts::Runner> make_runner(const char* command, const char* name);
  std::shared_ptr<parts::Inertial> make_inertor();
  // Each pass: the fault bit of a component whose worker died, and its replacement after
  // its back-off (supervise.cpp).
  void supervise_workers();
  struct Restart {
    const void* down = nullptr;  // the dead component being waited on
    bool died = false;           // a worker of this role has died before
    double backoff = 0;          // seconds, the last back-off
    Clock::time_point due{}, started{};
  };
  std::map<std::string, Restart> restarts_;

  ControllerBuilder builder_;
  std::string records_subfolder_;
  // The FIFO reader the last stop sequence stopped.
  std::weak_ptr<parts::Feed> stopped_reader_;

  // The stream the grace period runs for, and since when (the moment the loop first saw it).
  const parts::Camera* graced_camera_ = nullptr;
  Clock::time_point graced_since_{};
  // The mode branches, their table and the opening of their passes; made by the constructor.
  std::unique_ptr<ModeDispatch> modes_;
  // Settings already reported as unusable, so a bad value is logged once, not every pass.
  std::set<std::string> reported_settings_;

  mutable std::mutex shared_mutex_;  // guards output_pipes_ and the logger on_callback uses
  std::shared_ptr<const OutputPipes> output_pipes_ = std::make_shared<const OutputPipes>();

  std::thread thread_;
  mutable std::mutex thread_mutex_;
  std::condition_variable thread_cv_;
  bool thread_done_ = false;
  std::optional<std::string> failure_;
};

}  // namespace vision
