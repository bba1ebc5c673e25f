#pragma once
// Members of the main class that its own threads share: the mode loop, the FIFO readers and
// the lamp. Each is a single atomic value; a pass works on the values it reads.

#include <atomic>
#include <cstdint>

namespace rollhub {

struct HubFlags {
  std::atomic<bool> modeChanged{false};
  std::atomic<bool> visionInfoFifoOpen{false};
  std::atomic<bool> visionModeFifoOpen{false};
  // update steps received on the command FIFO
  std::atomic<bool> carrumUpdate{false};
  std::atomic<bool> newUpdate{false};
  std::atomic<bool> restoreUpdate{false};
  std::atomic<bool> updateSuccess{false};
  std::atomic<bool> updateFail{false};
  std::atomic<bool> visionReady{false};  // the vision side finished its initialisation
  std::atomic<bool> settled{false};      // the lamp sets it five seconds after a mode change
  std::atomic<uint8_t> modeDigitCount{0};
  std::atomic<bool> blink{false};        // the lamp's blink phase
  // Steady-clock milliseconds of the last "LR" wheel-target message (route following).
  std::atomic<int64_t> lrStampMs{0};
};

}  // namespace rollhub
