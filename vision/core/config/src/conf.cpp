#include "vision/conf.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace vision {
namespace {

// Reads a whole file of at most `max_bytes`; the error names the path the way the file
// system reports it.
std::string read_text(const std::string& path, std::size_t max_bytes) {
  auto read = platform::read_bounded(path, max_bytes);
  switch (read.outcome) {
    case platform::BoundedRead::Outcome::read:
      break;
    case platform::BoundedRead::Outcome::failed:  // a folder gives "Is a directory"
      throw std::runtime_error(fmt::format("[Errno {}] {}: '{}'", read.error, std::strerror(read.error), path));
    case platform::BoundedRead::Outcome::refused:
      throw std::runtime_error(fmt::format("'{}' is {}; not read", path, read.refusal));
    case platform::BoundedRead::Outcome::too_large:
      throw std::runtime_error(fmt::format(
          "'{}' is larger than {} bytes{}, the bound of a configuration file (vision-host --max-config-bytes); not read",
          path, max_bytes, read.size ? fmt::format(" ({} bytes)", *read.size) : std::string()));
  }
  return std::move(read.text);
}

// Parses JSON with // and /* */ comments ignored. A text nested deeper than kMaxConfDepth
// is refused while it is read: copying, merging or printing it would recurse that deep.
json parse_text(const std::string& text, const std::string& path) {
  const json::parser_callback_t limit = [&path](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= static_cast<int>(kMaxConfDepth))
      throw std::runtime_error(fmt::format("'{}' is nested deeper than {} levels", path, kMaxConfDepth));
    return true;
  };
  try {
    return json::parse(text, limit, /*allow_exceptions=*/true, /*ignore_comments=*/true);
  } catch (const json::parse_error& e) {
    // The library's words say where in the text, not which file.
    throw std::runtime_error(fmt::format("'{}' is not JSON: {}", path, e.what()));
  }
}

std::string node_name() {
  utsname u{};
  if (uname(&u) != 0) throw std::runtime_error(fmt::format("[Errno {}] {}", errno, std::strerror(errno)));
  return u.nodename;
}

// The map under "settings", which must exist and be a map to take entries.
json& settings_of(json& document) {
  auto it = document.find("settings");
  if (it == document.end()) throw std::runtime_error("'settings'");
  if (!it->is_object())
    throw std::runtime_error(fmt::format("'settings' is {}, not a map", it->type_name()));
  return *it;
}

// Equal in kind as well as value: 1 and 1.0 differ here, as do maps in another key order.
bool same(const json& a, const json& b) {
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
      if (x.key() != y.key() || !same(x.value(), y.value())) return false;
    return true;
  }
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// A section held under its own name: its parent is a map of that one entry, so the JSON
// library's diagnostics count a value's place from the document's top ("/camera/...").
Conf::Section named_section(const std::string& key, json value) {
  auto holder = std::make_shared<json>(json::object());
  json& slot = (*holder)[key];
  slot = std::move(value);
  return Conf::Section(holder, &slot);
}

// ---- explain: a JSON library error as the file, the key and the value -----------------

using Tokens = std::vector<std::string>;

// The place and the words of a library error: "[json.exception.type_error.302]
// (/camera/synthetic/framerate) type must be number, but is string".
struct LibraryError {
  Tokens place;
  std::string words;
};

std::optional<LibraryError> library_error(const std::string& what) {
  const auto head = what.find("] (/");
  if (what.rfind("[json.exception.", 0) != 0 || head == std::string::npos) return std::nullopt;
  const auto end = what.find(") ", head);
  if (end == std::string::npos) return std::nullopt;
  LibraryError out;
  out.words = what.substr(end + 2);
  const std::string pointer = what.substr(head + 3, end - head - 3);  // "/camera/synthetic/framerate"
  std::size_t at = 1;
  while (at <= pointer.size()) {
    const auto next = std::min(pointer.find('/', at), pointer.size());
    std::string token = pointer.substr(at, next - at);
    for (std::size_t i = 0; (i = token.find('~', i)) != std::string::npos; ++i)
      token.replace(i, 2, i + 1 < token.size() && token[i + 1] == '1' ? "/" : "~");
    out.place.push_back(std::move(token));
    at = next + 1;
  }
  return out;
}

