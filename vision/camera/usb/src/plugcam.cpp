/*
 * Runs a camera from opening to release. Construction reads the configuration and opens the
 * capture, and start launches a detached thread that reads, converts and publishes until the stop
 * flag is set. Published values pass to readers under one mutex, so a reader gets the four values
 * of a single turn. Errors within a turn withdraw the frames and the loop goes on; leaving the
 * loop releases the camera first and then clears the frames.
 */
#include "vision/plugcam.hpp"

#include <opencv2/imgproc.hpp>

#include <thread>
#include <unistd.h>

namespace vision {

namespace {

// Expects a value that passed valid_delay: below 1e6 seconds the count stays under 1e15
// nanoseconds, which fits the integer type. For example, 0.01 becomes 10,000,000 ns.
std::chrono::nanoseconds seconds_of(const json& v) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(v.get<double>()));
}

// The type test comes first because get would throw on a string or null. NaN fails the
// comparisons, and infinity fails the upper bound.
bool valid_delay(const json& v) { return v.is_number() && v.get<double>() >= 0 && v.get<double>() < 1e6; }

}  // namespace

// Opening happens in the body because it needs opener_ and clock_ already set. A clock passed in
// is kept by reference, so it must outlive the stream and its detached thread.
PlugCam::PlugCam(json self_conf_, std::shared_ptr<spdlog::logger> logger_, CaptureOpener opener,
                 platform::Clock* clock)
    : self_conf(std::move(self_conf_)),
      logger(std::move(logger_)),
      opener_(opener ? std::move(opener) : CaptureOpener(&PlugCam::open_v4l2)),
      clock_(clock ? *clock : platform::SystemClock::instance()) {
  _init_camera();
  logger->info("[INFO] pid: {}", ::getpid());
}

std::shared_ptr<cv::VideoCapture> PlugCam::open_v4l2(const json& device) {
  auto cap = std::make_shared<cv::VideoCapture>();
  // The integer test makes 1.5 an error instead of cutting it to device 1. The exception ends up
  // in the log of _init_camera, not with the constructor's caller.
  if (device.is_number_integer())
    cap->open(device.get<int>(), cv::CAP_V4L2);
  else if (device.is_string())
    cap->open(device.get<std::string>(), cv::CAP_V4L2);
  else
    throw std::invalid_argument("VideoCapture: camera id must be a device index or a device path, not " + repr(device));
  return cap;
}

void PlugCam::_init_camera() {
  logger->info("{} _init_camera", "PlugCam");
  logger->info("{}", repr(self_conf));
  // These lookups stand outside the try block, so a missing key fails construction before any
  // device is touched.
  sensor_id = self_conf.at("id");
  resolution = self_conf.at("resolution");
  resize_resolution = self_conf.at("resize_resolution");
  framerate = self_conf.at("framerate");
  flip_method = self_conf.at("flip_method");
  driver = self_conf.at("driver");
  // The capture thread sleeps this long after every turn, outside its error handling.
  if (!valid_delay(self_conf.at("loop_delay_seconds")))
    throw std::invalid_argument("loop_delay_seconds must be a number of seconds, not " +
                                repr(self_conf.at("loop_delay_seconds")));
  {
    std::lock_guard lock(frames_mutex_);
    frame_.reset();
    resized_frame_.reset();
    frame_original_distort_.reset();
    // Until the first frame is published, read can return a time with no frame beside it.
    capture_timestamp_ = clock_.wall_now();
  }
  try {
    _close_camera();
    // The member is assigned before the settings are applied, so a setting that throws leaves
    // camera non-null and the capture thread can still use it.
    camera = opener_(sensor_id);
    logger->info("camera.isOpened: {}", bool_text(camera->isOpened()));
    const int fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    camera->set(cv::CAP_PROP_FOURCC, fourcc);
    camera->set(cv::CAP_PROP_FPS, framerate.get<double>());
    camera->set(cv::CAP_PROP_FRAME_WIDTH, resolution.at(0).get<double>());
    camera->set(cv::CAP_PROP_FRAME_HEIGHT, resolution.at(1).get<double>());
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
    return;
  }
  // Reached when nothing threw, even if the device did not open; construction then blocks for two
  // seconds.
  clock_.sleep_for(std::chrono::seconds(2));
}

std::shared_ptr<PlugCam> PlugCam::start() {
  logger->info("{} start", "PlugCam");
  // Throws when no shared_ptr owns the stream. The copy captured by the thread is what keeps the
  // object alive after callers let go.
  auto self = shared_from_this();
  std::thread([self] { self->update(); }).detach();
  return self;
}

