#include "vision/conf.hpp"

#include <sys/utsname.h>
#include <unistd.h>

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
  return json::parse(text, limit, /*allow_exceptions=*/true, /*ignore_comments=*/true);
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

Conf::Conf(FromDocument, json document, std::shared_ptr<spdlog::logger> logger)
    : doc_(std::make_shared<const Items>()), logger_(std::move(logger)) {
  if (!document.is_object())
    throw std::invalid_argument(fmt::format("a configuration document is a map, not {}", document.type_name()));
  std::lock_guard write(write_mutex_);
  publish(document);
}

std::shared_ptr<Conf> Conf::from_json(json document, std::shared_ptr<spdlog::logger> logger) {
  return std::make_shared<Conf>(FromDocument{}, std::move(document), std::move(logger));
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

void Conf::publish(const json& document) {
  // Unchanged sections keep their pointer, so holders see the same object as before.
  const Document old = snapshot();
  auto next = std::make_shared<Items>();
  next->reserve(document.size());
  for (auto it = document.begin(); it != document.end(); ++it) {
    Section section;
    for (const auto& [k, v] : *old)
      if (k == it.key() && same(*v, it.value())) section = v;
    if (!section) section = std::make_shared<const json>(it.value());
    next->emplace_back(it.key(), std::move(section));
  }
  std::lock_guard lock(mutex_);
  doc_ = std::move(next);
}

void Conf::replace_section(const Document& old, const std::string& key, json value) {
  auto next = std::make_shared<Items>(*old);
  auto section = std::make_shared<const json>(std::move(value));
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
        const json conf_d = parse_text(read_text(*conf_d_Path_, max_file_bytes_), *conf_d_Path_);
        update(document, conf_d);
        settings_of(document)["conf_d_Path"] = *conf_d_Path_;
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
