#pragma once
// The heartbeat record: the cart's whole state as one compact JSON text, built section by
// section from the state record, the configuration's log switches, the record's texts and
// the host name and address. The Carrum link builds one per send-loop cycle, logs it and
// copies it into the heartbeat segment.

#include <cstdint>
#include <string>

#include "rollhub/config.hpp"
#include "rollhub/state.hpp"

namespace rollhub {

struct HeartBeatInputs {
  const CommonInfo& state;
  const Config::Log& log;
  const StateTexts::Values& texts;
  const std::string& hostName;
  const std::string& ipAddress;
  uint64_t nowMs;  // system clock, milliseconds since 1970
};

// One record; each member only under its log switch, in the record's fixed order.
std::string buildHeartBeatRecord(const HeartBeatInputs& in);

}  // namespace rollhub
