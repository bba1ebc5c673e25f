#include "world/shared_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace world::detail {

void* map_shared_writable(const std::string& path, std::size_t bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  // Sized, never shrunk below the record: a reader still mapping the file from an earlier
  // writer keeps valid memory instead of faulting.
  struct stat st{};
  if (::fstat(fd, &st) != 0 ||
      (static_cast<std::size_t>(st.st_size) != bytes && ::ftruncate(fd, static_cast<off_t>(bytes)) != 0)) {
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::generic_category(), "size " + path);
  }
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) throw std::system_error(err, std::generic_category(), "mmap " + path);
  return p;
}

const void* FollowedMapping::get() {
  // The writer may have created the file anew (another inode): follow the path.
  struct stat st{};
  if (::stat(path_.c_str(), &st) != 0) {
    reset();
    return nullptr;
  }
  if (p_ && st.st_dev == dev_ && st.st_ino == ino_) return p_;
  reset();
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat fst{};
  void* p = MAP_FAILED;
  if (::fstat(fd, &fst) == 0 && static_cast<std::size_t>(fst.st_size) >= bytes_)
    p = ::mmap(nullptr, bytes_, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  p_ = p;
  dev_ = fst.st_dev;
  ino_ = fst.st_ino;
  return p_;
}

}  // namespace world::detail
