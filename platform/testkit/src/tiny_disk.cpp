/*
 * Mounts a size-limited tmpfs on a directory, so that running out of space can be tested for real:
 * one filler file takes up the room, and deleting it gives the room back. A failed mount does not
 * throw; it leaves mounted_ unset and the cause in reason_.
 */
#include "testkit/tiny_disk.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace testkit {

namespace {
const char* const kFiller = ".filler";
}

TinyDisk::TinyDisk(std::filesystem::path at, std::size_t bytes) : at_(std::move(at)) {
  std::error_code ec;
  std::filesystem::create_directories(at_, ec);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
    mounted_ = true;
  else
    reason_ = "cannot mount a tmpfs at " + at_.string() + ": " + std::strerror(errno);
}

TinyDisk::~TinyDisk() {
  // MNT_DETACH unhooks the mount at once even while files on it are open, where a plain unmount
  // fails with EBUSY.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void TinyDisk::fill() {
  const int fd = ::open((at_ / kFiller).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::vector<char> chunk(64 * 1024, 'f');
  while (::write(fd, chunk.data(), chunk.size()) > 0) {
  }
  // What is left is less than a chunk: byte by byte to the last one.
  while (::write(fd, chunk.data(), 1) > 0) {
  }
  ::close(fd);
}

void TinyDisk::give_back() {
  std::error_code ec;
  std::filesystem::remove(at_ / kFiller, ec);
}

}  // namespace testkit
