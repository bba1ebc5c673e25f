#pragma once
// Files both programs read and write where another user may have been first (a shared folder
// such as /tmp): a file they read must be their own user's (or root's) and writable by nobody
// beyond its owner and group, and is never reached through a link; a file they write gets the
// mode they choose, whatever the creation mask, and is never written through a link.
//
// Group-writable files are accepted: under a creation mask of 002 (user private groups) every
// file a user makes, a fresh clone's configuration included, is group-writable, and the group
// is the installation's to grant, as for the FIFOs (0660).

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

namespace platform {

// "nobody (uid 65534)", or the number alone ("uid 61000") for a user without a name.
inline std::string user_text(uid_t uid) {
  passwd pw{};
  passwd* found = nullptr;
  char buf[1024];
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

// "owner alice (uid 1000), mode 0644": who owns a file and its permission bits.
inline std::string owner_and_mode(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return "owner " + user_text(st.st_uid) + ", mode " + mode;
}

// The owner rule of everything the programs take from a path another user may reach first
// (files and FIFOs): owned by the program's own user or root, and writable by no user beyond
// its owner and group.
inline bool owned_by_us(const struct stat& st) {
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & S_IWOTH) == 0;
}

// Why a file found at a path the programs read is not theirs to use, or nothing when it is.
// Worded to follow "is": "'PATH' is owned by another user than this program's or root (...)".
// A FIFO of its own is read as a file is (a test feeds a growing file so).
inline std::optional<std::string> untrusted_file(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a link, never followed (" + owner_and_mode(st) + ")";
  if (S_ISDIR(st.st_mode)) return "a folder, not a regular file (" + owner_and_mode(st) + ")";
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return "not a regular file (" + owner_and_mode(st) + ")";
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "owned by another user than this program's or root (" + owner_and_mode(st) + ")";
  if (st.st_mode & S_IWOTH) return "writable by every user (" + owner_and_mode(st) + ")";
  return std::nullopt;
}

// A file of more than one name in a folder that another user can write (one not of this
// program's user or root, or writable by every user): that user may have made the second name
// to a file that only its owner may read (with the kernel's link protection off), so it is
// not taken, whoever owns it. Nothing when `st` (of the file) and `folder` (of the folder it
// was found in) pass.
inline std::optional<std::string> shared_link(const struct stat& st, const struct stat& folder) {
  if (S_ISDIR(st.st_mode) || st.st_nlink <= 1 || owned_by_us(folder)) return std::nullopt;
  return "one of " + std::to_string(st.st_nlink) + " hard links to a file, in a folder another user can write (" +
         owner_and_mode(st) + ")";
}

// A file opened for reading when untrusted_file and shared_link find nothing against it,
// neither before the open (so another user's FIFO cannot hold it) nor on the opened
// descriptor (so the file checked is the file read). It is looked up and opened in its
// folder, held, so the folder judged is the one it was found in. A folder fails with EISDIR.
class OwnFile {
 public:
  explicit OwnFile(const std::string& path) {
    // "DIR/NAME" is NAME in DIR; a path that ends in a slash names the folder itself.
    const std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) {
      folder = path;
      name = ".";
    }
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
      error_ = errno;
      return;
    }
    open_in(dir, name);
    ::close(dir);
  }
  ~OwnFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnFile(const OwnFile&) = delete;
  OwnFile& operator=(const OwnFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const struct stat& status() const { return status_; }
  // Not opened: the errno of the open (ENOENT when nothing is there), 0 when refused.
  int error() const { return refusal_ ? 0 : error_; }
  // Not opened because the file there is not the programs' to use: why.
  const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  void open_in(int dir, const std::string& name) {
    struct stat found {}, folder {};
    if (::fstatat(dir, name.c_str(), &found, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(dir, &folder) != 0) {
      error_ = errno;
      return;
    }
    if (S_ISDIR(found.st_mode)) {
      error_ = EISDIR;
      return;
    }
    if ((refusal_ = untrusted_file(found)) || (refusal_ = shared_link(found, folder))) return;
    // No link is followed; only a FIFO found as its own is waited on for a writer.
    fd_ = ::openat(dir, name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (S_ISFIFO(found.st_mode) ? 0 : O_NONBLOCK));
    if (fd_ < 0) {
      error_ = errno;
      if (error_ == ELOOP) refusal_ = "a link, never followed";
      return;
    }
    if (::fstat(fd_, &status_) != 0) {
      error_ = errno;
    } else if ((refusal_ = untrusted_file(status_)) || (refusal_ = shared_link(status_, folder))) {
    } else if ((status_.st_mode & S_IFMT) != (found.st_mode & S_IFMT)) {
      refusal_ = "replaced while it was opened (" + owner_and_mode(status_) + ")";
    } else {
      return;
    }
    ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
  int error_ = 0;
  struct stat status_ {};
  std::optional<std::string> refusal_;
};

// Opens `path` for writing, creating it when missing, with exactly `mode` whatever the
// creation mask (a mask of 0 included). `flags` adds O_APPEND or O_TRUNC. A link at the path
// is not followed (ELOOP), and a file that is not a regular file of this program's user is
// neither changed nor written (EPERM). -1 with errno on failure.
inline int open_for_writing(const std::string& path, int flags, mode_t mode) {
  const bool truncate = (flags & O_TRUNC) != 0;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                          (flags & ~(O_TRUNC | O_ACCMODE)),
                        mode);
  if (fd < 0) return -1;
  struct stat st {};
  int error = 0;
  if (::fstat(fd, &st) != 0)
    error = errno;
  else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    error = EPERM;
  else if (::fchmod(fd, mode) != 0 || (truncate && ::ftruncate(fd, 0) != 0))
    error = errno;
  if (error == 0) return fd;
  ::close(fd);
  errno = error;
  return -1;
}

}  // namespace platform
