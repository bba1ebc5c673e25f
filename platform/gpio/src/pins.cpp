/*
 * Records pin calls for tests, parses the pin-to-line text and picks the backend. The recorder
 * keeps an ordered log beside per-pin maps, all behind one mutex, and its getters return copies so
 * a caller can inspect them while other threads keep writing. The factory needs a chip, a
 * non-empty mapping and a libgpiod build before it leaves the no-op backend.
 */
#include "platform/gpio/pins.hpp"

#include <cctype>
#include <charconv>

#include "gpiod_pins.hpp"

namespace platform::gpio {

int RecordingPins::setup() {
  std::lock_guard lock(mutex_);
  events_.push_back({Kind::Setup, 0, 0});
  return 0;
}

void RecordingPins::pin_mode_output(int pin) {
  std::lock_guard lock(mutex_);
  events_.push_back({Kind::Output, pin, 1});
  outputs_[pin] = true;
}

void RecordingPins::digital_write(int pin, int value) {
  std::lock_guard lock(mutex_);
  // Levels are stored as 0 or 1, so a write of 5 is logged and read back as 1.
  const int level = value ? 1 : 0;
  events_.push_back({Kind::Write, pin, level});
  levels_[pin] = level;
}

std::vector<RecordingPins::Event> RecordingPins::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::pair<int, int>> RecordingPins::writes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<int, int>> out;
  for (const auto& e : events_)
    if (e.kind == Kind::Write) out.emplace_back(e.pin, e.value);
  return out;
}

std::optional<int> RecordingPins::level(int pin) const {
  std::lock_guard lock(mutex_);
  auto it = levels_.find(pin);
  // A pin never written gives nothing, which differs from a pin written low.
  if (it == levels_.end()) return std::nullopt;
  return it->second;
}

bool RecordingPins::is_output(int pin) const {
  std::lock_guard lock(mutex_);
  auto it = outputs_.find(pin);
  return it != outputs_.end() && it->second;
}

void RecordingPins::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

std::optional<std::map<int, unsigned>> parse_line_map(const std::string& text) {
  std::map<int, unsigned> out;
  // The loop would end quietly after a final comma, so "31:4," has to be refused here; an empty
  // item in the middle fails for want of a colon.
  if (!text.empty() && text.back() == ',') return std::nullopt;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string item = text.substr(pos, comma - pos);
    const size_t colon = item.find(':');
    if (colon == std::string::npos) return std::nullopt;
    int pin = 0;
    unsigned line = 0;
    const char* b = item.data();
    auto r1 = std::from_chars(b, b + colon, pin);
    auto r2 = std::from_chars(b + colon + 1, b + item.size(), line);
    // Both numbers must use up their whole side of the colon: in "31:4;37:5" the line number stops
    // at the semicolon, so the text is refused.
    if (r1.ec != std::errc{} || r1.ptr != b + colon || r2.ec != std::errc{} ||
        r2.ptr != b + item.size() || colon == 0 || colon + 1 == item.size() || pin < 0)
      return std::nullopt;
    // If a pin is listed twice, the later line wins.
    out[pin] = line;
    pos = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool have_gpiod() { return detail::kHaveGpiod; }

std::unique_ptr<Pins> make_pins(const std::string& chip, const std::map<int, unsigned>& lines,
                                const std::string& consumer) {
  if (chip.empty() || lines.empty() || !have_gpiod()) return std::make_unique<NoopPins>();
  return detail::make_gpiod_pins(chip, lines, consumer);
}

}  // namespace platform::gpio
