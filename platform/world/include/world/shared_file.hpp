#pragma once
// The files that carry the world's records between processes (the cart's pose, the truth
// ring): a writer creates or takes over a file of a fixed size and maps it shared; a reader
// maps it read-only and follows the path, so a file a new writer created anew is found.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace world::detail {

// Opens or creates `path` (0644), sizes it to `bytes` without ever shrinking a file of that
// size under a reader, and maps it read-write shared. Throws std::system_error.
void* map_shared_writable(const std::string& path, std::size_t bytes);

// A read-only mapping of `bytes` of the file at a path, made again when another file (device
// and inode) stands there; none while no file of at least `bytes` does.
class FollowedMapping {
 public:
  FollowedMapping(std::string path, std::size_t bytes) : path_(std::move(path)), bytes_(bytes) {}
  ~FollowedMapping() { reset(); }
  FollowedMapping(const FollowedMapping&) = delete;
  FollowedMapping& operator=(const FollowedMapping&) = delete;

  // The mapping of the file now at the path; nullptr when there is none.
  const void* get();
  void reset() {
    if (p_) ::munmap(const_cast<void*>(p_), bytes_);
    p_ = nullptr;
  }

 private:
  std::string path_;
  std::size_t bytes_;
  const void* p_ = nullptr;
  std::uint64_t dev_ = 0, ino_ = 0;
};

}  // namespace world::detail
