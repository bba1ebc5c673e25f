#pragma once
// The hand-gesture front end (Finger) and its worker (FingerProcess, kind "FingerProcess"
// of the vision-worker program).
//
// The front end owns what it shares with the worker: the two queues, one shared page with
// the cart mode, the pause status, the worker's ready flag, the person box and the
// frame-block lock, and the frame block itself (made by the first put_photo and announced
// once on the input queue). Its reader thread passes the worker's mode commands to the
// callback (the controller's on_callback) and keeps the latest status record per name.
// Hold it in a std::shared_ptr and start it from a thread that lives until its stop.

#include "platform/ipc/frame_block.hpp"
#include "platform/ipc/shared.hpp"
#include "vision/gesture_front_end.hpp"
#include "vision/gesture_loop.hpp"
#include "vision/hand_detector.hpp"
#include "vision/worker.hpp"

#include <opencv2/core.hpp>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vision {

// The cells both processes reach; every access is one atomic load or store.
struct FingerShared {
  platform::ipc::SharedMutex shm_lock;  // guards the frame block: one whole-frame copy at a time
  platform::ipc::Shared<std::int32_t> cart_mode{0};
  platform::ipc::Shared<char> pause_status{'0'};
  platform::ipc::Shared<bool> is_proc_ready{false};
  platform::ipc::Shared<std::int32_t> person_lefttop_x{0};
  platform::ipc::Shared<std::int32_t> person_lefttop_y{0};
  platform::ipc::Shared<std::int32_t> person_rightbottom_x{0};
  platform::ipc::Shared<std::int32_t> person_rightbottom_y{0};
};

class Finger : public WorkerFrontEnd, public std::enable_shared_from_this<Finger> {
 public:
  // The latest status record of a name: the status text and the time the worker made it.
  struct Entry {
    json data;
    json time;
  };

  // Logs "{}[{}] __init__". Creates the queues, the shared page and the lock; starts nothing.
  Finger(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, std::int64_t cart_mode,
         std::optional<std::string> pause_status, ModeCallback callback, json kwargs = json::object());
  ~Finger() override;

  // Launches the worker and the reader thread; returns the front end itself.
  std::shared_ptr<Finger> start();
  std::optional<Entry> operator[](const std::string& k) const;
  void update_cart_mode(std::int64_t cart_mode);
  void update_pause_status(const std::optional<std::string>& pause_status);
  void update_person_position(std::int64_t person_lefttop_x, std::int64_t person_lefttop_y,
                              std::int64_t person_rightbottom_x, std::int64_t person_rightbottom_y);
  // Hands one frame to the worker: the first creates and announces the frame block, later
  // ones overwrite it under the lock. After stop it does nothing.
  void put_photo(const cv::Mat& photo);
  // The worker has its hand detector up and is still running.
  bool is_ready();

  std::int64_t cart_mode() const { return shared->cart_mode.load(); }
  std::string pause_status() const { return std::string(1, shared->pause_status.load()); }
  std::array<std::int32_t, 4> person_box() const;

  const ModeCallback callback;
  const json kwargs;
  platform::ipc::SharedPage<FingerShared> shared;
  std::optional<platform::ipc::FrameBlock> shm;
  cv::Mat shm_framebuffer;

 protected:
  void prepare_launch(platform::ipc::Launch& launch) override;
  void reader_turn() override;
  double reader_pause_seconds() override;
  void release_resources() override;

 private:
  double finger_seconds(const char* key) const;
  mutable std::mutex dict_mutex_;
  std::map<std::string, Entry> dict_;
  bool started_ = false;
};

// The worker: one pass per turn (input item, frame copy, gesture stages, time-out test).
class FingerProcess : public WorkerProcess {
 public:
  explicit FingerProcess(platform::ipc::Boot& boot);
  // Clears the ready flag however the loop ends.
  void run() override;

  platform::ipc::SharedPage<FingerShared> shared;
  std::shared_ptr<handDetector> detector;
  std::unique_ptr<GestureLoop> loop;

 protected:
  Tuning tuning() override;
  void setup() override;
  void turn() override;
  double pause_seconds() override;

 private:
  json finger(const char* key) const;
  cv::Mat copy_frame();
  std::optional<platform::ipc::FrameBlock> shm_;
  cv::Mat shm_framebuffer_;
};

}  // namespace vision
