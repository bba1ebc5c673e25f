#pragma once
// A camera that follows a script, for tests: its open result, the outcome of every get_img
// in turn (an image, nothing, an error, or a call that blocks), whether close fails, and a
// record of every call (in memory and, when a path is given, appended line by line to a
// file so a test can read the calls a worker process made).

#include "platform/camera/camera.hpp"

#include <mutex>

namespace platform::camera {

class ScriptedCamera final : public Camera {
 public:
  enum class Outcome { image, none, error, block, wait };

  // Keys of the description: "open_result" (int, default 0), "frames" (list of "image",
  // "none", "error", "block"), "then" (outcome once the list is used up, default "image"),
  // "close" ("ok" or "error"), "still" (bool: the same picture every time), "block_seconds"
  // (how long "block" waits; default for ever), "record" (path of the call log).
  explicit ScriptedCamera(const nlohmann::ordered_json& script);

  int open_cam(int pipe_id, int video_index, int fps, int width, int height, int raw_height,
               int raw_width) override;
  int open_cam(int pipe_id, int video_index, int fps, const std::vector<int>& width,
               const std::vector<int>& height) override;
  std::optional<Bytes> get_img(int module, int width, int height) override;
  int close_cam() override;

  std::vector<std::string> calls() const;

 private:
  void record(const std::string& line);

  int open_result_ = 0;
  std::vector<Outcome> frames_;
  Outcome then_ = Outcome::image;
  bool close_fails_ = false;
  bool still_ = false;
  double block_seconds_ = -1;
  std::string record_path_;
  std::string release_path_;
  std::size_t next_ = 0;
  std::int64_t images_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace platform::camera
