#pragma once
// The version sources: the files that name the release, the vision side's and the radio
// repeater's versions. (The version JSON itself is written by commonClass::insertVersionJson.)

#include <string>

namespace rollhub {

// The first line of the file without its line feed; "NULL" when it cannot be opened.
std::string getVisionVersion(const std::string& path);
std::string getwavelinkVersion(const std::string& path);
// The string member "Version" of the JSON object in the file; "NULL" otherwise.
std::string getTotalVersion(const std::string& path);

}  // namespace rollhub
