/*
 * Turns a JSON description into a camera and draws and converts the pictures it serves.
 * make_camera picks the backend by "type"; the constructors here read settings, while files and
 * devices are opened later, in open_device. The classes built on SourceCamera hand over BGR
 * pictures through next_picture, with an empty cv::Mat standing for "no picture". ScriptedCamera
 * implements the Camera calls itself: it logs a call, then acts out the scripted outcome, and its
 * images go from synthetic_frame through bgr_to_nv12 to the caller.
 */
#include <unistd.h>
#include "platform/camera/camera.hpp"
#include "platform/camera/hand_scene.hpp"

#include "platform/camera/road_scene.hpp"
#include "platform/camera/scripted_camera.hpp"
#include "platform/camera/tape_scene.hpp"
#include "platform/camera/world_camera.hpp"
#include "source_camera.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace platform::camera {

namespace {

using json = nlohmann::ordered_json;
using steady = std::chrono::steady_clock;

using detail::SourceCamera;
using detail::value_or;

class VideoFileCamera final : public SourceCamera {
 public:
  explicit VideoFileCamera(const json& desc)
      : SourceCamera(desc), path_(desc.at("path").get<std::string>()), loop_(value_or<bool>(desc, "loop", true)) {}

 protected:
  // FFmpeg by name: letting OpenCV try every backend on a bad path probes USB cameras
  // through libgphoto2, which is slow and leaks.
  bool open_device(int) override { return capture_.open(path_, cv::CAP_FFMPEG) && capture_.isOpened(); }
  // The requested size is ignored: frames come back in the file's own size. With looping off, the
  // end of the file and a failed read look the same, an empty picture.
  cv::Mat next_picture(int, int) override {
    cv::Mat frame;
    if (capture_.read(frame)) return frame;
    if (!loop_) return {};
    // End of the file: start it again from the top (reopening works for every container).
    capture_.release();
    // One reopen and one read per call: a file that yields no frame even from the top gives an
    // empty picture instead of looping here for ever.
    if (!capture_.open(path_, cv::CAP_FFMPEG) || !capture_.read(frame)) return {};
    return frame;
  }
  void release() override { capture_.release(); }

 private:
  std::string path_;
  bool loop_;
  cv::VideoCapture capture_;
};

class V4l2Camera final : public SourceCamera {
 public:
  // device_ stays JSON because it may hold an index or a path; a missing key means index 0, but an
  // explicit null is neither and is rejected below.
  explicit V4l2Camera(const json& desc) : SourceCamera(desc, false), device_(desc.contains("device") ? desc.at("device") : json(0)) {
    if (!device_.is_number_integer() && !device_.is_string())
      throw std::invalid_argument("v4l2 camera: \"device\" must be an index or a path");
    // The device delivers at its own pace; waiting here too would halve the rate.
  }

 protected:
  bool open_device(int fps) override {
    const bool ok = device_.is_string() ? capture_.open(device_.get<std::string>(), cv::CAP_V4L2)
                                        : capture_.open(device_.get<int>(), cv::CAP_V4L2);
    if (!ok || !capture_.isOpened()) return false;
    // Set after opening, since the property belongs to the open device. The result is not checked:
    // a driver that keeps another rate still counts as opened. Zero or a negative fps leaves the
    // rate alone.
    if (fps > 0) capture_.set(cv::CAP_PROP_FPS, fps);
    return true;
  }
  cv::Mat next_picture(int, int) override {
    cv::Mat frame;
    if (!capture_.read(frame)) return {};
    return frame;
  }
  void release() override { capture_.release(); }

 private:
  json device_;
  cv::VideoCapture capture_;
};

class FolderCamera final : public SourceCamera {
 public:
  explicit FolderCamera(const json& desc)
      : SourceCamera(desc), path_(desc.at("path").get<std::string>()), loop_(value_or<bool>(desc, "loop", true)) {}

