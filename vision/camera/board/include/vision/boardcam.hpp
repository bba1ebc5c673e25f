#pragma once
// The on-board camera stream. A capture worker process (kind "boardcam" of the worker
// program) owns the camera and writes every frame into one shared-memory frame block; the
// copy thread in this process copies the newest frame out under the shared lock and cuts
// the window view the main loop works on. read(), get_fps() and get_camera_fps() never wait;
// wait_for_frame() lets the main loop pause until the next frame instead of polling.
//
// Hold it in a std::shared_ptr: the copy thread keeps the stream alive until it has run the
// stop sequence, so dropping the last outside reference never skips the worker's end.

#include "platform/ipc/frame_block.hpp"
#include "platform/ipc/shared.hpp"
#include "vision/boardcam_frames.hpp"
#include "vision/boardcam_window.hpp"
#include "vision/conf.hpp"
#include "vision/faulter.hpp"
#include "vision/forms.hpp"
#include "vision/worker.hpp"

#include <opencv2/core.hpp>
#include <spdlog/logger.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace vision {

// What the front end shares with its capture worker, in one shared page: the camera-open
// flag, the camera frame rate, the frame-change flag, the capture-time text and the lock
// that couples the frame block with that text and flag.
struct BoardCamShared {
  platform::ipc::SharedMutex lock;
  platform::ipc::Shared<bool> isCameraOpened{false};
  platform::ipc::Shared<float> camera_fps{0.0f};
  platform::ipc::Shared<std::int32_t> camera_images_difference{0};
  // Written and read only under `lock` (and once by the front end before the worker exists).
  char32_t datetimeCameraImageCaptured[26] = {};
};

// The front end follows the worker pattern (queues qIn/qOut, the worker handle _proc, the
// steps of the logged stop sequence); its stop sequence runs on the copy thread.
class BoardCam : public WorkerFrontEnd, public std::enable_shared_from_this<BoardCam> {
 public:
  using time_point = std::chrono::system_clock::time_point;

  struct ReadResult {
    std::optional<cv::Mat> resized_frame;
    std::optional<cv::Mat> window_frame;
    json resize_resolution;
    boardcam::LeftTop lefttop;
    std::optional<time_point> capture_timestamp;
    int frames_difference_measure_ratio = 0;
  };

  // Constructions begun in this process; the worker's camera pipeline follows it.
  static inline std::atomic<int> count{0};

  // Throws for a missing resolution or sliding-window key, and for a "loop_delay_seconds_1"
  // that is not a non-negative number of seconds (it paces the copy thread outside its
  // error handling, so a bad value would end the thread without its stop sequence).
  BoardCam(std::shared_ptr<Conf> conf, json self_conf, std::shared_ptr<spdlog::logger> logger);
  ~BoardCam() override;
  BoardCam(const BoardCam&) = delete;
  BoardCam& operator=(const BoardCam&) = delete;

  // Launches the capture worker (kind BoardCamProcess of the worker program) and the copy
  // thread; the stream must be owned by a std::shared_ptr. Call it from a thread that
  // lives until the stop (the worker's parent-death signal follows that thread).
  std::shared_ptr<BoardCam> start();
  // Sets the stop flag and pauses 3 seconds; the copy thread runs the stop sequence.
  void stop() override;
  // The same for a stream whose capture worker has ended already: its process no longer
  // holds the camera, so nothing is waited for.
  void stop_after_worker_end();

  // One frame's values: the frame, the window cut from it with the corner it was cut at, its
  // capture time and change flag, all from the same copy (before the first frame the
  // corner is the window's current one).
  ReadResult read() const;
  double get_fps() const { return fps.load(); }
  // The rate at which new frames (new capture times) reach this process: the last interval
  // between two of them, or the time since the last one when that is longer, so a capture
  // worker that stalls or dies reads as a rate falling to 0. 0 before the first frame.
  float get_camera_fps() const;
  // Waits until read() would give a capture time other than `seen`, at most `limit`; true
  // when it came. Woken by the copy thread as it publishes a frame, not by polling.
  bool wait_for_frame(const std::optional<time_point>& seen, std::chrono::duration<double> limit) const;
  void move_sliding_window(const json& x_delta, int y_delta);
  void move_sliding_window(int x_delta, int y_delta) { move_sliding_window(json(x_delta), y_delta); }
  void move_sliding_window(double x_delta, int y_delta) { move_sliding_window(json(x_delta), y_delta); }

  // The copy thread's body and the stop sequence (run by the copy thread at its end).
  void update();
  void _close_camera();

  // Whether the copy thread has finished its closing steps.
  bool finished() const { return finished_.load(); }

  Faulter faulter;
  const int id;
  const json self_conf;
  platform::ipc::SharedPage<BoardCamShared> shared;
  std::atomic<double> fps{0.0};
  json resize_resolution;
  json window_resolution;

  boardcam::LeftTop lefttop() const;

 protected:
  // Removes the frame block once the worker has ended.
  void release_resources() override;

 private:
  struct Announcement {
    std::string block;
    int rows = 0, cols = 0, channels = 0;
  };

  void _init_camera();
  std::optional<Announcement> take_announcement();
  void clear_frames();

  // What read() hands out, replaced whole by the copy thread: one frame's values together.
  struct Published {
    std::optional<cv::Mat> resized_frame;
    std::optional<cv::Mat> window_frame;
    boardcam::LeftTop window_lefttop{0, 0};  // the corner window_frame was cut at
    std::optional<time_point> capture_timestamp;
    int frames_difference_measure_ratio = 0;
  };
  // Replaces what read() hands out; a new capture time also counts for the camera rate and
  // wakes wait_for_frame().
  void publish(Published next);

  mutable std::mutex attrs_mutex_;  // held only to replace or copy the published values
  mutable std::condition_variable frame_cv_;  // signalled with every new capture time
  boardcam::LeftTop lefttop_{0, 0};         // where the next window is cut
  Published published_;
  // Arrivals of new capture times on this side, for get_camera_fps().
  boardcam::ArrivalRate arrivals_;

  std::string block_name_;  // chosen at start, removed once the worker has ended
  std::atomic<bool> finished_{false};
};

// The capture worker (kind "BoardCamProcess"): its body is produce_frames
// (vision/boardcam_worker.hpp), run on what the launch handed down.
class BoardCamProcess : public WorkerProcess {
 public:
  explicit BoardCamProcess(platform::ipc::Boot& boot);
  void run() override;

 protected:
  // produce_frames tunes the process and paces its own loop; the pattern's turn is unused.
  Tuning tuning() override { return {}; }
  void turn() override {}
  double pause_seconds() override { return 0; }

 private:
  // The camera entry: the one of its own configuration when it is the entry "camera"."index"
  // names (the controller's), so an error in it names its setting; else the launch's copy.
  std::shared_ptr<const json> camera_conf_;
  platform::ipc::SharedPage<BoardCamShared> shared_;
  int count_ = 0;
  std::string block_name_;
};

}  // namespace vision
