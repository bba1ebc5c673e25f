#pragma once
// The simulated cart's pose, shared between the simulated motor box (which integrates it
// from the wheel speeds it is told) and the simulated world's camera (which renders the
// view from it). The two programs meet only through this record: a 4096-byte file mapped
// MAP_SHARED by both, written by one writer under a sequence lock.
//
// World frame: metres on the floor, x forward from the cart's start, y to its left, z up;
// heading in radians, counter-clockwise from +x. Times are CLOCK_MONOTONIC seconds, so
// every process on the machine reads the same clock.

#include <atomic>
#include <cstdint>
#include <type_traits>

namespace world {

inline constexpr std::uint32_t kPoseMagic = 0x534f5043;  // "CPOS" in little-endian bytes
inline constexpr std::uint32_t kPoseVersion = 1;
inline constexpr std::size_t kPoseRecordBytes = 4096;

struct PoseSample {
  double t = 0;            // CLOCK_MONOTONIC seconds of this sample
  double x = 0;            // m
  double y = 0;            // m
  double heading = 0;      // rad, counter-clockwise from +x
  double v_left = 0;       // m/s of the left wheel over the floor
  double v_right = 0;      // m/s of the right wheel
  std::uint64_t steps = 0; // integration steps taken so far
};

// The mapped layout. `seq` is odd while the writer is inside an update; a reader copies the
// sample and retries until it saw the same even `seq` before and after.
struct PoseRecord {
  std::uint32_t magic;
  std::uint32_t version;
  std::atomic<std::uint64_t> seq;
  std::atomic<double> t, x, y, heading, v_left, v_right;
  std::atomic<std::uint64_t> steps;
};
static_assert(std::is_standard_layout_v<PoseRecord>);
static_assert(sizeof(PoseRecord) <= kPoseRecordBytes);
static_assert(std::atomic<double>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free);

}  // namespace world
