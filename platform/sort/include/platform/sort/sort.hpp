#pragma once
// SORT: a multi-object tracker for boxes of one camera. Each track is a constant-velocity
// Kalman filter on the box centre, area and aspect ratio; each frame the predicted boxes
// are matched to the frame's detections by an optimal assignment on IoU. A detection left
// over starts a track (it gets its identity at once and is reported from that frame on);
// a track becomes confirmed after `min_hits` consecutive hits; every track lives on,
// predicted, for up to `max_age` frames without a detection, then dies.
//
// Boxes are left, top, right, bottom in one pixel frame, the caller's choice; nothing
// here knows about images.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace platform::sort {

using Box = std::array<double, 4>;  // left, top, right, bottom

struct Settings {
  int max_age = 5;             // frames a track survives without a detection
  int min_hits = 3;            // consecutive hits that confirm a track
  double iou_threshold = 0.3;  // least IoU for a detection to continue a track
};

// One detection continued or started a track in this frame.
struct Row {
  Box box;                // the detection's own box, unchanged
  int track_id;           // 1, 2, 3, ... in order of birth, never reused
  std::size_t detection;  // index into the detections passed to update
};

// A live track as it stands after the latest update (for drawing and inspection).
struct TrackView {
  int track_id;
  Box box;                // the filter's box: its prediction when the track was missed
  int time_since_update;  // 0 when a detection was assigned in the latest update
  int hits;               // detections assigned over the track's life
  bool confirmed;
};

// Intersection over union of two boxes; 0 for boxes that do not overlap or have no area.
double iou(const Box& a, const Box& b);

// Optimal assignment of a rows x cols cost matrix (row-major), minimising the total cost:
// for each row, the column assigned to it, or -1 (when rows > cols some rows stay free).
// Every column is used at most once. Costs must be finite.
std::vector<int> solve_assignment(const std::vector<double>& cost, std::size_t rows, std::size_t cols);

class Sort {
 public:
  // Throws std::invalid_argument for a negative max_age, a min_hits below 1 or an
  // iou_threshold outside [0, 1].
  explicit Sort(Settings settings = {});
  ~Sort();
  Sort(Sort&&) noexcept;
  Sort& operator=(Sort&&) noexcept;

  // One frame: every live track is predicted forward (also when `detections` is empty),
  // matched and updated; returns one row per detection that now belongs to a track, in
  // detection order. Detections without a positive width and height, or with a
  // non-finite coordinate, join no track and get no row.
  std::vector<Row> update(const std::vector<Box>& detections);

  // The box the live track of this identity has now (its prediction when no detection
  // was assigned in the latest update), or nothing for an identity with no live track.
  std::optional<Box> get_specified_id_tracker_box(int track_id) const;

  std::vector<TrackView> tracks() const;
  const Settings& settings() const { return settings_; }
  std::size_t frame_count() const { return frame_count_; }

 private:
  struct Track;
  Settings settings_;
  std::vector<std::unique_ptr<Track>> tracks_;
  int next_id_ = 1;
  std::size_t frame_count_ = 0;
};

}  // namespace platform::sort
