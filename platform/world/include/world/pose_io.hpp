#pragma once
// Writing and reading the cart's pose record (pose_record.hpp).
//
// One writer (the simulated motor box) and any number of readers (the world's camera, the
// metrics). A reader may start before the writer: it finds no sample until the file exists
// and holds one, and it follows the writer when the writer starts again.

#include <cstdint>
#include <optional>
#include <string>

#include "world/pose_record.hpp"
#include "world/shared_file.hpp"

namespace world {

class PoseWriter {
 public:
  // Creates the file (or takes over an existing one, which it resets to "no sample yet").
  // Throws std::system_error when the file cannot be created or mapped.
  explicit PoseWriter(const std::string& path);
  ~PoseWriter();
  PoseWriter(const PoseWriter&) = delete;
  PoseWriter& operator=(const PoseWriter&) = delete;

  void write(const PoseSample& s);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  PoseRecord* rec_ = nullptr;
};

class PoseReader {
 public:
  explicit PoseReader(std::string path);
  PoseReader(const PoseReader&) = delete;
  PoseReader& operator=(const PoseReader&) = delete;

  // The newest whole sample; nullopt while there is no file, no valid record or no sample
  // written yet, or when the writer stays inside one update (it died there).
  std::optional<PoseSample> read();

 private:
  detail::FollowedMapping file_;
};

// The cart's turn rate as a gyroscope on the cart reads it, for the simulated inertial
// sensors: the heading change from the sample seen before to the newest one, over their
// times, in radians per second counter-clockwise seen from above (as the heading). The
// newest sample again keeps the rate; no sample, the first one, or a writer started anew
// (an earlier time) gives 0.
class TurnRateReader {
 public:
  explicit TurnRateReader(std::string path) : reader_(std::move(path)) {}
  double radians_per_second();

 private:
  PoseReader reader_;
  std::optional<PoseSample> last_;
  double rate_ = 0;
};

}  // namespace world
