#pragma once
// One line of a comma-separated file, as the cart's own files write them (no quoting).

#include <sstream>
#include <string>
#include <vector>

namespace platform {

// The fields of `line`, empty ones kept, a trailing comma giving a last empty field.
inline std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) out.push_back(field);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

}  // namespace platform
