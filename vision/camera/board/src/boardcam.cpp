#include "vision/boardcam.hpp"

#include "platform/ipc/launch.hpp"
#include "vision/boardcam_frames.hpp"
#include "vision/boardcam_worker.hpp"
#include "vision/enums.hpp"
#include "vision/repeats.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <thread>
#include <unistd.h>

namespace vision {

namespace {

constexpr const char* kName = "BoardCam";
using steady = std::chrono::steady_clock;
namespace ipc = platform::ipc;

bool valid_delay(const json& v) { return v.is_number() && v.get<double>() >= 0 && v.get<double>() < 1e6; }

double delay_of(const json& self_conf, const char* key) {
  const json& v = self_conf.at(key);
  if (!valid_delay(v)) throw ValueError(std::string(key) + " must be a number of seconds, not " + repr(v));
  return v.get<double>();
}

}  // namespace

BoardCam::BoardCam(std::shared_ptr<Conf> conf_, json self_conf_, std::shared_ptr<spdlog::logger> logger_)
    : WorkerFrontEnd(kName, "BoardCamProcess", std::move(logger_), std::move(conf_), Form{}),
      id(++count),
      self_conf(std::move(self_conf_)),
      shared(ipc::SharedPage<BoardCamShared>::create()) {
  const std::string now = boardcam::capture_text(std::chrono::system_clock::now());
  for (std::size_t i = 0; i < boardcam::kCaptureTextLength; ++i) shared->datetimeCameraImageCaptured[i] = now[i];
  _init_camera();
  logger->info("[INFO] pid: {}", ::getpid());
}

BoardCam::~BoardCam() {
  stop_reader();
  // Normally the stop sequence has ended the worker and the worker removed its block;
  // this covers a stream that was dropped without a stop.
  _proc.reset();
  if (!block_name_.empty()) ipc::FrameBlock::unlink_name(block_name_);
}

void BoardCam::_init_camera() {
  logger->info("{} _init_camera CAMID: {}", kName, id);
  logger->info("{}", repr(self_conf));
  resize_resolution = self_conf.at("resize_resolution");
  window_resolution = self_conf.at("window_resolution");
  const auto corner = boardcam::initial_lefttop(self_conf, resize_resolution, window_resolution);
  delay_of(self_conf, "loop_delay_seconds_1");
  std::lock_guard lock(attrs_mutex_);
  lefttop_ = corner;
  published_ = Published{};
}

boardcam::LeftTop BoardCam::lefttop() const {
  std::lock_guard lock(attrs_mutex_);
  return lefttop_;
}

BoardCam::ReadResult BoardCam::read() const {
  std::lock_guard lock(attrs_mutex_);
  const Published& p = published_;
  return {p.resized_frame,     p.window_frame, resize_resolution, p.window_frame ? p.window_lefttop : lefttop_,
          p.capture_timestamp, p.frames_difference_measure_ratio};
}

float BoardCam::get_camera_fps() const {
  std::lock_guard lock(attrs_mutex_);
  return static_cast<float>(arrivals_.at(steady::now()));
}

bool BoardCam::wait_for_frame(const std::optional<time_point>& seen, std::chrono::duration<double> limit) const {
  // Bounded, so a setting of absurd length cannot overflow the clock.
  const auto bounded = std::chrono::duration<double>(std::clamp(limit.count(), 0.0, 86400.0));
  std::unique_lock lock(attrs_mutex_);
  return frame_cv_.wait_for(lock, bounded, [&] { return published_.capture_timestamp != seen; });
}

void BoardCam::publish(Published next) {
  const auto now = steady::now();
  bool new_frame = false;
  {
    std::lock_guard lock(attrs_mutex_);
    new_frame = next.capture_timestamp && next.capture_timestamp != published_.capture_timestamp;
    published_ = std::move(next);
    if (new_frame) arrivals_.arrive(now);
  }
  if (new_frame) frame_cv_.notify_all();
}

void BoardCam::move_sliding_window(const json& x_delta, int y_delta) {
  const auto next =
      boardcam::slide(lefttop(), x_delta, y_delta, self_conf, resize_resolution, window_resolution, *logger);
  std::lock_guard lock(attrs_mutex_);
  lefttop_ = next;
}

std::shared_ptr<BoardCam> BoardCam::start() {
  logger->info("{} start", kName);
  auto self = shared_from_this();
  // The front end names the block, so it can remove it whatever way the worker ends.
  block_name_ = ipc::FrameBlock::unique_name("boardcam");
  ipc::Launch launch(worker_kind());
  launch.conf() = conf ? conf->copy() : json::object();
  launch.args() = {{"camera_conf", self_conf}, {"count", count.load()}, {"block_name", block_name_}};
  launch.pass_queue("queueIn", *qIn);
  launch.pass_queue("queueOut", *qOut);
  launch.pass_fd("shared", shared.fd());
  launch_worker(launch);
  std::thread([self] { self->update(); }).detach();
  return self;
}

void BoardCam::stop() {
  logger->info("{} stop", kName);
  // Before the flag: the copy thread drops the handle only after it has seen the flag.
  if (_proc) _proc->expect_end();  // an end from here on is this stop's, not a death
  stopped = true;
  pause(3);
}

void BoardCam::stop_after_worker_end() {
  logger->info("{} stop", kName);
  if (_proc) _proc->expect_end();
  stopped = true;
}

void BoardCam::clear_frames() {
  {
    std::lock_guard lock(attrs_mutex_);
    published_ = Published{};
  }
  frame_cv_.notify_all();
}

std::optional<BoardCam::Announcement> BoardCam::take_announcement() {
  // The three items come in order; every wait gives way to a stop.
  json items[3];
  for (auto& item : items) {
    for (;;) {
      if (stopped) return std::nullopt;
      try {
        item = qOut->take(std::chrono::milliseconds(100));
        break;
      } catch (const ipc::Empty&) {
      }
    }
  }
  Announcement a;
  a.block = items[0].get<std::string>();
  const json& shape = items[1];
  if (!shape.is_array() || shape.size() != 3) throw ValueError("frame shape must be (rows, columns, channels), not " + repr(shape));
  a.rows = shape.at(0).get<int>();
  a.cols = shape.at(1).get<int>();
  a.channels = shape.at(2).get<int>();
  if (items[2] != "uint8" || a.channels != 3 || a.rows <= 0 || a.cols <= 0)
    throw ValueError("unsupported frame: " + repr(shape) + " of " + repr(items[2]));
  return a;
}

void BoardCam::update() {
  bool sequence_begun = false;
  try {
    logger->info("[INFO] pid: {}", ::getpid());
    logger->info("{} update - beginning", kName);
    pause(0.1);
    auto t0 = steady::now();
    std::optional<Announcement> announced;
    Repeats not_open;  // the worker takes a moment to open the camera at every start
    while (!stopped) {
      try {
        if (shared->isCameraOpened.load()) {
          not_open.clear();
          faulter.update_error_code(ERROR_BITPOS::CAMERA, false);
          // The worker announces its block once per run; after a frame loop that ended on
          // an error the same block is attached again instead of waiting for a second one.
          if (!announced) announced = take_announcement();
          if (announced) {
            auto block = ipc::FrameBlock::attach(announced->block, static_cast<std::size_t>(announced->rows) *
                                                                       announced->cols * announced->channels);
            const cv::Mat framebuffer = block.view(announced->rows, announced->cols, CV_8UC3);
            try {
              faulter.update_error_code(ERROR_BITPOS::CAMERASTREAM, false);
              // The worker writes a frame and its capture time in one locked step, so an
              // unchanged capture time means an unchanged frame: such a pass copies nothing.
              // Empty until a copy step of this attachment has succeeded.
              std::u32string copied_text;
              std::optional<std::pair<boardcam::LeftTop, bool>> cut;  // what the window was cut with
              while (!stopped) {
                // Acquire, giving way to a stop while the worker holds the lock.
                bool locked = false;
                while (!(locked = shared->lock.try_lock()) && !stopped)
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                if (!locked) break;
                // A new frame is taken out whole under the lock; it is published only
                // together with its window, so a reader never sees parts of two frames.
                std::optional<Published> fresh;
                {
                  std::unique_lock frame_lock(shared->lock, std::adopt_lock);
                  const std::u32string text(shared->datetimeCameraImageCaptured, boardcam::kCaptureTextLength);
                  if (copied_text.empty() || text != copied_text) {
                    copied_text.clear();
                    try {
                      Published p;
                      p.resized_frame = framebuffer.clone();
                      p.capture_timestamp = boardcam::parse_capture_text(text);
                      p.frames_difference_measure_ratio = shared->camera_images_difference.load();
                      fresh = std::move(p);
                      copied_text = text;
                      faulter.update_error_code(ERROR_BITPOS::IMAGE, false);
                    } catch (const std::exception& e) {
                      // Nothing of this frame is published: a frame without its own
                      // capture time would pass for another one.
                      logger->error("{}", e.what());
                      faulter.update_error_code(ERROR_BITPOS::IMAGE, true);
                    }
                  } else {
                    faulter.update_error_code(ERROR_BITPOS::IMAGE, false);
                  }
                }
                // Window view, cut at one corner for the whole pass; cut again only for a new
                // frame or, with the sliding window on, a moved corner.
                const auto corner = lefttop();
                const bool sliding = boardcam::sliding_window_enabled(self_conf);
                const auto cut_with = std::make_pair(sliding ? corner : boardcam::LeftTop{0, 0}, sliding);
                if (fresh || cut != cut_with) {
                  Published next;
                  if (fresh) {
                    next = std::move(*fresh);
                  } else {
                    std::lock_guard lock(attrs_mutex_);
                    next = published_;
                  }
                  if (next.resized_frame) {
                    const int w = window_resolution.at(0).get<int>();
                    const int h = window_resolution.at(1).get<int>();
                    const cv::Mat& frame = *next.resized_frame;
                    cv::Mat window;
                    if (sliding) {
                      const cv::Rect area =
                          cv::Rect(corner.first, corner.second, w, h) & cv::Rect(0, 0, frame.cols, frame.rows);
                      window = frame(area);
                    } else {
                      cv::resize(frame, window, cv::Size(w, h), 0, 0, cv::INTER_LINEAR);
                    }
                    next.window_frame = window;
                    next.window_lefttop = corner;
                    publish(std::move(next));
                    cut = cut_with;
                  }
                }
                // Rate of the copy passes on the steady clock; a zero interval gives none.
                const auto now = steady::now();
                const double interval = std::chrono::duration<double>(now - t0).count();
                if (interval > 0) fps = 1.0 / interval;
                t0 = steady::now();
                pause(delay_of(self_conf, "loop_delay_seconds_1"));
              }
            } catch (const std::exception& e) {
              logger->error("{}", e.what());
              faulter.update_error_code(ERROR_BITPOS::CAMERASTREAM, true);
            }
            block.close();
          }
        } else {
          faulter.update_error_code(ERROR_BITPOS::CAMERA, true);
          if (const auto line = not_open.hit("camera opened failed"); !line.empty()) logger->error("{}", line);
        }
      } catch (const std::exception& e) {
        clear_frames();
        logger->error("{}", e.what());
      }
      // Checked at construction and never changed, so this pause cannot fail.
      pause(delay_of(self_conf, "loop_delay_seconds_1"));
    }
    logger->info("{} update - while - finished", kName);
    sequence_begun = true;
    _close_camera();
    clear_frames();
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
    // Whatever ended the loop, the worker is still told to end and its block removed; an
    // error inside the sequence itself ends it there.
    if (!sequence_begun) {
      try {
        _close_camera();
      } catch (const std::exception& e2) {
        logger->error("{}", e2.what());
      }
    }
  }
  finished_ = true;
}

void BoardCam::_close_camera() {
  logger->info("{} _close_camera", kName);
  StopSteps steps;
  steps.before_exit = [this] {
    if (_proc) _proc->join(std::chrono::seconds(2));
  };
  steps.exit_pause = 0.5;
  steps.exit_pause_until_end = false;
  run_stop(steps);
}

void BoardCam::release_resources() {
  // A worker ended by force could not remove its frame block; its name is ours to remove.
  if (!block_name_.empty()) ipc::FrameBlock::unlink_name(block_name_);
}

namespace {

std::shared_ptr<const json> entry_in(const Conf& conf, const json& given) {
  if (const auto camera = conf.get("camera"); camera && camera->is_object()) {
    const auto index = camera->find("index");
    if (index != camera->end() && index->is_string()) {
      const auto entry = camera->find(index->get<std::string>());
      if (entry != camera->end() && *entry == given) return std::shared_ptr<const json>(camera, &*entry);
    }
  }
  return std::make_shared<const json>(given);
}

}  // namespace

BoardCamProcess::BoardCamProcess(ipc::Boot& boot)
    : WorkerProcess("produce_frames", boot),
      camera_conf_(entry_in(*conf, boot.args().at("camera_conf"))),
      shared_(ipc::SharedPage<BoardCamShared>::attach(boot.fd("shared"))),
      count_(boot.args().at("count").get<int>()),
      block_name_(boot.args().at("block_name").get<std::string>()) {}

void BoardCamProcess::run() {
  produce_frames(*queueIn, *queueOut, *conf, *camera_conf_, *shared_, {count_, block_name_});
  // What the worker put must reach the front end before the process ends.
  queueOut->close();
}

}  // namespace vision
