/*
 * Text actions wait in a queue that one driving thread polls about every 100 ms, taking the front
 * one only when none of the four control loops is running. Each part of an action starts a loop,
 * which works on a thread of its own until its cycle ends it or it is told to stop. The loops'
 * running flags are the link back: while one is up, the queue waits. The queue mutex orders
 * adding, clearing and dispatching against each other.
 */
#include "rollhub/driving.hpp"

#include "protocol/fifo_messages.hpp"
#include "rollhub/hash.hpp"

namespace rollhub {

using namespace std::chrono_literals;

// ---- ControlLoop ----

ControlLoop::ControlLoop(std::string name, std::string threadName, HubContext context)
    : commonClass(std::move(context)),
      name_(std::move(name)),
      threadName_(std::move(threadName)) {}

ControlLoop::~ControlLoop() { stopThread(); }

// Does nothing while a run is active or when not attached, so a repeated call is harmless.
void ControlLoop::start() {
  std::lock_guard lock(threadMutex_);
  if (running_.load() || !attached()) return;
  // The thread of an earlier run has dropped its running flag and is about to end.
  if (thread_.joinable()) thread_.join();
  // Raised before the thread exists, so a caller polling right after start() already sees the loop
  // as busy.
  running_.store(true);
  keepRunning_.store(true);
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// Blocks until the current cycle and runEnd are done, so it must not be called from the loop's own
// thread.
void ControlLoop::stopThread() {
  std::lock_guard lock(threadMutex_);
  keepRunning_.store(false);
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void ControlLoop::setConfig(ConfigPtr config) {
  logger->debug("set {} config", name_);
  storeConfig(std::move(config));
}

void ControlLoop::run(std::stop_token stop) {
  name_thread(threadName_);
  try {
    runStart(*config());
    for (;;) {
      // One snapshot per cycle: a setConfig meanwhile is seen whole from the next cycle on.
      const ConfigPtr snapshot = config();
      // The cycle comes before the stop checks, so a run whose runStart succeeds does at least
      // one. The 50 ms pause is added to the cycle's own duration.
      if (!cycle(*snapshot)) break;
      if (!pause_for(stop, 50ms)) break;
      if (!keepRunning_.load()) break;
    }
  } catch (const std::exception& e) {
    logger->error("{} run error: {}", name_, e.what());
  } catch (...) {
    logger->error("{} run error", name_);
  }
  // The end-of-run work (fault bits, exit line) comes before the running flag drops, so the
  // next loop the driving thread starts never has its bits undone by this one.
  try {
    // Also reached when runStart or a cycle threw. An exception here is swallowed, since letting
    // it out would terminate the process and skip clearing the flag.
    runEnd();
  } catch (...) {
  }
  running_.store(false);
}

// ---- Driving_Thread ----

Driving_Thread::Driving_Thread(HubContext context, bool startThread)
    : commonClass(std::move(context)) {
  if (state) {
    state->wheels.linearSpeedOut.store(0);
    state->wheels.angularSpeedOut.store(0);
  }
  // The loops must exist before the thread starts, because runPass uses these pointers unchecked.
  vtk_ = std::make_unique<VTKControl>(context_);
  vtm_ = std::make_unique<VTMControl>(context_);
  move_ = std::make_unique<moveControl>(context_);
  rc_ = std::make_unique<RCControl>(context_);
  if (startThread && attached())
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// The driving thread is joined first, as it could otherwise start or query a loop already
// destroyed.
Driving_Thread::~Driving_Thread() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  rc_.reset();
  move_.reset();
  vtm_.reset();
  vtk_.reset();
}

void Driving_Thread::addAction(const std::string& text, int index) {
  {
    std::lock_guard lock(queueMutex_);
    // With three entries, index 1 inserts before the second, while 3 or -1 appends.
    if (index < 0 || static_cast<size_t>(index) >= queue_.size())
      queue_.push_back(text);
    else
      queue_.insert(queue_.begin() + index, text);
  }
  logger->info("add action:{}", text);
}

void Driving_Thread::clearAction() {
  std::lock_guard lock(queueMutex_);
  queue_.clear();
  vtk_->finish();
  vtm_->finish();
  move_->finish();
  rc_->finish();
}

void Driving_Thread::setConfig(ConfigPtr config) {
  logger->debug("set Driving_Thread config");
  storeConfig(config);
  vtk_->setConfig(config);
  vtm_->setConfig(config);
  move_->setConfig(config);
  rc_->setConfig(config);
}

std::vector<std::string> Driving_Thread::actions() const {
  std::lock_guard lock(queueMutex_);
  return {queue_.begin(), queue_.end()};
}

bool Driving_Thread::runPass() {
  // One bit per loop: VTK and RC running together give 1 + 8 = 9.
  const uint16_t mask = static_cast<uint16_t>((vtk_->running() ? 1u : 0u) |
                                              (vtm_->running() ? 2u : 0u) |
                                              (move_->running() ? 4u : 0u) |
                                              (rc_->running() ? 8u : 0u));
  runningMask_.store(mask);
  // The lock is held while the front action is read, acted on and removed, so a clearAction
  // in between either comes first (nothing is started) or finishes what was started.
  std::lock_guard lock(queueMutex_);
  if (mask != 0 || queue_.empty()) return false;
  const std::string front = queue_.front();
  // "VTK;RC" yields two sub-actions, both started in this same pass, so their loops overlap.
  const auto subActions = protocol::split_tokens(front, ";\r\n", ";\r\n");
  for (size_t i = 0; i < subActions.size(); ++i)
    logger->debug("actionBufferList[{}]:{}", i, subActions[i]);
  for (const auto& sub : subActions) {
    const auto tokens = protocol::split_tokens(sub, ":,\r\n", ":,\r\n");
    for (size_t j = 0; j < tokens.size(); ++j) logger->debug("bufferList[{}]:{}", j, tokens[j]);
    if (tokens.empty()) continue;
    switch (fnv1a(tokens[0])) {
      case fnv1a("VTK"):
        vtk_->start();
        break;
      case fnv1a("VTM"):
        vtm_->start();
        break;
      case fnv1a("RC"):
        rc_->start();
        break;
      case kMoveWordHash:
        // Any other token count starts nothing, yet the action is still removed below.
        if (tokens.size() == 4) {
          const auto type = static_cast<int32_t>(parse_long(tokens[1]));
          const auto speed = parse_long(tokens[2]);
          const auto amount = parse_long(tokens[3]);
          // The log shows the unsigned view of values passed on as signed: a speed of -5 is logged
          // as 65531. Larger input wraps, so 70000 becomes 4464.
          logger->debug("move:{} {} {}", type, static_cast<uint16_t>(speed),
                        static_cast<uint16_t>(amount));
          move_->start(static_cast<MoveType>(type), static_cast<int16_t>(speed),
                       static_cast<int16_t>(amount));
        }
        break;
      default:
        break;
    }
  }
  // Reached only if nothing threw; otherwise the action stays at the front for a later pass.
  queue_.pop_front();
  return true;
}

void Driving_Thread::run(std::stop_token stop) {
  name_thread("drivingRun");
  runningMask_.store(0);
  logger->debug("enter Driving_Thread run");
  // The first pass runs without waiting, and a std::exception costs only that pass.
  do {
    try {
      runPass();
    } catch (const std::exception& e) {
      logger->error("drivingRun error: {}", e.what());
    }
  } while (pause_for(stop, 100ms));
}

}  // namespace rollhub