 protected:
  // Lists the folder afresh on every open and rewinds, so files added since the last open are
  // picked up. A folder that is missing or holds no matching picture fails the open.
  bool open_device(int) override {
    files_.clear();
    // With an error code, a folder that cannot be opened gives an empty listing instead of an
    // exception, and the open then returns false.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ec)) {
      if (!entry.is_regular_file()) continue;
      std::string ext = entry.path().extension().string();
      // Lower-casing lets "A.JPG" match; the unsigned char parameter matters because std::tolower
      // is undefined for negative char values.
      std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
      if (ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".bmp") files_.push_back(entry.path());
    }
    // Directory order is unspecified, so sorting makes the sequence repeatable. It compares text,
    // not numbers: img10.png comes before img2.png.
    std::sort(files_.begin(), files_.end());
    next_ = 0;
    return !files_.empty();
  }
  cv::Mat next_picture(int, int) override {
    if (next_ >= files_.size()) {
      if (!loop_) return {};
      next_ = 0;
    }
    // next_ moves on even when the file cannot be decoded: this call then returns an empty picture
    // and the following one tries the next file. IMREAD_COLOR gives the 8-bit BGR that bgr_to_nv12
    // needs, also for grey files.
    return cv::imread(files_[next_++].string(), cv::IMREAD_COLOR);
  }

 private:
  std::string path_;
  bool loop_;
  std::vector<std::filesystem::path> files_;
  std::size_t next_ = 0;
};

// Serves any scene that is a pure function of frame number and size. index_ is not reset by
// open_device, so a reopened camera carries on with the next frame number.
class SyntheticCamera final : public SourceCamera {
 public:
  using Scene = cv::Mat (*)(std::int64_t index, int width, int height);
  explicit SyntheticCamera(const json& desc, Scene scene = synthetic_frame) : SourceCamera(desc), scene_(scene) {}

 protected:
  bool open_device(int) override { return true; }
  cv::Mat next_picture(int width, int height) override { return scene_(index_++, width, height); }

 private:
  Scene scene_;
  std::int64_t index_ = 0;
};

// Runs while the script is being read, so a misspelt outcome fails at construction and not in the
// middle of a test.
ScriptedCamera::Outcome outcome_of(const json& j) {
  const auto s = j.get<std::string>();
  if (s == "image") return ScriptedCamera::Outcome::image;
  if (s == "none") return ScriptedCamera::Outcome::none;
  if (s == "error") return ScriptedCamera::Outcome::error;
  if (s == "block") return ScriptedCamera::Outcome::block;
  if (s == "wait") return ScriptedCamera::Outcome::wait;
  throw std::invalid_argument("scripted camera: unknown outcome '" + s + "'");
}

}  // namespace

std::size_t nv12_size(int width, int height) {
  if (width <= 0 || height <= 0 || width % 2 || height % 2)
    throw std::invalid_argument(fmt::format("no NV12 image of {}x{}: sizes must be even and positive", width, height));
  // Widened before multiplying so large sizes do not overflow int. Both sides are even, so the
  // division is exact: 640x480 gives 307200 * 3 / 2 = 460800 bytes.
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2;
}

void bgr_to_nv12(const cv::Mat& bgr, Bytes& out) {
  // OpenCV writes planar I420 (Y, then all U, then all V); NV12 interleaves U and V. OpenCV
  // itself refuses an image that is not 8-bit BGR or has an odd size (cv::Exception).
  cv::Mat i420;
  cv::cvtColor(bgr, i420, cv::COLOR_BGR2YUV_I420);
  // The plane pointers below assume that Y, U and V follow each other without row padding; a clone
  // is always continuous.
  if (!i420.isContinuous()) i420 = i420.clone();
  const std::size_t y_size = static_cast<std::size_t>(bgr.cols) * static_cast<std::size_t>(bgr.rows);
  const std::size_t c_size = y_size / 4;
  // A 4x2 image has y_size 8 and c_size 2, so out holds 12 bytes: Y in 0 to 7, then U0 V0 U1 V1.
  // Earlier contents of out are overwritten.
  out.resize(y_size + 2 * c_size);
  const std::uint8_t* src = i420.ptr<std::uint8_t>();
  std::memcpy(out.data(), src, y_size);
  const std::uint8_t* u = src + y_size;
  const std::uint8_t* v = u + c_size;
  std::uint8_t* uv = out.data() + y_size;
  for (std::size_t i = 0; i < c_size; ++i) {
    uv[2 * i] = u[i];
    uv[2 * i + 1] = v[i];
  }
}

