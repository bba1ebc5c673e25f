#include "world/pose_io.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <atomic>
#include <cmath>
#include <numbers>

namespace world {

PoseWriter::PoseWriter(const std::string& path) : path_(path) {
  void* p = detail::map_shared_writable(path, kPoseRecordBytes);
  rec_ = static_cast<PoseRecord*>(p);
  // Reset to "no sample": odd while the fields are cleared, so a reader of the previous
  // run's record never takes a half-cleared one, then 0.
  rec_->seq.store(1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  for (auto* f : {&rec_->t, &rec_->x, &rec_->y, &rec_->heading, &rec_->v_left, &rec_->v_right})
    f->store(0, std::memory_order_relaxed);
  rec_->steps.store(0, std::memory_order_relaxed);
  std::atomic_ref<std::uint32_t>(rec_->magic).store(kPoseMagic, std::memory_order_relaxed);
  std::atomic_ref<std::uint32_t>(rec_->version).store(kPoseVersion, std::memory_order_relaxed);
  rec_->seq.store(0, std::memory_order_release);
}

PoseWriter::~PoseWriter() {
  if (rec_) ::munmap(rec_, kPoseRecordBytes);
}

void PoseWriter::write(const PoseSample& s) {
  std::uint64_t seq = rec_->seq.load(std::memory_order_relaxed);
  rec_->seq.store(seq + 1, std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_release);
  rec_->t.store(s.t, std::memory_order_relaxed);
  rec_->x.store(s.x, std::memory_order_relaxed);
  rec_->y.store(s.y, std::memory_order_relaxed);
  rec_->heading.store(s.heading, std::memory_order_relaxed);
  rec_->v_left.store(s.v_left, std::memory_order_relaxed);
  rec_->v_right.store(s.v_right, std::memory_order_relaxed);
  rec_->steps.store(s.steps, std::memory_order_relaxed);
  rec_->seq.store(seq + 2, std::memory_order_release);
}

PoseReader::PoseReader(std::string path) : file_(std::move(path), kPoseRecordBytes) {}

std::optional<PoseSample> PoseReader::read() {
  const auto* rec_ = static_cast<const PoseRecord*>(file_.get());
  if (!rec_) return std::nullopt;
  // Another writer may be stamping the header right now: read it as atomics.
  auto& rec = const_cast<PoseRecord&>(*rec_);
  if (std::atomic_ref<std::uint32_t>(rec.magic).load(std::memory_order_relaxed) != kPoseMagic ||
      std::atomic_ref<std::uint32_t>(rec.version).load(std::memory_order_relaxed) != kPoseVersion)
    return std::nullopt;
  // The writer's update is a handful of stores; many retries mean it died inside one.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::uint64_t s0 = rec_->seq.load(std::memory_order_acquire);
    if (s0 == 0) return std::nullopt;
    if (s0 & 1) {
      if (attempt > 100) ::sched_yield();
      continue;
    }
    PoseSample s;
    s.t = rec_->t.load(std::memory_order_relaxed);
    s.x = rec_->x.load(std::memory_order_relaxed);
    s.y = rec_->y.load(std::memory_order_relaxed);
    s.heading = rec_->heading.load(std::memory_order_relaxed);
    s.v_left = rec_->v_left.load(std::memory_order_relaxed);
    s.v_right = rec_->v_right.load(std::memory_order_relaxed);
    s.steps = rec_->steps.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (rec_->seq.load(std::memory_order_relaxed) == s0) return s;
  }
  return std::nullopt;
}

double TurnRateReader::radians_per_second() {
  const auto s = reader_.read();
  if (!s) {
    last_.reset();
    return rate_ = 0;
  }
  if (last_ && s->t == last_->t && s->steps == last_->steps) return rate_;
  if (!last_ || s->t <= last_->t || s->steps < last_->steps) {
    rate_ = 0;
  } else {
    // The heading is kept within -pi..pi: the change is the short way round.
    rate_ = std::remainder(s->heading - last_->heading, 2 * std::numbers::pi) / (s->t - last_->t);
  }
  last_ = s;
  return rate_;
}

}  // namespace world
