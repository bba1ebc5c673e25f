#pragma once
// The version sources: the files that name the release, the vision side's and the radio
// repeater's versions. (The version JSON itself is written by commonClass::insertVersionJson.)

#include <spdlog/spdlog.h>

#include <string>

namespace rollhub {

// The first line of the file without its line feed; "NULL" when it cannot be opened or is
// refused (platform::OwnFile: a link, or a file another user owns or every user can write),
// which is then logged as an error through `log` when given.
std::string getVisionVersion(const std::string& path, spdlog::logger* log = nullptr);
std::string getwavelinkVersion(const std::string& path, spdlog::logger* log = nullptr);
// The string member "Version" of the JSON object in the file; "NULL" otherwise.
std::string getTotalVersion(const std::string& path, spdlog::logger* log = nullptr);

}  // namespace rollhub
