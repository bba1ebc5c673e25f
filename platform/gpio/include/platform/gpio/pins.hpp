#pragma once
// Digital outputs on the board header, addressed by physical pin number (the numbering the
// lamp's configuration uses). Backends: libgpiod where a chip and a pin-to-line mapping
// are configured, a recording fake for tests, and a no-op for machines without lines.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::gpio {

class Pins {
 public:
  virtual ~Pins() = default;
  // Prepares the backend for physical pin numbering. 0 on success, -1 on failure.
  virtual int setup() = 0;
  // Makes the pin a digital output.
  virtual void pin_mode_output(int pin) = 0;
  // Drives the pin: 0 low, anything else high. A pin that is not an output is left alone.
  virtual void digital_write(int pin, int value) = 0;
};

class NoopPins final : public Pins {
 public:
  int setup() override { return 0; }
  void pin_mode_output(int) override {}
  void digital_write(int, int) override {}
};

// Keeps every call, and the level last written per pin, for tests.
class RecordingPins final : public Pins {
 public:
  enum class Kind { Setup, Output, Write };
  struct Event {
    Kind kind;
    int pin;
    int value;
    bool operator==(const Event&) const = default;
  };

  int setup() override;
  void pin_mode_output(int pin) override;
  void digital_write(int pin, int value) override;

  std::vector<Event> events() const;
  // Only the writes, in order, as (pin, value).
  std::vector<std::pair<int, int>> writes() const;
  std::optional<int> level(int pin) const;
  bool is_output(int pin) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
  std::map<int, int> levels_;
  std::map<int, bool> outputs_;
};

// Parses a mapping "31:12,37:13,36:14" (physical pin : line offset of the chip).
// Nothing on a malformed text.
std::optional<std::map<int, unsigned>> parse_line_map(const std::string& text);

// True when this build has the libgpiod backend.
bool have_gpiod();

// The libgpiod backend for `chip` (a name, a path or a number, as libgpiod looks it up)
// with the given pin-to-line mapping when both are given and this build has it; the no-op
// backend otherwise. `consumer` names the lines' user.
std::unique_ptr<Pins> make_pins(const std::string& chip, const std::map<int, unsigned>& lines,
                                const std::string& consumer = "rollhub");

}  // namespace platform::gpio
