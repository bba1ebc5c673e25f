#pragma once
// A fresh private folder per test, removed with everything in it at the end, so suites
// that make FIFOs, segments' key files or run folders can run in parallel.

#include <filesystem>
#include <string>

namespace testkit {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "cart-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Writes text to a file, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& text);
std::string read_file(const std::filesystem::path& path);

}  // namespace testkit
