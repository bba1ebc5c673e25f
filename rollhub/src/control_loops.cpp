// The four control loops on the driving thread's contract. Each cycle works on the state
// record and one configuration snapshot.

#include "rollhub/driving.hpp"

#include <thread>

namespace rollhub {

using namespace std::chrono_literals;

VTKControl::VTKControl(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key)
    : ControlLoop("VTKControl", "VTKControlRun", std::move(config), std::move(logger),
                  std::move(key)) {}
// The loop thread runs this class's cycle(), so it is stopped here, while the derived object is
// still whole; a base destructor would come too late.
VTKControl::~VTKControl() { stopThread(); }
// Does no work but returns true, so the loop carries on; moveControl returns false to end its own.
bool VTKControl::cycle(const Config&) { return true; }

VTMControl::VTMControl(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key)
    : ControlLoop("VTMControl", "VTMControlRun", std::move(config), std::move(logger),
                  std::move(key)) {}
VTMControl::~VTMControl() { stopThread(); }
bool VTMControl::cycle(const Config&) { return true; }

RCControl::RCControl(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key)
    : ControlLoop("RCControl", "RCControlRun", std::move(config), std::move(logger),
                  std::move(key)) {}
RCControl::~RCControl() { stopThread(); }
bool RCControl::cycle(const Config&) { return true; }

moveControl::moveControl(ConfigPtr config, std::shared_ptr<spdlog::logger> logger, StateKey key)
    : ControlLoop("moveControl", "moveControlRun", std::move(config), std::move(logger),
                  std::move(key)) {}
moveControl::~moveControl() { stopThread(); }

// The parameters are stored before the thread starts, so the first cycle already finds them. When
// a move is running, the call replaces the three values and returns at once, without a second
// thread.
void moveControl::start(MoveType type, int16_t speed, int16_t amount) {
  type_.store(static_cast<int32_t>(type));
  speed_.store(speed);
  amount_.store(amount);
  if (!running()) {
    ControlLoop::start();
    // A fresh start holds the caller for 50 ms to give the new thread time to begin; nothing
    // confirms that it has.
    std::this_thread::sleep_for(50ms);
  }
}

// Until the move is built, a move ends at once.
bool moveControl::cycle(const Config&) { return false; }

}  // namespace rollhub
