#pragma once
// JSON text nested `levels` deep, for proving that a reader refuses it instead of running
// out of stack: `{"k": {"k": ... 1 ... }}` inside an object that also holds `outer`.

#include <string>

namespace testkit {

inline std::string deep_json(std::size_t levels, const std::string& outer = "") {
  std::string text = "{" + outer + (outer.empty() ? "" : ", ") + "\"deep\": ";
  text.reserve(text.size() + levels * 6 + 4);
  for (std::size_t i = 0; i < levels; ++i) text += "{\"k\":";
  text += "1";
  text.append(levels, '}');
  text += "}";
  return text;
}

}  // namespace testkit
