#pragma once
// Where a box's control socket lies, and the one limit its path has.

#include <sys/un.h>

#include <filesystem>
#include <optional>
#include <string>

namespace carrumsim {

inline std::string controlSocketPath(const std::filesystem::path& dir) { return (dir / "control.sock").string(); }

// Why `path` cannot name a Unix socket (its bytes and the end byte must fit the address), or
// nothing. A run folder deep under a long TMPDIR passes the limit.
inline std::optional<std::string> controlSocketPathTooLong(const std::string& path) {
  constexpr std::size_t kMost = sizeof(sockaddr_un::sun_path) - 1;
  if (path.size() <= kMost) return std::nullopt;
  return "the control socket path " + path + " is " + std::to_string(path.size()) + " bytes long, beyond the " +
         std::to_string(kMost) + " a Unix socket's path may have: give a shorter --dir (under scripts/run, use a shorter TMPDIR)";
}

}  // namespace carrumsim