// What the library's words say of the value at the place, to check that the document's value
// there is the one met: its kind ("but is string", "with string"), a key it lacks, an index
// beyond its end. Nothing when the words say none of these (the error is then left as it is).
std::function<bool(const json&)> described(const std::string& words) {
  auto kind_after = [&](const std::string& marker) -> std::optional<std::string> {
    const auto at = words.rfind(marker);
    if (at == std::string::npos || words.find(' ', at + marker.size()) != std::string::npos) return std::nullopt;
    return words.substr(at + marker.size());
  };
  if (auto kind = kind_after("but is ")) return [k = *kind](const json& v) { return k == v.type_name(); };
  if (auto kind = kind_after(" with ")) return [k = *kind](const json& v) { return k == v.type_name(); };
  if (words.rfind("key '", 0) == 0 && words.size() > 15 && words.ends_with("' not found")) {
    const std::string missing = words.substr(5, words.size() - 16);
    return [missing](const json& v) { return v.is_object() && !v.contains(missing); };
  }
  unsigned long index = 0;
  if (std::sscanf(words.c_str(), "array index %lu is out of range", &index) == 1)
    return [index](const json& v) { return v.is_array() && v.size() <= index; };
  return {};
}

const json* at_place(const json& document, const Tokens& place) {
  const json* node = &document;
  for (const auto& token : place) {
    if (node->is_object()) {
      auto it = node->find(token);
      if (it == node->end()) return nullptr;
      node = &*it;
    } else if (node->is_array()) {
      if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      const auto i = std::stoul(token);
      if (i >= node->size()) return nullptr;
      node = &(*node)[i];
    } else {
      return nullptr;
    }
  }
  return node;
}

std::string dotted(const Tokens& place) {
  std::string out;
  for (const auto& t : place) out += (out.empty() ? "" : ".") + t;
  return out;
}

json masked(const json& j) {
  if (j.is_object()) {
    json out = json::object();
    for (auto it = j.begin(); it != j.end(); ++it)
      out[it.key()] = it.key() == "vncpasswd" ? json(kPasswordMask) : masked(it.value());
    return out;
  }
  if (j.is_array()) {
    json out = json::array();
    for (const auto& v : j) out.push_back(masked(v));
    return out;
  }
  return j;
}

}  // namespace

json& update(json& d, const json& u) {
  if (!u.is_object())
    throw std::invalid_argument(fmt::format("cannot merge {} into a map", u.type_name()));
  for (auto it = u.begin(); it != u.end(); ++it) {
    if (!d.is_object())
      throw std::invalid_argument(
          fmt::format("cannot merge entry '{}' into {}, which is not a map", it.key(), d.type_name()));
    const json& v = it.value();
    if (v.is_object()) {
      auto found = d.find(it.key());
      if (found == d.end()) {
        json fresh = json::object();
        update(fresh, v);
        d[it.key()] = std::move(fresh);
      } else {
        update(*found, v);  // in place: entries merged before a failure stay
      }
    } else {
      d[it.key()] = v;
    }
  }
  return d;
}

std::string conf_text(const json& document) {
  return masked(document).dump(-1, ' ', false, json::error_handler_t::replace);
}

Conf::Conf(std::string conf_Path, std::optional<std::string> conf_d_Path,
           std::shared_ptr<spdlog::logger> logger, std::size_t max_file_bytes)
    : conf_Path_(std::move(conf_Path)),
      conf_d_Path_(std::move(conf_d_Path)),
      max_file_bytes_(max_file_bytes),
      doc_(std::make_shared<const Items>()),
      logger_(std::move(logger)) {
  readAll();
}

Conf::Conf(FromDocument, json document, std::shared_ptr<spdlog::logger> logger, json overlay)
    : doc_(std::make_shared<const Items>()), logger_(std::move(logger)) {
  if (!document.is_object())
    throw std::invalid_argument(fmt::format("a configuration document is a map, not {}", document.type_name()));
  if (overlay.is_object()) overlay_ = std::make_shared<const json>(std::move(overlay));
  std::lock_guard write(write_mutex_);
  publish(document);
}

std::shared_ptr<Conf> Conf::from_json(json document, std::shared_ptr<spdlog::logger> logger, json overlay) {
  return std::make_shared<Conf>(FromDocument{}, std::move(document), std::move(logger), std::move(overlay));
}

Conf::Document Conf::snapshot() const {
  std::lock_guard lock(mutex_);
  return doc_;
}

Conf::Section Conf::get(const std::string& key) const {
  const Document doc = snapshot();
  for (const auto& [k, v] : *doc)
    if (k == key) return v && !v->is_null() ? v : nullptr;
  return nullptr;
}

json Conf::copy() const {
  const Document doc = snapshot();
  json out = json::object();
  for (const auto& [k, v] : *doc) out[k] = *v;
  return out;
}

Conf::Items Conf::items() const { return *snapshot(); }

std::string Conf::str() const { return conf_text(copy()); }

json Conf::overlay() const {
  std::lock_guard lock(mutex_);
  return overlay_ ? *overlay_ : json();
}

