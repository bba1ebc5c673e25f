/*
 * Makes and removes a test's private folder, and reads and writes small files whole. write_file()
 * and read_file() throw when the file cannot be opened; files_text() builds on read_file() but
 * passes over such files, so it can run while programs still add and remove them.
 */
#include "testkit/temp_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace testkit {

TempDir::TempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so it needs a writable, NUL-terminated copy; the final name
  // is read back from it.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buf.data();
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure without throwing, which would end the program
  // from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

std::string files_text(const std::filesystem::path& folder, const std::string& extension, int depth) {
  std::vector<std::filesystem::path> entries;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(folder, ec)) entries.push_back(e.path());
  // Directory listings come in no fixed order; sorting makes the joined text repeatable.
  std::sort(entries.begin(), entries.end());
  std::string all;
  for (const auto& p : entries) {
    if (std::filesystem::is_directory(p, ec)) {
      // Each level passes one less: from depth 1, the files in a subfolder are read at depth 0 and
      // its own subfolders are skipped.
      if (depth > 0) all += files_text(p, extension, depth - 1);
    } else if (extension.empty() || p.extension() == extension) {
      try {
        all += read_file(p);
      } catch (const std::exception&) {
        // A file removed between the listing and the read has nothing to say.
      }
    }
  }
  return all;
}

}  // namespace testkit
