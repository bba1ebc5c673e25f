#pragma once
// Command and action words are matched by their 64-bit FNV-1a hash.

#include <cstdint>
#include <string_view>

namespace rollhub {

constexpr uint64_t fnv1a(std::string_view text) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 0x100000001b3ull;
  }
  return hash;
}

static_assert(fnv1a("VTK") == 0x7c5b4919ea403204ull);
static_assert(fnv1a("RC") == 0x09497507b5d8a182ull);

}  // namespace rollhub
