// vision-worker KIND --boot FD: replaces itself with the program of that kind, built beside
// it in kinds/KIND/, with the same arguments, so each worker maps only what its kind uses.
// Bad arguments are reported as the kinds' own programs report them.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "launch_kinds.hpp"

int main(int argc, char** argv) {
  const std::string kind = argc > 1 ? argv[1] : "";
  std::string error;
  if (argc != 4 || std::strcmp(argv[2], "--boot") != 0) {
    error = "usage: vision-worker KIND --boot FD";
  } else if (std::find(kWorkerKinds.begin(), kWorkerKinds.end(), kind) == kWorkerKinds.end()) {
    // Only a registered name ever becomes part of a path.
    error = "unknown worker kind '" + kind + "'";
  } else {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      error = "cannot find this program: " + ec.message();
    } else {
      const std::string program = (self.parent_path() / "kinds" / kind / "vision-worker").string();
      ::execv(program.c_str(), argv);
      error = "cannot run " + program + ": " + std::strerror(errno);
    }
  }
  std::cerr << "Process " << kind << ": " << error << std::endl;
  return 1;
}