std::string Conf::explain(const std::exception& e) const {
  const std::string what = e.what();
  const auto error = library_error(what);
  if (!error) return what;
  const json document = copy();
  // The place counts from the document's top when the value was read through the
  // configuration's own sections; from a copy of part of it, it counts from the copy's top
  // and is left as the library gives it.
  const Tokens& place = error->place;
  const json* value = at_place(document, place);
  const auto fits = described(error->words);
  if (!value || !fits || !fits(*value)) return what;

  // The file: the overlay's when it holds the key, else the main file's.
  const json over = overlay();
  auto setting = [&](const char* name) -> std::string {
    const json* settings = at_place(document, {"settings", name});
    return settings && settings->is_string() ? settings->get<std::string>() : std::string();
  };
  std::string file;
  if (over.is_object() && at_place(over, place))
    file = conf_d_Path_ ? *conf_d_Path_ : setting("conf_d_Path");
  else
    file = !conf_Path_.empty() ? conf_Path_ : setting("conf_Path");

  std::string text = dotted(place);
  if (!value->is_object()) {
    std::string shown = repr(*value);
    if (shown.size() > 60) shown = shown.substr(0, 57) + "...";
    text += " is " + shown;
  }
  if (!file.empty()) text += " in '" + file + "'";
  return text + ": " + error->words;
}

void Conf::publish(const json& document) {
  // Unchanged sections keep their pointer, so holders see the same object as before.
  const Document old = snapshot();
  auto next = std::make_shared<Items>();
  next->reserve(document.size());
  for (auto it = document.begin(); it != document.end(); ++it) {
    Section section;
    for (const auto& [k, v] : *old)
      if (k == it.key() && same(*v, it.value())) section = v;
    if (!section) section = named_section(it.key(), it.value());
    next->emplace_back(it.key(), std::move(section));
  }
  std::lock_guard lock(mutex_);
  doc_ = std::move(next);
}

void Conf::replace_section(const Document& old, const std::string& key, json value) {
  auto next = std::make_shared<Items>(*old);
  auto section = named_section(key, std::move(value));
  bool found = false;
  for (auto& [k, v] : *next)
    if (k == key) {
      v = section;
      found = true;
    }
  if (!found) next->emplace_back(key, section);
  std::lock_guard lock(mutex_);
  doc_ = std::move(next);
}

void Conf::set(const std::string& key, json value) {
  std::lock_guard write(write_mutex_);
  replace_section(snapshot(), key, std::move(value));
}

void Conf::modify(const std::string& key, const std::function<void(json&)>& edit) {
  std::lock_guard write(write_mutex_);
  const Document old = snapshot();
  json value = json::object();
  for (const auto& [k, v] : *old)
    if (k == key && !v->is_null()) value = *v;
  edit(value);
  replace_section(old, key, std::move(value));
}

void Conf::set_logger(std::shared_ptr<spdlog::logger> logger) {
  std::lock_guard lock(mutex_);
  logger_ = std::move(logger);
}

std::shared_ptr<spdlog::logger> Conf::logger() const {
  std::lock_guard lock(mutex_);
  return logger_;
}

// The whole document goes to the debug level only: a large configuration must not put a line
// of its size into the log at every reload.
void Conf::write2logger() const {
  if (auto log = logger()) log->debug("{}", str());
}

void Conf::report(bool error, const std::string& text) const {
  if (auto log = logger()) {
    if (error)
      log->error("{}", text);
    else
      log->debug("readall: {}", text);
  } else {
    std::cout << text << std::endl;
  }
}

bool Conf::readAll() {
  std::lock_guard write(write_mutex_);
  bool ok = true;
  bool taken_over = false;
  json document = copy();
  try {
    // The main file replaces top-level sections whole; keys it lacks keep their values.
    json conf = parse_text(read_text(conf_Path_, max_file_bytes_), conf_Path_);
    if (!conf.is_object())
      throw std::runtime_error(
          fmt::format("configuration '{}' is {}, not a map", conf_Path_, conf.type_name()));
    for (auto it = conf.begin(); it != conf.end(); ++it) document[it.key()] = std::move(it.value());
    taken_over = true;

    json& settings = settings_of(document);
    settings["host_name"] = node_name();
    settings["conf_Path"] = conf_Path_;

    if (conf_d_Path_) {
      try {
        auto conf_d = std::make_shared<const json>(parse_text(read_text(*conf_d_Path_, max_file_bytes_), *conf_d_Path_));
        update(document, *conf_d);
        settings_of(document)["conf_d_Path"] = *conf_d_Path_;
        std::lock_guard lock(mutex_);
        overlay_ = std::move(conf_d);
      } catch (const std::exception& e) {
        ok = false;
        report(true, e.what());
      }
    }
    publish(document);
    report(false, conf_text(document));
  } catch (const std::exception& e) {
    ok = false;
    if (taken_over) publish(document);
    report(true, e.what());
  }
  return ok;
}

}  // namespace vision
