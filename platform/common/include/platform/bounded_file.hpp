#pragma once
// Configuration files read whole, up to a bound, and the bound as a command line gives it:
// rollhub and the vision host refuse a file over it and keep their last good configuration.
// Every file is opened as platform/own_file.hpp says: another user's file, or a link, is refused.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/own_file.hpp"

namespace platform {

// The bound of a configuration file unless a setting raises it: far above any real one.
inline constexpr std::size_t kConfigFileBytes = 1u << 20;
// No bound: the whole file, whatever its size (a firmware image).
inline constexpr std::size_t kWholeFile = SIZE_MAX - 1;

// A bound in bytes as a command line gives it: a whole number from 1 up to 1 TiB.
inline std::optional<std::size_t> parse_byte_bound(std::string_view text) {
  if (text.empty() || text.size() > 13 || text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const unsigned long long n = std::stoull(std::string(text));
  if (n == 0 || n > (1ull << 40)) return std::nullopt;
  return static_cast<std::size_t>(n);
}

struct BoundedRead {
  enum class Outcome { read, failed, refused, too_large } outcome = Outcome::read;
  std::string text;                   // the whole file, when read
  int error = 0;                      // errno of the open or read that failed (ENOENT: no file)
  std::string refusal;                // refused: why the file there is not used (OwnFile)
  std::optional<std::uint64_t> size;  // too large: the file's size, when its status told it
};

// The whole file at `path` when it holds at most `max_bytes`. The size is taken from the
// opened file and the read stops one byte past the bound, so a file that grows while it is
// read is refused all the same.
inline BoundedRead read_bounded(const std::string& path, std::size_t max_bytes) {
  BoundedRead r;
  const OwnFile file(path);
  if (!file.ok()) {
    r.outcome = file.refusal() ? BoundedRead::Outcome::refused : BoundedRead::Outcome::failed;
    r.error = file.error();
    r.refusal = file.refusal().value_or("");
    return r;
  }
  const int fd = file.fd();
  if (static_cast<std::uint64_t>(file.status().st_size) > max_bytes) {
    r.outcome = BoundedRead::Outcome::too_large;
    r.size = static_cast<std::uint64_t>(file.status().st_size);
    return r;
  }
  char buf[8192];
  for (;;) {
    if (r.text.size() > max_bytes) {
      r.outcome = BoundedRead::Outcome::too_large;
      break;
    }
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes + 1 - r.text.size()));
    if (n > 0) {
      r.text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      r.outcome = BoundedRead::Outcome::failed;
      r.error = errno;
      break;
    }
  }
  if (r.outcome != BoundedRead::Outcome::read) r.text.clear();
  return r;
}

}  // namespace platform
