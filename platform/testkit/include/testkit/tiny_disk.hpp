#pragma once
// A small file system of its own (tmpfs) mounted at a folder, to run a program out of disk
// space: fill() takes all of its free space, give_back() returns it. Mounting needs the right
// to (root, and a machine that lets it mount); reason() says why a disk is not mounted, for
// the test's skip.

#include <cstddef>
#include <filesystem>
#include <string>

namespace testkit {

class TinyDisk {
 public:
  // Mounts a tmpfs of `bytes` at `at` (made when missing).
  explicit TinyDisk(std::filesystem::path at, std::size_t bytes = 1 << 20);
  // Unmounts it (lazily, so a file still open does not keep it).
  ~TinyDisk();
  TinyDisk(const TinyDisk&) = delete;
  TinyDisk& operator=(const TinyDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& reason() const { return reason_; }
  // Writes a filler file until the disk has no byte left.
  void fill();
  // Removes the filler file.
  void give_back();

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string reason_;
};

}  // namespace testkit
