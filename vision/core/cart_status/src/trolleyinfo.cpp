/*
 * Keeps the latest accepted cart status by parsing each text completely before touching the map,
 * so a rejected line leaves the earlier fields standing.
 */
#include "vision/trolleyinfo.hpp"

#include <iostream>

namespace vision {

TrolleyInfo::TrolleyInfo(std::shared_ptr<Conf> conf_, std::shared_ptr<spdlog::logger> logger_,
                         std::optional<std::string> data_)
    : conf(std::move(conf_)), logger(std::move(logger_)), data(std::move(data_)) {
  // Every index gets an entry before the first parse, so the debug record below lists unset fields
  // as None.
  for (int i = 0; i < static_cast<int>(CART_STATUS::END); ++i) dict[i] = std::nullopt;
  if (logger) logger->debug("{}", fields_text(dict));
  update(data);
}

StatusParse TrolleyInfo::_parse_data(const std::optional<std::string>& text) {
  return StatusLine<CART_STATUS>(text, logger.get());
}

// The return value tells nothing about success; callers must read the fields. Errors go to
// standard output even when a logger is set. The data member keeps the constructor's text and is
// not updated here.
bool TrolleyInfo::update(const std::optional<std::string>& text) {
  try {
    auto r = _parse_data(text);
    if (r.ok && r.fields)
      for (const auto& [k, v] : *r.fields) dict[k] = v;
  } catch (const std::exception& e) {
    std::cout << "TrolleyInfo update: " << e.what() << std::endl;
  }
  return false;
}

std::optional<std::string> TrolleyInfo::operator[](int key) const {
  auto it = dict.find(key);
  return it == dict.end() ? std::nullopt : it->second;
}

std::string TrolleyInfo::str() const {
  static constexpr CART_STATUS shown[] = {CART_STATUS::CARTSTATE,  CART_STATUS::PAUSE, CART_STATUS::SPEED_HIGHLOW,
                                          CART_STATUS::CURVETURN,  CART_STATUS::NOLINETURN, CART_STATUS::ODO,
                                          CART_STATUS::STATIONCHK};
  std::string s;
  for (auto f : shown) {
    if (!s.empty()) s += ", ";
    auto v = (*this)[f];
    s += std::string(display_name(f)) + ":" + (v ? *v : std::string(kNone));
  }
  return s;
}

}  // namespace vision
