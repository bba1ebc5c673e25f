/*
 * Shares recent truth frames between processes through a memory-mapped ring, without locks. The
 * writer puts a frame in the slot its number selects and raises that slot's sequence counter
 * before and after the copy; the reader keeps a copy only if the counter was even and did not
 * change meanwhile. Small thumbnails stored with the frames then let a reader find the frame a
 * picture shows.
 */
#include "world/truth_ring.hpp"

#include <sched.h>
#include <sys/mman.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace world {

namespace {

constexpr std::uint32_t kRingMagic = 0x48545254;  // "TRTH"
constexpr std::uint32_t kRingVersion = 2;
// TruthFrame's size has to be a multiple of 8: this division rounds down, while publish() copies
// the whole struct into kWords words.
constexpr std::size_t kWords = sizeof(TruthFrame) / 8;

// The words are atomic because a reader may load them while the writer stores; the counter then
// tells it to drop the mix.
struct Slot {
  std::atomic<std::uint64_t> seq;  // odd while written; 0 never written
  std::atomic<std::uint64_t> words[kWords];
};

}  // namespace

// This is the file's format, so both sides must agree on it; the reader refuses a different
// version.
struct TruthRingWriter::Layout {
  std::atomic<std::uint32_t> magic;
  std::atomic<std::uint32_t> version;
  std::atomic<std::uint64_t> published;  // frames published since the file was taken over
  Slot slots[kTruthRingSize];
};

namespace {

using Layout = TruthRingWriter::Layout;
// Rounded up to whole blocks of 4096 bytes: 5000 would become 8192.
constexpr std::size_t kFileBytes = (sizeof(Layout) + 4095) / 4096 * 4096;

}  // namespace

std::array<std::uint8_t, kThumbWidth * kThumbHeight> thumbnail(const cv::Mat& picture) {
  cv::Mat grey = picture, small;
  // Green: untouched by a red-blue swap on the way; the world's grey floor and background
  // keep it equal under the vision's chroma swap too (README).
  if (picture.channels() == 3) cv::extractChannel(picture, grey, 1);
  cv::resize(grey, small, cv::Size(kThumbWidth, kThumbHeight), 0, 0, cv::INTER_AREA);
  std::array<std::uint8_t, kThumbWidth * kThumbHeight> out{};
  // Copied row by row, as a matrix may have padding between its rows.
  for (int y = 0; y < kThumbHeight; ++y) std::memcpy(out.data() + y * kThumbWidth, small.ptr(y), kThumbWidth);
  return out;
}

// Mean absolute difference per pixel, from 0 to 255. If half the pixels differ by 10, the result
// is 5.
double thumb_distance(const std::array<std::uint8_t, kThumbWidth * kThumbHeight>& a,
                      const std::array<std::uint8_t, kThumbWidth * kThumbHeight>& b) {
  long sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int{a[i]} - int{b[i]});
  return static_cast<double>(sum) / static_cast<double>(a.size());
}

TruthRingWriter::TruthRingWriter(const std::string& path) {
  void* p = detail::map_shared_writable(path, kFileBytes);
  ring_ = static_cast<Layout*>(p);
  // Emptied: a reader never takes the previous run's frames for this run's.
  for (auto& s : ring_->slots) s.seq.store(0, std::memory_order_release);
  ring_->published.store(0, std::memory_order_release);
  ring_->version.store(kRingVersion, std::memory_order_relaxed);
  // Stored last with release order: a reader that finds it in a new file also sees the version and
  // the emptied slots.
  ring_->magic.store(kRingMagic, std::memory_order_release);
}

// Only unmaps; the file and its frames stay for readers.
TruthRingWriter::~TruthRingWriter() {
  if (ring_) ::munmap(ring_, kFileBytes);
}

// Needs a single writer, since the counter is read and stored in separate steps. A slot's first
// frame takes it from 0 through 1 to 2.
void TruthRingWriter::publish(const TruthFrame& f) {
  std::uint64_t words[kWords];
  std::memcpy(words, &f, sizeof f);
  Slot& s = ring_->slots[f.frame % kTruthRingSize];
  const std::uint64_t seq = s.seq.load(std::memory_order_relaxed);
  s.seq.store(seq + 1, std::memory_order_relaxed);
  // Keeps the odd counter ahead of the new words; otherwise a reader could take new words under
  // the old even value.
  std::atomic_thread_fence(std::memory_order_release);
  for (std::size_t i = 0; i < kWords; ++i) s.words[i].store(words[i], std::memory_order_relaxed);
  s.seq.store(seq + 2, std::memory_order_release);
  ring_->published.fetch_add(1, std::memory_order_release);
}

TruthRingReader::TruthRingReader(std::string path) : file_(std::move(path), kFileBytes) {}

std::vector<TruthFrame> TruthRingReader::entries() {
  std::vector<TruthFrame> out;
  const void* mapped = file_.get();
  if (!mapped) return out;
  // The mapping is read-only, so only loads are allowed through this reference.
  auto& ring = *static_cast<Layout*>(const_cast<void*>(mapped));
  if (ring.magic.load(std::memory_order_acquire) != kRingMagic ||
      ring.version.load(std::memory_order_relaxed) != kRingVersion)
    return out;
  for (auto& s : ring.slots) {
    // A slot being rewritten right now is the oldest frame: skip it after a few tries.
    for (int attempt = 0; attempt < 100; ++attempt) {
      const std::uint64_t s0 = s.seq.load(std::memory_order_acquire);
      if (s0 == 0) break;
      if (s0 & 1) {
        ::sched_yield();
        continue;
      }
      std::uint64_t words[kWords];
      for (std::size_t i = 0; i < kWords; ++i) words[i] = s.words[i].load(std::memory_order_relaxed);
      // Keeps the word loads before the second look at the counter. If it was 4 and is now 5 or 6,
      // the copy may be mixed and is tried again.
      std::atomic_thread_fence(std::memory_order_acquire);
      if (s.seq.load(std::memory_order_relaxed) != s0) continue;
      TruthFrame f;
      std::memcpy(&f, words, sizeof f);
      out.push_back(f);
      break;
    }
  }
  // Slots are ordered by frame number modulo the ring size, not by age.
  std::sort(out.begin(), out.end(), [](const TruthFrame& a, const TruthFrame& b) { return a.frame > b.frame; });
  return out;
}

std::optional<TruthFrame> TruthRingReader::nearest(const std::array<std::uint8_t, kThumbWidth * kThumbHeight>& thumb,
                                                   double max_distance) {
  std::optional<TruthFrame> best;
  double best_d = max_distance;
  for (const auto& f : entries()) {  // newest first: a tie keeps the newer
    const double d = thumb_distance(f.thumb, thumb);
    // The limit itself is accepted for the first match; after that only a smaller distance wins.
    // With a limit of 8, distances 8, 5, 5 keep the first 5.
    if (d <= best_d && (!best || d < best_d)) {
      best = f;
      best_d = d;
    }
  }
  return best;
}

}  // namespace world
