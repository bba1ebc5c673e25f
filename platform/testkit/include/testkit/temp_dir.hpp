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
// The permission bits (07777) of what is at `path`, a link not followed; 07777 when nothing
// is there, which no file the programs make has.
unsigned mode_of(const std::filesystem::path& path);
// The text of every file in `folder` whose name ends with `extension` (all files when it is
// empty), in name order, one after the other; with `depth` 1 also the files of its immediate
// subfolders (a records folder of run folders). A missing folder reads as "".
std::string files_text(const std::filesystem::path& folder, const std::string& extension = "", int depth = 0);

}  // namespace testkit
