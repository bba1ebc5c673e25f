#pragma once
// The newest frames' true boxes, handed from the world's camera to the ground-truth person
// model in another process: a small file mapped MAP_SHARED holding a ring of the last
// kTruthRingSize frames, each with a tiny thumbnail of the picture. The model shrinks the
// picture it is given to the same thumbnail and takes the ring entry that looks most like it,
// so it answers for the very frame it sees, whatever resizing happened in between.
//
// One writer (the camera), any number of readers; each entry has its own sequence lock.

#include <opencv2/core.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "world/shared_file.hpp"

namespace world {

inline constexpr int kTruthRingSize = 16;
inline constexpr int kTruthMaxBoxes = 16;
inline constexpr int kThumbWidth = 32;
inline constexpr int kThumbHeight = 24;

struct TruthBox {
  float x = 0, y = 0, w = 0, h = 0;  // full-frame camera pixels
  float seen = 0;                    // part of the picture not hidden by nearer walkers
  std::int32_t walker = 0;
  std::int32_t followed = 0;
  std::int32_t pad = 0;
};

struct TruthFrame {
  std::uint64_t frame = 0;
  double t = 0;                 // CLOCK_MONOTONIC seconds of the render
  std::int32_t width = 0, height = 0;
  std::int32_t count = 0;       // boxes used (visible walkers, at most kTruthMaxBoxes)
  std::int32_t pad = 0;
  double heading = 0;           // the cart's heading in the world, rad counter-clockwise
  double focal = 0;             // the camera's focal length in pixels of this frame (0: unknown)
  std::array<TruthBox, kTruthMaxBoxes> boxes{};
  std::array<std::uint8_t, kThumbWidth * kThumbHeight> thumb{};
};
static_assert(sizeof(TruthFrame) % 8 == 0);

// The thumbnail of a picture: its green channel (of BGR, or the grey levels of a one-channel
// picture) averaged down to 32 x 24.
std::array<std::uint8_t, kThumbWidth * kThumbHeight> thumbnail(const cv::Mat& picture);
// Mean absolute difference of two thumbnails (levels).
double thumb_distance(const std::array<std::uint8_t, kThumbWidth * kThumbHeight>& a,
                      const std::array<std::uint8_t, kThumbWidth * kThumbHeight>& b);

class TruthRingWriter {
 public:
  // Creates the file or takes an existing one over, emptied. Throws std::system_error.
  explicit TruthRingWriter(const std::string& path);
  ~TruthRingWriter();
  TruthRingWriter(const TruthRingWriter&) = delete;
  TruthRingWriter& operator=(const TruthRingWriter&) = delete;
  // Stores the frame in slot frame % kTruthRingSize.
  void publish(const TruthFrame& f);

  struct Layout;  // the mapped file (truth_ring.cpp)

 private:
  Layout* ring_ = nullptr;
};

class TruthRingReader {
 public:
  explicit TruthRingReader(std::string path);
  TruthRingReader(const TruthRingReader&) = delete;
  TruthRingReader& operator=(const TruthRingReader&) = delete;
  // Every whole entry published so far (at most kTruthRingSize), newest first; empty while
  // there is no file or nothing published.
  std::vector<TruthFrame> entries();
  // The entry whose thumbnail is closest to `thumb`, if any lies within `max_distance`
  // (mean levels); among equally close ones the newest.
  std::optional<TruthFrame> nearest(const std::array<std::uint8_t, kThumbWidth * kThumbHeight>& thumb,
                                    double max_distance = 12.0);

 private:
  detail::FollowedMapping file_;
};

}  // namespace world
