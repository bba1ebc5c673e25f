#pragma once
// The ground-truth person model for the simulated world: it answers with the true boxes of
// the very frame it is given, as the world's camera published them (world/truth_ring.hpp),
// with scripted detector faults as a real detector makes them: misses (in runs, when asked),
// jitter and false boxes (staying at their place for a while, when asked), from a seeded
// generator.
//
// Path: "truth:yolov3?ring=PATH[&miss=P][&miss_run=N][&jitter=PX][&false_rate=R][&false_hold=S]
// [&min_seen=S][&score=C][&seed=N]" or "truth:fcos?..." (the decoder whose tensors it writes,
// as the built-in model does). Each call is one frame the detector sees.
//   ring        the world camera's truth ring file (required)
//   miss        the share of frames in which a true person goes unreported (default 0)
//   miss_run    the mean length of a run of such frames (1 or more): a person missed stays
//               missed in the next frame with the chance 1 - 1/miss_run, one seen starts a run
//               with the chance that keeps the share at `miss`. Not given: each frame on its
//               own (runs of 1 / (1 - miss) on average)
//   jitter      standard deviation of each box edge, pixels of the camera frame (default 0)
//   false_rate  mean number of false boxes that appear per frame (default 0)
//   false_hold  seconds a false box stays where it appeared, by the frames' render times
//               (default 0: one frame): on the part of the background it appeared on, so
//               it moves across the picture as the cart turns (the cart's heading in the
//               ring's frames; its driving is not taken into account, as for a far
//               background), and is not reported while out of the picture
//   min_seen    a person hidden by nearer ones beyond this part of its picture is not seen
//               (default 0.3)
//   score       the score of every box (default 0.9)
//   seed        of the generator (default 1)
//   log         a file to which every call appends "FRAME,DISTANCE,BOXES": the ring frame
//               matched (-1 for none), the thumbnails' mean difference, boxes reported
// A picture that matches no frame of the ring (the camera is not the world's) gives no boxes.

#include "platform/bpu/bpu.hpp"
#include "platform/bpu/hog.hpp"

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace world {
class TruthRingReader;
}

namespace platform::bpu {

struct TruthOptions {
  std::string ring;
  double miss = 0;
  double miss_run = 0;  // 0: not given, each frame on its own
  double jitter = 0;
  double false_rate = 0;
  double false_hold = 0;
  double min_seen = 0.3;
  double score = 0.9;
  unsigned seed = 1;
  std::string log;
};

class TruthPersonModel final : public Model {
 public:
  TruthPersonModel(Layout layout, TruthOptions options);
  ~TruthPersonModel() override;
  InputShape input_shape() const override { return layout_input_shape(layout_); }
  std::vector<Tensor> forward(std::span<const std::uint8_t> nv12) override;

  // The people of the frame this NV12 input shows, in input pixels, faults applied.
  std::vector<PersonBox> people(std::span<const std::uint8_t> nv12);

 private:
  Layout layout_;
  TruthOptions options_;
  std::mutex mutex_;
  std::mt19937_64 rng_;
  // The chances of a miss: starting one in a frame after a seen one, and staying missed.
  double miss_start_ = 0, miss_stay_ = 0;
  std::map<std::int32_t, bool> missed_;  // by walker: missed in the frame before
  struct FalseBox {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;  // frame pixels, in the frame it appeared in
    double heading = 0;                     // the cart's heading then
    double from = 0, until = 0;             // render times (s) it shows in: from <= t < until
  };
  std::vector<FalseBox> false_;
  std::unique_ptr<world::TruthRingReader> ring_;
  std::FILE* log_ = nullptr;
};

// Parses a "truth:..." path; throws BpuError for a malformed one.
ModelList load_truth(const std::string& path);

}  // namespace platform::bpu
