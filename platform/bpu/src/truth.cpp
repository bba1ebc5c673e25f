/*
 * Answers person-detection calls from recorded ground truth: the input picture becomes a
 * thumbnail, the nearest frame in a ring supplies the boxes, and seeded random misses, jitter and
 * invented people are mixed in. load_truth() turns a path and its options into one model, whose
 * forward() encodes what people() returns in the chosen decoder's layout. The generator, each
 * person's miss state and the standing false boxes carry over from call to call, so results depend
 * on the order of calls, and people() holds a mutex while it uses them.
 */
#include "platform/bpu/truth.hpp"

#include "nv12_image.hpp"

#include <fmt/format.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "world/truth_ring.hpp"

namespace platform::bpu {

TruthPersonModel::TruthPersonModel(Layout layout, TruthOptions options)
    : layout_(layout),
      options_(std::move(options)),
      rng_(options_.seed),
      ring_(std::make_unique<world::TruthRingReader>(options_.ring)) {
  const double miss = std::clamp(options_.miss, 0.0, 1.0);
  if (options_.miss_run <= 0) {
    miss_start_ = miss_stay_ = miss;
  } else {
    // A two-state chain per person: the mean run of misses is 1 / (1 - stay), the share of
    // frames missed start / (start + 1 - stay).
    const double run = options_.miss_run;
    if (run < 1) throw BpuError(fmt::format("truth model: miss_run is a mean run length of 1 or more, not {}", run));
    // For miss 0.2 and a mean run of 4, stay is 0.75 and start is 0.2 / (4 * 0.8) = 0.0625, which
    // gives a share of 0.0625 / (0.0625 + 0.25) = 0.2. A miss of 1 is set apart because 1 - miss
    // would be a zero divisor.
    miss_stay_ = miss >= 1 ? 1 : 1 - 1 / run;
    miss_start_ = miss >= 1 ? 1 : miss / (run * (1 - miss));
    if (miss_start_ > 1)
      throw BpuError(fmt::format("truth model: misses in runs of {} frames cannot be {} of the frames (at most {:.2f})",
                                 run, miss, run / (run + 1)));
  }
  if (!options_.log.empty() && !(log_ = std::fopen(options_.log.c_str(), "a")))
    throw BpuError(fmt::format("truth model cannot write its log {}", options_.log));
}

TruthPersonModel::~TruthPersonModel() {
  if (log_) std::fclose(log_);
}

std::vector<PersonBox> TruthPersonModel::people(std::span<const std::uint8_t> nv12) {
  const InputShape shape = input_shape();
  const cv::Mat bgr = bgr_from_nv12(nv12, shape);
  // Taken after the conversion, which touches no member state, so that concurrent callers can
  // convert in parallel.
  std::lock_guard lock(mutex_);
  const auto thumb = world::thumbnail(bgr);
  const auto frame = ring_->nearest(thumb);
  std::vector<PersonBox> out;
  // Captures out by reference, so the count written is that at the moment of the call: it must run
  // after the last box is added. Without a match, frame and distance are both -1.
  auto log = [&] {
    if (!log_) return;
    std::fprintf(log_, "%lld,%.2f,%zu\n", frame ? static_cast<long long>(frame->frame) : -1LL,
                 frame ? world::thumb_distance(frame->thumb, thumb) : -1.0, out.size());
    std::fflush(log_);
  };
  if (!frame || frame->width <= 0 || frame->height <= 0) {
    log();
    return out;
  }
  const double sx = static_cast<double>(shape.width) / frame->width;
  const double sy = static_cast<double>(shape.height) / frame->height;
  std::normal_distribution<double> noise(0.0, std::max(options_.jitter, 0.0));
  auto jitter = [&] { return options_.jitter > 0 ? noise(rng_) : 0.0; };
  for (int i = 0; i < frame->count; ++i) {
    const auto& b = frame->boxes[static_cast<std::size_t>(i)];
    if (b.seen < options_.min_seen) continue;
    // A walker not met before starts as false, that is, seen. People skipped by min_seen leave
    // their state untouched and draw no number.
    bool& missed = missed_[b.walker];
    missed = std::bernoulli_distribution(missed ? miss_stay_ : miss_start_)(rng_);
    if (missed) continue;
    double x1 = b.x + jitter(), y1 = b.y + jitter(), x2 = b.x + b.w + jitter(), y2 = b.y + b.h + jitter();
    x1 = std::clamp(x1, 0.0, static_cast<double>(frame->width));
    x2 = std::clamp(x2, 0.0, static_cast<double>(frame->width));
    y1 = std::clamp(y1, 0.0, static_cast<double>(frame->height));
    y2 = std::clamp(y2, 0.0, static_cast<double>(frame->height));
    // Also drops boxes whose edges crossed through jitter or that were clamped to nothing at the
    // border.
    if (x2 - x1 < 1 || y2 - y1 < 1) continue;
    out.push_back({x1 * sx, y1 * sy, x2 * sx, y2 * sy, options_.score});
  }
  // False people: those still on their part of the background in this frame (by its render
  // time), then the new ones, of a standing person's shape anywhere in the picture.
  const double t = frame->t;
  // The end time is exclusive: with false_hold 0 it equals the birth time, so the box is gone at
  // the next call, even for the same frame.
  std::erase_if(false_, [&](const FalseBox& f) { return t >= f.until; });
  for (const auto& f : false_) {
    // An older frame can arrive after a newer one; the box is not shown in it but is kept for
    // later frames.
    if (f.from > t) continue;
    double shift = 0;
    if (frame->focal > 0) {
      // The box's middle column is a bearing; a turn of the cart to the left moves it right.
      const double cx = frame->width / 2.0, mid = (f.x1 + f.x2) / 2;
      // The remainder wraps the heading difference into -pi..pi. With focal 554.3, a left turn of
      // 0.02 moves a box at the centre about 11 pixels right.
      const double bearing = std::atan((mid - cx) / frame->focal) + std::remainder(frame->heading - f.heading, 2 * M_PI);
      if (std::abs(bearing) >= 1.5) continue;  // beside or behind the camera
      shift = cx + frame->focal * std::tan(bearing) - mid;
    }
    const double x1 = std::max(f.x1 + shift, 0.0), x2 = std::min(f.x2 + shift, static_cast<double>(frame->width));
    if (x2 - x1 < 1) continue;  // out of the picture
    out.push_back({x1 * sx, f.y1 * sy, x2 * sx, f.y2 * sy, options_.score});
  }
  if (options_.false_rate > 0) {
    std::poisson_distribution<int> extra(options_.false_rate);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (int k = extra(rng_); k > 0; --k) {
      const double h = (0.2 + 0.4 * unit(rng_)) * shape.height;
      // A person is 2.5 times as tall as wide in the frame, not in the stretched input. For 640 x
      // 480 fed as 416 x 416, sx / sy is 0.75, so a height of 200 gets a width of 60.
      const double w = std::min<double>(h / 2.5 * sx / sy, shape.width);
      const double x = unit(rng_) * (shape.width - w), y = unit(rng_) * (shape.height - h);
      out.push_back({x, y, x + w, y + h, options_.score});
      // Kept in frame pixels, because the replay above shifts them with the frame's focal length
      // before scaling.
      false_.push_back({x / sx, y / sy, (x + w) / sx, (y + h) / sy, frame->heading, t,
                        t + std::max(options_.false_hold, 0.0)});
    }
  }
  log();
  return out;
}

std::vector<Tensor> TruthPersonModel::forward(std::span<const std::uint8_t> nv12) {
  return encode_persons(layout_, people(nv12));
}

ModelList load_truth(const std::string& path) {
  // Skips the six characters of "truth:", which the caller must have matched.
  std::string name = path.substr(6);
  std::string query;
  if (auto q = name.find('?'); q != std::string::npos) {
    query = name.substr(q + 1);
    name = name.substr(0, q);
  }
  Layout layout;
  if (name == "yolov3")
    layout = Layout::yolov3;
  else if (name == "fcos")
    layout = Layout::fcos;
  else
    throw BpuError(fmt::format("no truth model for the decoder '{}' in {}", name, path));
  TruthOptions o;
  std::stringstream ss(query);
  for (std::string item; std::getline(ss, item, '&');) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) throw BpuError(fmt::format("bad truth model option '{}' in {}", item, path));
    const std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (key == "ring" || key == "log") {
      (key == "ring" ? o.ring : o.log) = value;
      continue;
    }
    char* end = nullptr;
    const double v = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0' || v < 0)
      throw BpuError(fmt::format("truth model option {} needs a number of 0 or more, not '{}'", key, value));
    // The range is part of each condition, so miss=2 falls through to the final error just as an
    // unknown key does.
    if (key == "miss" && v <= 1)
      o.miss = v;
    else if (key == "miss_run" && v >= 1)
      o.miss_run = v;
    else if (key == "jitter")
      o.jitter = v;
    else if (key == "false_rate")
      o.false_rate = v;
    else if (key == "false_hold")
      o.false_hold = v;
    else if (key == "min_seen" && v <= 1)
      o.min_seen = v;
    else if (key == "score" && v <= 1)
      o.score = v;
    else if (key == "seed")
      o.seed = static_cast<unsigned>(v);
    else
      throw BpuError(fmt::format("unknown or out-of-range truth model option '{}' in {}", item, path));
  }
  if (o.ring.empty()) throw BpuError(fmt::format("the truth model needs ring=PATH: {}", path));
  return {std::make_shared<TruthPersonModel>(layout, o)};
}

}  // namespace platform::bpu
