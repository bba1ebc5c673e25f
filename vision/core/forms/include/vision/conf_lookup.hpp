#pragma once
// The configuration lookups the controller and the calibrations share: a top-level section,
// a member of a map, the entry an "index" names, a number, a value's text form and a mode's
// number. A missing key fails the same way wherever it is looked up.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "vision/forms.hpp"

namespace vision {

// A missing configuration key; its text is the key's quoted form, as a key lookup reports it.
struct KeyError : std::out_of_range {
  using std::out_of_range::out_of_range;
};

// A top-level section of the configuration; KeyError when it is missing (or null). Any
// configuration whose get(name) hands back a nullable pointer will do.
template <class Config>
auto section(const Config& conf, const std::string& name) -> decltype(conf.get(name)) {
  auto s = conf.get(name);
  if (!s) throw KeyError(quoted_text(name));
  return s;
}

// j[k] for a configuration map; KeyError when j is no map or has no such key.
inline const json& key(const json& j, const std::string& k) {
  if (!j.is_object()) throw KeyError(fmt::format("{} (in a {} value)", quoted_text(k), type_name(j)));
  auto it = j.find(k);
  if (it == j.end()) throw KeyError(quoted_text(k));
  return *it;
}

// The member name an indexed section's "index" holds; KeyError for an index that is no text.
inline std::string index_text(const json& index) {
  if (index.is_string()) return index.get<std::string>();
  throw KeyError(repr(index));
}

// The entry of an indexed section that its "index" names.
inline const json& entry_of(const json& section, const json& index) { return key(section, index_text(index)); }

// The same for the section called `name`, whose error names the setting and its value
// ("camera.index is 7, which names no entry of camera"), so a wrong index in a reloaded
// file is found from the log line alone.
inline const json& indexed_entry(const json& section, const std::string& name) {
  const json& index = key(section, "index");
  if (!index.is_string() || !section.contains(index.get<std::string>()))
    throw KeyError(fmt::format("{}.index is {}, which names no entry of {}", name, repr(index), name));
  return section.at(index.get<std::string>());
}

// A configuration number; an error for anything else.
inline double number(const json& v, const std::string& name) {
  if (!v.is_number()) throw std::runtime_error(fmt::format("{} is a {}, not a number", name, type_name(v)));
  return v.get<double>();
}

// The text form of a value as a format placeholder shows it: texts bare, the rest as repr.
inline std::string str_text(const json& j) { return j.is_string() ? j.get<std::string>() : repr(j); }

// The number of a cart mode, as current_cart_mode holds it.
template <class Mode>
  requires std::is_enum_v<Mode>
constexpr std::int64_t mode_value(Mode m) {
  return static_cast<std::int64_t>(m);
}

}  // namespace vision