// Waits a fixed time and does not join. The loop looks at the flag between turns, so a read or
// delay in progress finishes first. The flag is not reset, so a later start goes straight to the
// closing steps.
void PlugCam::stop() {
  logger->info("{} stop", "PlugCam");
  stopped = true;
  clock_.sleep_for(std::chrono::seconds(3));
}

PlugCam::ReadResult PlugCam::read() const {
  std::lock_guard lock(frames_mutex_);
  // Copying a cv::Mat shares its pixels, which keeps the lock short. Callers should therefore
  // treat the images as read-only; a later frame replaces the Mats and leaves these pixels alone.
  return {frame_, resized_frame_, frame_original_distort_, capture_timestamp_};
}

void PlugCam::clear_frames() {
  std::lock_guard lock(frames_mutex_);
  frame_.reset();
  resized_frame_.reset();
  frame_original_distort_.reset();
  capture_timestamp_.reset();
}

void PlugCam::update() {
  try {
    logger->info("[INFO] pid: {}", ::getpid());
    clock_.sleep_for(std::chrono::milliseconds(100));
    logger->info("{} update - beginning", "PlugCam");
    // The first rate is measured from here, not from an earlier frame.
    auto t0 = clock_.now();
    while (!stopped) {
      try {
        if (camera && camera->isOpened()) {
          cv::Mat image0;
          const bool ret = camera->read(image0);
          if (ret) {
            // A private three-channel copy (a fourth channel is dropped); the published
            // images are separate from each other and never written after publication.
            cv::Mat image;
            if (image0.channels() > 3) {
              std::vector<cv::Mat> planes;
              cv::split(image0, planes);
              planes.resize(3);
              cv::merge(planes, image);
            } else {
              image = image0.clone();
            }
            const cv::Mat original = image;
            const cv::Mat copy = image.clone();
            cv::Mat resized;
            // The configured order is width, then height. A 160x120 frame with [80, 60] is
            // resized, while [160, 120] or null takes the plain copy.
            const bool resize_due = !resize_resolution.is_null() &&
                                    (copy.cols != resize_resolution.at(0).get<int>() ||
                                     copy.rows != resize_resolution.at(1).get<int>());
            if (resize_due)
              cv::resize(copy, resized,
                         cv::Size(resize_resolution.at(0).get<int>(), resize_resolution.at(1).get<int>()), 0, 0,
                         cv::INTER_AREA);
            else
              resized = copy.clone();
            {
              // Cloning and resizing are done before the lock is taken, so readers wait for four
              // assignments at most. The time stored is that of publication.
              std::lock_guard lock(frames_mutex_);
              frame_original_distort_ = original;
              frame_ = copy;
              resized_frame_ = resized;
              capture_timestamp_ = clock_.wall_now();
            }
            const auto now = clock_.now();
            // The interval spans the whole turn, loop delay included: 0.04 s gives 25. Failed
            // turns do not move t0, so the first frame after a 2 s outage gives about 0.5.
            const double interval = std::chrono::duration<double>(now - t0).count();
            // A zero interval gives no rate; the last one stands.
            if (interval > 0) fps = 1.0 / interval;
            t0 = clock_.now();
          } else {
            // Readers see no frame rather than an old one; fps keeps its last value.
            clear_frames();
            logger->error("camera read failed");
          }
        } else {
          // The capture is not reopened here; the loop logs this each turn until stopped.
          logger->error("camera opened failed");
        }
      } catch (const std::exception& e) {
        clear_frames();
        logger->error("{}", e.what());
      }
      json delay;
      try {
        // A missing entry leaves delay null, which valid_delay rejects.
        delay = self_conf.at("loop_delay_seconds");
      } catch (const std::exception&) {
      }
      if (!valid_delay(delay)) {
        // Checked at construction; should the entry have been changed since, leave through
        // the closing steps rather than end the thread with the camera held.
        logger->error("loop_delay_seconds must be a number of seconds, not {}", repr(delay));
        break;
      }
      clock_.sleep_for(seconds_of(delay));
    }
    logger->info("{} update - while - finished", "PlugCam");
    _close_camera();
    clear_frames();
  } catch (const std::exception& e) {
    // Nothing above should throw out of the loop; never let a capture thread take the
    // process down.
    logger->error("{}", e.what());
  }
}

// Exceptions are logged and kept here so that the steps after it still run. The pointer is kept,
// so a repeated call is harmless and reports the camera as closed both times.
void PlugCam::_close_camera() {
  logger->info("{} _close_camera", "PlugCam");
  if (!camera) return;
  try {
    logger->info("camera.closed: {}", bool_text(!camera->isOpened()));
    camera->release();
    logger->info("camera.closed: {}", bool_text(!camera->isOpened()));
  } catch (const std::exception& e) {
    logger->error("{}", e.what());
  }
}

}  // namespace vision
