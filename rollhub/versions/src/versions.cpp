/*
 * Reads version texts from files and reports failure to open or use one as the text "NULL", so
 * callers always get a string. The plain reader stops at the first line feed; the JSON reader
 * loads the text through readOwnFile, then parses it.
 */
#include "rollhub/versions.hpp"

#include <rapidjson/document.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "rollhub/common.hpp"
#include "rollhub/json_text.hpp"

namespace rollhub {

std::string getVisionVersion(const std::string& path, spdlog::logger* log) {
  const platform::OwnFile file(path);
  if (!file.ok()) {
    if (log)
      if (const auto text = notReadText(path, file.refusal(), file.error())) log->error("version file {} {}", path, *text);
    return "NULL";
  }
  // Only the first line is read, however long the file.
  std::string line;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(file.fd(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error both end here and return what was gathered, so an empty file
    // gives "" and not "NULL".
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<size_t>(n));
    const size_t end = chunk.find('\n');
    // Without a line feed, end is npos and substr takes the whole chunk.
    line.append(chunk.substr(0, end));
    if (end != std::string_view::npos) break;
  }
  return line;
}

std::string getwavelinkVersion(const std::string& path, spdlog::logger* log) { return getVisionVersion(path, log); }

std::string getTotalVersion(const std::string& path, spdlog::logger* log) {
  const auto read = readOwnFile(path, log, "version file");
  if (read.outcome != platform::BoundedRead::Outcome::read) return "NULL";
  rapidjson::Document doc;
  if (!parseJsonText(doc, read.text) || !doc.IsObject()) return "NULL";
  const auto it = doc.FindMember("Version");
  if (it == doc.MemberEnd() || !it->value.IsString()) return "NULL";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace rollhub
