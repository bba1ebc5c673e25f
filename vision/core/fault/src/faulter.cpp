/*
 * Holds the process's error word in one atomic and implements the Faulter handle on it, together
 * with its text forms. Updates and queries check the position first and then work on the word in a
 * single atomic step, so handles in different threads need no lock.
 */
#include "vision/faulter.hpp"

#include "vision/forms.hpp"

#include <atomic>

namespace vision {
namespace {

// One word per process, zero when the unit is loaded.
std::atomic<std::uint32_t> g_error_code{0};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

// Called before any shift, because shifting by a negative count is undefined.
void check_position(int bit_pos) {
  if (bit_pos < 0) throw ValueError("negative shift count");
}

}  // namespace

std::uint32_t Faulter::update_error_code(int bit_pos, bool occur) {
  check_position(bit_pos);
  // Positions at or above END add nothing and clear nothing; no shift beyond the word.
  const std::uint32_t bit = bit_pos < kEnd ? (std::uint32_t{1} << bit_pos) : 0u;
  // The fetch returns the old word, so the change is applied once more to give the new one; a
  // second load could already include another thread's update.
  if (occur) return g_error_code.fetch_or(bit & kMask) | (bit & kMask);
  // bit ^ kMask keeps every position but the given one; with no bit it is kMask itself and keeps
  // them all.
  return g_error_code.fetch_and(bit ^ kMask) & (bit ^ kMask);
}

bool Faulter::has_error(int bit_pos) const {
  check_position(bit_pos);
  // Returning early also avoids a shift by 32 or more, which is undefined.
  if (bit_pos >= kEnd) return false;
  return (g_error_code.load() & (std::uint32_t{1} << bit_pos)) != 0;
}

std::uint32_t Faulter::value() const { return g_error_code.load(); }

std::string error_code_text(std::uint32_t word) {
  std::string digits;
  // Takes the lowest bit first and puts each digit in front: 5 gives "1", "01", "101".
  for (std::uint32_t w = word; w; w >>= 1) digits.insert(digits.begin(), (w & 1u) ? '1' : '0');
  if (digits.empty()) digits = "0";
  if (digits.size() < static_cast<std::size_t>(Faulter::kEnd))
    digits.insert(0, static_cast<std::size_t>(Faulter::kEnd) - digits.size(), '0');
  return digits;
}

std::string Faulter::str() const { return error_code_text(value()); }

std::string Faulter::repr() const { return "Faulter({'error_code': " + std::to_string(value()) + "})"; }

}  // namespace vision
