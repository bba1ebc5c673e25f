#pragma once
// What the two gesture front ends (Dimwinker, Finger) have in common: the cart mode and the
// pause status they share with their worker, the callback for the mode commands the worker
// sends, and the logged life cycle. The values are atomics: the controller thread updates
// them while another thread may stop the front end.

#include "vision/conf.hpp"
#include "vision/forms.hpp"

#include <spdlog/logger.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vision {

// Called with [PROCESS_CMD::CALLBACK as integer, command text] for each mode command that a
// gesture worker sends.
using ModeCallback = std::function<void(const json& event)>;

// The cart mode as the shared 32-bit signed integer holds it; a value it cannot hold throws
// OverflowError.
std::int32_t shared_cart_mode(std::int64_t cart_mode);

// The pause status as the shared one-character value holds it: nothing gives
// CART_STATUS_PAUSE::DEFAULT; a text that is not exactly one character (one byte) throws
// ValueError.
char shared_pause_status(const std::optional<std::string>& pause_status);

class GestureFrontEnd {
 public:
  // The starting values follow the rules of the update operations (and throw like them).
  GestureFrontEnd(std::string class_name, std::shared_ptr<spdlog::logger> logger, std::shared_ptr<Conf> conf,
                  std::int64_t cart_mode, const std::optional<std::string>& pause_status, ModeCallback callback);
  GestureFrontEnd(const GestureFrontEnd&) = delete;
  GestureFrontEnd& operator=(const GestureFrontEnd&) = delete;

  // Stores the cart mode when it differs from the shared one.
  void update_cart_mode(std::int64_t cart_mode);
  // Stores the pause status (nothing reads as CART_STATUS_PAUSE::DEFAULT) when it differs.
  void update_pause_status(const std::optional<std::string>& pause_status);
  // Logs "{}[{}] stop" and "{}[{}] stop-e"; a second stop logs them again and does no harm.
  void stop();

  std::int64_t cart_mode() const { return cart_mode_.load(); }
  std::string pause_status() const { return std::string(1, pause_status_.load()); }
  bool started() const { return started_.load(); }
  bool stopped() const { return stopped_.load(); }
  // The kept callback; a worker's reader thread will call it.
  const ModeCallback& callback() const { return callback_; }

  std::shared_ptr<spdlog::logger> logger;
  std::shared_ptr<Conf> conf;

 protected:
  ~GestureFrontEnd() = default;
  // Logs "{}[{}] start" and marks the front end started.
  void mark_started();

 private:
  std::string class_name_;
  const ModeCallback callback_;
  std::atomic<std::int32_t> cart_mode_;
  std::atomic<char> pause_status_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};
  static_assert(std::atomic<std::int32_t>::is_always_lock_free && std::atomic<char>::is_always_lock_free);
};

}  // namespace vision