cv::Mat synthetic_frame(std::int64_t index, int width, int height) {
  cv::Mat img(height, width, CV_8UC3);
  // A floor that brightens toward the bottom, a blue-gray sky above the horizon.
  for (int y = 0; y < height; ++y) {
    // At height 480 the grey runs from 90 at row 240 to 209 at row 479; the max keeps a one-row
    // picture from dividing by zero.
    const int shade = y < height / 2 ? 150 : 90 + (y - height / 2) * 120 / std::max(1, height / 2);
    img.row(y).setTo(y < height / 2 ? cv::Scalar(200, 170, 150) : cv::Scalar(shade, shade, shade));
  }
  // A figure walking sideways and back, one pixel step per frame at 640 wide.
  const int fig_w = std::max(2, width / 10);
  const int fig_h = std::max(4, height / 2);
  const int span = std::max(1, width - fig_w);
  // A triangle wave: step runs over 0 to 2 * span - 1 and its second half is mirrored. At width
  // 640, span is 576 and index 300 gives step 600, so x = 1152 - 600 = 552, on the way back. The
  // figure thus stays inside the picture.
  const std::int64_t step = index * std::max(1, width / 320) % (2 * span);
  const int x = static_cast<int>(step < span ? step : 2 * span - step);
  const int top = height - fig_h - height / 10;
  cv::rectangle(img, cv::Rect(x, top + fig_h / 5, fig_w, fig_h - fig_h / 5), cv::Scalar(60, 40, 30), cv::FILLED);
  cv::circle(img, cv::Point(x + fig_w / 2, top + fig_h / 10), std::max(1, fig_w / 3), cv::Scalar(80, 120, 200), cv::FILLED);
  // The walk repeats, so the number is what tells apart two frames with the figure in the same
  // place.
  cv::putText(img, std::to_string(index), cv::Point(4, std::max(12, height / 16)), cv::FONT_HERSHEY_PLAIN,
              std::max(1.0, height / 240.0), cv::Scalar(0, 0, 0), 1);
  return img;
}

ScriptedCamera::ScriptedCamera(const json& script) {
  open_result_ = value_or<int>(script, "open_result", 0);
  if (script.contains("frames"))
    for (const auto& f : script.at("frames")) frames_.push_back(outcome_of(f));
  if (script.contains("then")) then_ = outcome_of(script.at("then"));
  // Just the exact text "error" makes close_cam throw; any other string counts as a normal close.
  close_fails_ = value_or<std::string>(script, "close", "ok") == "error";
  still_ = value_or<bool>(script, "still", false);
  block_seconds_ = value_or<double>(script, "block_seconds", -1.0);
  record_path_ = value_or<std::string>(script, "record", "");
  // Path of the file that ends a "wait" outcome; left empty, such a call never returns.
  release_path_ = value_or<std::string>(script, "release", "");
}

// The file is opened and closed for each line, so another process can read the entry as soon as
// this returns, even if the call being logged then blocks. The lock keeps memory and file in the
// same order.
void ScriptedCamera::record(const std::string& line) {
  std::lock_guard lock(mutex_);
  calls_.push_back(line);
  if (!record_path_.empty()) {
    std::ofstream out(record_path_, std::ios::app);
    out << line << '\n';
  }
}

std::vector<std::string> ScriptedCamera::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Logs and returns the scripted result without checking the arguments. The place in the script is
// kept, so reopening does not replay "frames".
int ScriptedCamera::open_cam(int pipe_id, int video_index, int fps, int width, int height, int raw_height,
                             int raw_width) {
  record(fmt::format("open_cam({}, {}, {}, {}, {}, {}, {}) -> {}", pipe_id, video_index, fps, width, height,
                     raw_height, raw_width, open_result_));
  return open_result_;
}

