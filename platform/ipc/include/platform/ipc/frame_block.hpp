#pragma once
// A named shared-memory block that holds one frame (or any fixed-size byte image).
//
// The creator owns the name: the block is made with O_EXCL under a unique name, mode 0600,
// and the owner unlinks it (also from its destructor, so a forced stop leaves nothing in
// /dev/shm). An attacher names the size it expects and is refused when the block differs.
// After close() nothing can be written or read through the block.

#include <opencv2/core.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ipc {

class FrameBlock {
 public:
  FrameBlock() = default;
  // A new block of exactly `size` bytes under a fresh unique name.
  static FrameBlock create(std::size_t size, std::string_view tag = "frame");
  // A new block under a name chosen beforehand (see unique_name); fails when it exists.
  static FrameBlock create_named(const std::string& name, std::size_t size);
  // Maps the existing block `name`; its size must be exactly `expected_size`.
  static FrameBlock attach(const std::string& name, std::size_t expected_size);
  // A name no other block of this machine has: "/cart-<tag>-<pid>-<n>-<random>".
  static std::string unique_name(std::string_view tag = "frame");
  // Removes a block by name; false when there was none.
  static bool unlink_name(const std::string& name);
  // Removes every block of this user whose unique name carries the pid of a process that has
  // ended (one killed before it could unlink its names); returns the names removed. A block
  // whose pid is alive, or that is named otherwise, is left alone.
  static std::vector<std::string> remove_orphans();

  ~FrameBlock();
  FrameBlock(FrameBlock&& o) noexcept { *this = std::move(o); }
  FrameBlock& operator=(FrameBlock&& o) noexcept;
  FrameBlock(const FrameBlock&) = delete;
  FrameBlock& operator=(const FrameBlock&) = delete;

  const std::string& name() const { return name_; }
  std::size_t size() const { return size_; }
  bool is_open() const { return data_ != nullptr; }
  bool owner() const { return owner_; }
  unsigned char* data() const { return static_cast<unsigned char*>(data_); }

  // Whole-frame copies; the image's byte size must equal the block's.
  void copy_in(const cv::Mat& image);
  void copy_out(cv::Mat& image, int rows, int cols, int type) const;
  // An image header over the block's bytes (no copy); valid until close().
  cv::Mat view(int rows, int cols, int type) const;

  // Unmaps this process's view. Throws when the block is not open.
  void close();
  // Removes the name (owner or not). Throws when the name is already gone.
  void unlink();

 private:
  void release() noexcept;
  std::string name_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
  bool owner_ = false;
  bool unlinked_ = false;
};

}  // namespace platform::ipc
