#pragma once
// The ground-truth person model for the simulated world: it answers with the true boxes of
// the very frame it is given, as the world's camera published them (world/truth_ring.hpp),
// with scripted detector faults: misses, jitter and false boxes, from a seeded generator.
//
// Path: "truth:yolov3?ring=PATH[&miss=P][&jitter=PX][&false_rate=R][&min_seen=S][&score=C][&seed=N]"
// or "truth:fcos?..." (the decoder whose tensors it writes, as the built-in model does).
//   ring        the world camera's truth ring file (required)
//   miss        probability that a true person goes unreported in one frame (default 0)
//   jitter      standard deviation of each box edge, pixels of the camera frame (default 0)
//   false_rate  mean number of false boxes per frame (default 0)
//   min_seen    a person hidden by nearer ones beyond this part of its picture is not seen
//               (default 0.3)
//   score       the score of every box (default 0.9)
//   seed        of the generator (default 1)
//   log         a file to which every call appends "FRAME,DISTANCE,BOXES": the ring frame
//               matched (-1 for none), the thumbnails' mean difference, boxes reported
// A picture that matches no frame of the ring (the camera is not the world's) gives no boxes.

#include "platform/bpu/bpu.hpp"
#include "platform/bpu/hog.hpp"

#include <memory>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>

namespace world {
class TruthRingReader;
}

namespace platform::bpu {

struct TruthOptions {
  std::string ring;
  double miss = 0;
  double jitter = 0;
  double false_rate = 0;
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
  std::unique_ptr<world::TruthRingReader> ring_;
  std::FILE* log_ = nullptr;
};

// Parses a "truth:..." path; throws BpuError for a malformed one.
ModelList load_truth(const std::string& path);

}  // namespace platform::bpu
