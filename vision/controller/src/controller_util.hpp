#pragma once
// Small helpers shared by the controller's sources.

#include <memory>
#include <string>

#include "vision/controller.hpp"
#include "vision/forms.hpp"
#include "vision/worker.hpp"

namespace vision {

// A top-level section of the configuration; KeyError when it is missing (or null).
inline Conf::Section section(const Conf& conf, const std::string& name) {
  auto s = conf.get(name);
  if (!s) throw KeyError(quoted_text(name));
  return s;
}

// A top-level flag by its truth value; a missing one reads as false.
inline bool top_flag(const Conf& conf, const std::string& name) {
  const auto v = conf.get(name);
  return v && truthy(*v);
}

// j[k] for a configuration map; KeyError when j is no map or has no such key.
inline const json& key(const json& j, const std::string& k) {
  if (!j.is_object()) throw KeyError(fmt::format("{} (in a {} value)", quoted_text(k), type_name(j)));
  auto it = j.find(k);
  if (it == j.end()) throw KeyError(quoted_text(k));
  return *it;
}

// A list or map entry by position or key: the entry of an indexed section named by its "index".
inline const json& entry_of(const json& section, const json& index) {
  if (index.is_string()) return key(section, index.get<std::string>());
  throw KeyError(repr(index));
}

// The component a step uses without a presence test; an error (not a crash) when it is missing.
template <class T>
const std::shared_ptr<T>& present(const std::shared_ptr<T>& p, const char* name) {
  if (!p) throw std::runtime_error(fmt::format("'NoneType' object has no attribute 'stop' ({})", name));
  return p;
}

// The text form of a value as a format placeholder shows it: texts bare, the rest as repr.
inline std::string str_text(const json& j) { return j.is_string() ? j.get<std::string>() : repr(j); }

// The tuple form of a list: (1, 'a'), a 1-tuple (1,), the empty ().
inline std::string tuple_text(const json& list) {
  std::string s = "(";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) s += ", ";
    s += repr(list[i]);
  }
  if (list.size() == 1) s += ",";
  return s + ")";
}

}  // namespace vision
