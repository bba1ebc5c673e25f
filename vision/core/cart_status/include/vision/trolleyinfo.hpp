#pragma once
// The cart-status record: the latest cart-status line rollhub sent, one text per field of
// CART_STATUS, replaced whole by each accepted line.

#include <spdlog/logger.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "vision/conf.hpp"
#include "vision/enums.hpp"
#include "vision/status_line.hpp"

namespace vision {

class TrolleyInfo {
 public:
  TrolleyInfo(std::shared_ptr<Conf> conf, std::shared_ptr<spdlog::logger> logger = nullptr,
              std::optional<std::string> data = std::nullopt);

  // Takes the last complete line of the text; errors are printed, never raised. Returns
  // false in every case.
  bool update(const std::optional<std::string>& data);
  StatusParse _parse_data(const std::optional<std::string>& data);

  // The field under the key, or nothing (also for a key outside the record).
  std::optional<std::string> operator[](int key) const;
  std::optional<std::string> operator[](CART_STATUS key) const { return (*this)[static_cast<int>(key)]; }

  // "CartState:12, Pause:0, ..." over the seven named fields.
  std::string str() const;

  std::shared_ptr<Conf> conf;
  std::shared_ptr<spdlog::logger> logger;
  std::optional<std::string> data;
  std::map<int, std::optional<std::string>> dict;
};

}  // namespace vision
