#include "rollhub/versions.hpp"

#include <rapidjson/document.h>

#include <fstream>

#include "rollhub/common.hpp"
#include "rollhub/json_text.hpp"

namespace rollhub {

std::string getVisionVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "NULL";
  std::string line;
  std::getline(in, line, '\n');
  return line;
}

std::string getwavelinkVersion(const std::string& path) { return getVisionVersion(path); }

std::string getTotalVersion(const std::string& path) {
  std::ifstream probe(path, std::ios::binary);
  if (!probe) return "NULL";
  rapidjson::Document doc;
  if (!parseJsonText(doc, read_text_file(path)) || !doc.IsObject()) return "NULL";
  const auto it = doc.FindMember("Version");
  if (it == doc.MemberEnd() || !it->value.IsString()) return "NULL";
  return std::string(it->value.GetString(), it->value.GetStringLength());
}

}  // namespace rollhub
