#pragma once
// The outcome of a firmware burn: written by the Carrum link's update, read by the lamp.

#include <atomic>

namespace rollhub {

struct BurnStatus {
  std::atomic<bool> burnSuccess{false};
  std::atomic<bool> burnFail{false};
};

}  // namespace rollhub
