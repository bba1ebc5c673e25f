/*
 * Maps named POSIX shared memory blocks that each hold one tightly packed image. The creating side
 * owns the name and removes it at release, while an attaching side only maps a block whose size it
 * already knows. Copies and views go through the mapping and insist on a byte count equal to the
 * block's size. The name carries the maker's pid, which lets remove_orphans find blocks left by
 * processes that have ended, so unique_name and maker_pid must agree on the format.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string_view>

#include "platform/ipc/error.hpp"
#include "platform/ipc/fd.hpp"
#include "platform/ipc/frame_block.hpp"

namespace platform::ipc {

std::string FrameBlock::unique_name(std::string_view tag) {
  static std::atomic<unsigned> counter{0};
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Sixteen hex digits and the terminating zero; maker_pid accepts exactly that many digits.
  char rnd[17];
  std::snprintf(rnd, sizeof rnd, "%016llx", static_cast<unsigned long long>(rng()));
  return "/cart-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + rnd;
}

FrameBlock FrameBlock::create(std::size_t size, std::string_view tag) {
  // Attempts 0 to 3 give four tries, each with a fresh name; the last error reaches the caller.
  for (int attempt = 0;; ++attempt) {
    // A clash of random names is the only failure worth another try.
    try {
      return create_named(unique_name(tag), size);
    } catch (const IpcError&) {
      if (attempt >= 3) throw;
    }
  }
}

FrameBlock FrameBlock::create_named(const std::string& name, std::size_t size) {
  if (size == 0) throw IpcError("a frame block needs a size above 0");
  // O_EXCL makes an existing name an error, so two makers can never share a block by accident.
  Fd fd(::shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600));
  if (!fd) throw_errno("shm_open " + name);
  FrameBlock b;
  b.name_ = name;
  b.owner_ = true;
  if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    // Saved first, because shm_unlink may overwrite errno.
    int err = errno;
    ::shm_unlink(name.c_str());
    throw_errno("ftruncate " + name, err);
  }
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) {
    int err = errno;
    ::shm_unlink(name.c_str());
    throw_errno("mmap " + name, err);
  }
  // The descriptor closes on return; the mapping stays valid without it.
  b.data_ = p;
  b.size_ = size;
  return b;
}

FrameBlock FrameBlock::attach(const std::string& name, std::size_t expected_size) {
  // One leading slash and no other, so the name cannot reach into a subdirectory.
  if (name.size() < 2 || name[0] != '/' || name.find('/', 1) != std::string::npos)
    throw IpcError("not a frame block name: " + name);
  Fd fd(::shm_open(name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0));
  if (!fd) throw_errno("shm_open " + name);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_errno("fstat " + name);
  // Touching a mapped page beyond the end of the file raises SIGBUS, so a size mismatch is refused
  // before mapping.
  if (static_cast<std::size_t>(st.st_size) != expected_size)
    throw IpcError("frame block " + name + " holds " + std::to_string(st.st_size) + " bytes, not " +
                   std::to_string(expected_size));
  if (expected_size == 0) throw IpcError("frame block " + name + " is empty");
  void* p = ::mmap(nullptr, expected_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) throw_errno("mmap " + name);
  FrameBlock b;
  b.name_ = name;
  b.data_ = p;
  b.size_ = expected_size;
  return b;
}

bool FrameBlock::unlink_name(const std::string& name) { return ::shm_unlink(name.c_str()) == 0; }

namespace {

bool all_of(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

// The pid in a name of unique_name's form, cart-<tag>-<pid>-<n>-<16 hex digits> (the tag may
// hold dashes; the pid is at most 9 digits); nothing for any other name. Read from the end,
// without std::regex, whose GCC 12 header warns falsely under the sanitizers.
std::optional<pid_t> maker_pid(std::string_view name) {
  constexpr std::string_view kPrefix = "cart-";
  if (name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  std::string_view rest = name.substr(kPrefix.size());
  std::string_view fields[3];  // from the last: the random part, the counter, the pid
  // For cart-cam-left-4242-7-00000000000000ab the fields become 00000000000000ab, 7 and 4242, and
  // cam-left remains as the tag.
  for (auto& field : fields) {
    const auto dash = rest.rfind('-');
    if (dash == std::string_view::npos) return std::nullopt;
    field = rest.substr(dash + 1);
    rest = rest.substr(0, dash);
  }
  // What is left is the tag, at least one character.
  if (rest.empty() || fields[0].size() != 16 || !all_of(fields[0], "0123456789abcdef") ||
      !all_of(fields[1], "0123456789") || fields[2].size() > 9 || !all_of(fields[2], "0123456789"))
    return std::nullopt;
  // Nine digits give at most 999999999, which fits a 32-bit pid_t without overflow.
  pid_t pid = 0;
  for (const char c : fields[2]) pid = pid * 10 + (c - '0');
  return pid;
}

}  // namespace

std::vector<std::string> FrameBlock::remove_orphans() {
  std::vector<std::string> removed;
  std::error_code ec;
  // With ec, a directory that cannot be opened gives an empty walk instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", ec)) {
    const std::string file = entry.path().filename().string();
    const auto pid = maker_pid(file);
    if (!pid) continue;
    struct stat st {};
    // lstat does not follow links, so a symbolic link is skipped, as are files of other users.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Signal 0 only probes. EPERM also means that a process exists, so ESRCH alone counts as gone;
    // a pid of 0 would address the caller's own process group.
    if (*pid <= 0 || ::kill(*pid, 0) == 0 || errno != ESRCH) continue;  // its maker (or its pid) lives
    if (::shm_unlink(("/" + file).c_str()) == 0) removed.push_back("/" + file);
  }
  return removed;
}

FrameBlock::~FrameBlock() { release(); }

FrameBlock& FrameBlock::operator=(FrameBlock&& o) noexcept {
  if (this != &o) {
    // The block held so far is unmapped, and its name removed if owned, before the new one is
    // taken over. The self-check above keeps a self-move from destroying the block.
    release();
    name_ = std::move(o.name_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    owner_ = std::exchange(o.owner_, false);
    unlinked_ = std::exchange(o.unlinked_, false);
  }
  return *this;
}

void FrameBlock::release() noexcept {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  // The owner's name never outlives it, even when a stop was cut short.
  if (owner_ && !unlinked_ && !name_.empty()) ::shm_unlink(name_.c_str());
  // Makes a repeated release harmless; a move assignment sets the flag anew from its source.
  unlinked_ = true;
}

void FrameBlock::copy_in(const cv::Mat& image) {
  if (!data_) throw IpcError("frame block is closed");
  // A 480 by 640 image with three bytes per pixel needs 921600 bytes, and the block must have
  // exactly that size.
  const std::size_t bytes = image.total() * image.elemSize();
  if (bytes != size_)
    throw IpcError("frame of " + std::to_string(bytes) + " bytes does not fit a block of " +
                   std::to_string(size_));
  if (image.isContinuous()) {
    std::memcpy(data_, image.data, bytes);
  } else {
    // Rows of a submatrix lie apart in memory, so each is copied alone and the block stays free of
    // gaps.
    const std::size_t row = image.cols * image.elemSize();
    for (int r = 0; r < image.rows; ++r) std::memcpy(data() + r * row, image.ptr(r), row);
  }
}

void FrameBlock::copy_out(cv::Mat& image, int rows, int cols, int type) const {
  // copyTo allocates the target if its shape or type differs, so the result does not depend on the
  // block's lifetime.
  cv::Mat src = view(rows, cols, type);
  src.copyTo(image);
}

cv::Mat FrameBlock::view(int rows, int cols, int type) const {
  if (!data_) throw IpcError("frame block is closed");
  if (rows <= 0 || cols <= 0) throw IpcError("frame shape must be positive");
  // Widened before multiplying, so that large shapes do not overflow int.
  const std::size_t bytes = static_cast<std::size_t>(rows) * cols * CV_ELEM_SIZE(type);
  if (bytes != size_)
    throw IpcError("frame shape of " + std::to_string(bytes) + " bytes does not match a block of " +
                   std::to_string(size_));
  // The Mat borrows the mapping without owning it: it must not be used after close or after the
  // block is destroyed.
  return cv::Mat(rows, cols, type, data_);
}

void FrameBlock::close() {
  if (!data_) throw IpcError("frame block is not open");
  ::munmap(data_, size_);
  // Only the mapping goes; the name stays until unlink or release. The null pointer makes later
  // copies and views throw and keeps release from unmapping twice.
  data_ = nullptr;
}

void FrameBlock::unlink() {
  if (name_.empty()) throw IpcError("frame block has no name");
  if (unlinked_ || ::shm_unlink(name_.c_str()) != 0) {
    // Set on failure too, so that release does not try the name again.
    unlinked_ = true;
    throw IpcError("frame block " + name_ + " does not exist");
  }
  unlinked_ = true;
}

}  // namespace platform::ipc
