#pragma once
// Pieces shared by the logging sources.

#include <spdlog/common.h>

#include <string>

namespace vision::logging {

// The level number of a record made at an spdlog level (trace counts as 5; off never passes).
int record_number(spdlog::level::level_enum level);
// DEBUG, INFO, WARNING, ERROR, CRITICAL; other levels as "Level 5".
std::string level_name(spdlog::level::level_enum level);

}  // namespace vision::logging