int ScriptedCamera::open_cam(int pipe_id, int video_index, int fps, const std::vector<int>& width,
                             const std::vector<int>& height) {
  record(fmt::format("open_cam({}, {}, {}, [{}], [{}]) -> {}", pipe_id, video_index, fps, fmt::join(width, ", "),
                     fmt::join(height, ", "), open_result_));
  return open_result_;
}

std::optional<Bytes> ScriptedCamera::get_img(int module, int width, int height) {
  // Past the end of the list then_ applies for good: with "frames" of none, error and no "then",
  // the third and later calls give images.
  const Outcome outcome = next_ < frames_.size() ? frames_[next_] : then_;
  ++next_;
  // Indexed by the enum's value, so the order must match ScriptedCamera::Outcome.
  static constexpr const char* names[] = {"image", "none", "error", "block", "wait"};
  // Logged before acting, so calls that throw or never return still appear in the record.
  record(fmt::format("get_img({}, {}, {}) -> {}", module, width, height, names[static_cast<int>(outcome)]));
  switch (outcome) {
    case Outcome::none:
      return std::nullopt;
    case Outcome::error:
      throw std::runtime_error("scripted camera: get_img failed");
    case Outcome::block: {
      // A negative block_seconds_ puts the deadline at the end of the clock's range, which means
      // for ever. The loop polls, so a finite wait can overrun by about 50 ms.
      const auto until = block_seconds_ < 0 ? steady::time_point::max()
                                            : steady::now() + std::chrono::duration_cast<steady::duration>(
                                                                  std::chrono::duration<double>(block_seconds_));
      while (steady::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return std::nullopt;
    }
    // There is no time limit, and the release file is not removed here, so while it exists later
    // "wait" outcomes return at once.
    case Outcome::wait: {
      // Holds the worker until the test says so (the release file appears), so a test can
      // let an event happen first instead of racing the worker.
      while (release_path_.empty() || ::access(release_path_.c_str(), F_OK) != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return std::nullopt;
    }
    case Outcome::image:
      break;
  }
  Bytes out;
  // images_ counts delivered pictures, not calls, so none or error outcomes leave no gap in the
  // frame numbers. "still" repeats frame 0.
  bgr_to_nv12(synthetic_frame(still_ ? 0 : images_++, width, height), out);
  return out;
}

// The log entry comes before the throw, so a failing close is recorded too.
int ScriptedCamera::close_cam() {
  record(std::string("close_cam() -> ") + (close_fails_ ? "error" : "0"));
  if (close_fails_) throw std::runtime_error("scripted camera: close_cam failed");
  return 0;
}

std::unique_ptr<Camera> make_camera(const json& backend) {
  // The empty object lets every setting take its default; an object that lacks "type" is an error
  // instead.
  if (backend.is_null()) return std::make_unique<SyntheticCamera>(json::object());
  if (!backend.is_object() || !backend.contains("type") || !backend.at("type").is_string())
    throw std::invalid_argument("camera backend needs a \"type\"");
  const auto type = backend.at("type").get<std::string>();
  if (type == "video") return std::make_unique<VideoFileCamera>(backend);
  if (type == "v4l2") return std::make_unique<V4l2Camera>(backend);
  if (type == "folder") return std::make_unique<FolderCamera>(backend);
  if (type == "synthetic") return std::make_unique<SyntheticCamera>(backend);
  // The same class as "synthetic", with road_frame as its scene function.
  if (type == "road") return std::make_unique<SyntheticCamera>(backend, road_frame);
  if (type == "fake") return std::make_unique<ScriptedCamera>(backend);
  if (type == "hand") return make_hand_scene_camera(backend);
  if (type == "lens_covered") return make_lens_covered_camera(backend);
  if (type == "tape_scene") return make_tape_scene_camera(backend);
  if (type == "world") return make_world_camera(backend);
  throw std::invalid_argument("unknown camera backend '" + type + "'");
}

}  // namespace platform::camera
