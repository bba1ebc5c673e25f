#pragma once
// The cover-the-lens gesture: the front end `Dimwinker` in the host process and its worker
// `DimwinkProcess`. The front end hands every frame over through one frame block (created
// with the first frame, announced once, then overwritten in place under a shared lock); the
// worker tests a central region of each frame for dark, bright and blurry, times the
// uncovered and covered phases, counts covers and, in a cart mode whose switch is on, sends
// a mode command, which the front end's reader thread passes to the callback.

#include <opencv2/core.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/frame_block.hpp"
#include "platform/ipc/shared.hpp"
#include "vision/gesture_front_end.hpp"
#include "vision/util/image.hpp"
#include "vision/worker.hpp"

namespace vision {

// What the front end shares with its worker: the cart mode, the pause status, the ready
// flag and the lock of the frame block.
struct DimwinkShared {
  platform::ipc::Shared<std::int32_t> cart_mode{0};
  platform::ipc::Shared<char> pause_status{'0'};
  platform::ipc::Shared<bool> is_proc_ready{false};
  platform::ipc::SharedMutex shm_lock;
};

class Dimwinker : public WorkerFrontEnd, public std::enable_shared_from_this<Dimwinker> {
 public:
  // A status value and the local date-time the worker produced it.
  using Status = std::pair<json, std::string>;

  // Logs "{}[{}] __init__". Starts nothing. Cart mode and pause status follow the shared
  // values' rules (vision/gestures/front_end) and throw like them.
  Dimwinker(std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf, std::int64_t cart_mode,
            std::optional<std::string> pause_status, ModeCallback callback, json kwargs = json::object());
  ~Dimwinker() override;

  // Logs "{}[{}] start", starts the worker and the reader thread; returns the front end
  // itself (it must be owned by a shared_ptr).
  std::shared_ptr<Dimwinker> start();

  // Hands one frame to the worker: the first creates and announces the frame block, later
  // ones (of the same shape and type, else ValueError) are copied into it under the lock.
  void put_photo(const cv::Mat& photo);
  void update_cart_mode(std::int64_t cart_mode);
  void update_pause_status(const std::optional<std::string>& pause_status);
  // True when the worker has finished its set-up and both the worker and the reader thread
  // are alive: a worker that died, or a reader that ended, is not ready.
  bool is_ready();
  // The latest (value, time) of a status name, or nothing.
  std::optional<Status> operator[](const std::string& k) const;

  // The stop sequence; the drain never waits, the worker is always reaped, and the frame
  // block is released at the end (its failure logged).
  void stop() override;

  std::int64_t cart_mode() const { return page_->cart_mode.load(); }
  std::string pause_status() const { return std::string(1, page_->pause_status.load()); }
  const std::string& block_name() const { return shm.name(); }

  json kwargs;

  static constexpr const char* kClassName = "Dimwinker";
  static constexpr const char* kWorkerKind = "DimwinkProcess";

 protected:
  void prepare_launch(platform::ipc::Launch& launch) override;
  void reader_turn() override;
  double reader_pause_seconds() override;
  // Closes and removes the frame block (its failure logged).
  void release_resources() override;

 private:
  double section_seconds(const char* key) const;

  ModeCallback callback;
  platform::ipc::SharedPage<DimwinkShared> page_;
  mutable std::mutex galaxies_mutex_;
  std::vector<std::pair<std::string, Status>> galaxies;  // in first-arrival order
  platform::ipc::FrameBlock shm;
  int shm_rows_ = 0, shm_cols_ = 0, shm_type_ = -1;
};

class DimwinkProcess : public WorkerProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // The worker in its own process: queues, shared page and configuration from the launch.
  explicit DimwinkProcess(platform::ipc::Boot& boot);
  // The same from its parts, for in-process tests.
  DimwinkProcess(std::shared_ptr<platform::ipc::Queue> queueIn, std::shared_ptr<platform::ipc::Queue> queueOut,
                 platform::ipc::SharedPage<DimwinkShared> page, std::shared_ptr<Conf> conf);

  // One pass: at most one message, the frame's tests and timing, the bright time-out.
  void turn() override;
  // The frame steps: region of interest, the three tests and their triples, timing.
  void process_frame(const cv::Mat& image);
  // Timing and counting on one frame's results, then the command chain after a count.
  void timing(bool bright, bool dark, bool blurry);
  void bright_timeout();

  // Seams: where messages go (queueOut by default) and the monotonic clock.
  std::function<void(json)> emit;
  std::function<Clock::time_point()> now = Clock::now;

  std::optional<Clock::time_point> time_since_update_isbright, time_since_update_was_bright_waiting_dark,
      time_since_update_was_bright_and_dark;
  std::int64_t dark_bright_counter = 0;

 protected:
  Tuning tuning() override;
  void setup() override;
  double pause_seconds() override;

 private:
  const json& section() const;
  double seconds_since(Clock::time_point t) const;
  void put_counter();
  void command_chain();
  cv::Mat copy_frame();

  platform::ipc::SharedPage<DimwinkShared> page_;
  platform::ipc::FrameBlock shm;
  std::optional<cv::Mat> shm_framebuffer;  // the view over the block, once announced
};

}  // namespace vision
