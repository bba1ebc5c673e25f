/*
 * Drives header pins through libgpiod, or hands back the no-op backend in a build without that
 * library. Setup opens the chip, making a pin an output claims its line, and a write reaches only
 * a claimed line, so the calls must come in that order. A call that comes too early or names an
 * unmapped pin does nothing.
 */
#include "gpiod_pins.hpp"

#ifdef PLATFORM_GPIO_HAVE_GPIOD
#include <gpiod.h>
#endif

namespace platform::gpio::detail {

#ifdef PLATFORM_GPIO_HAVE_GPIOD
namespace {

// Lines are requested as outputs when a pin is made an output and released with the chip.
class GpiodPins final : public Pins {
 public:
  GpiodPins(std::string chip, std::map<int, unsigned> lines, std::string consumer)
      : chip_name_(std::move(chip)), lines_(std::move(lines)), consumer_(std::move(consumer)) {}
  ~GpiodPins() override {
    if (chip_) gpiod_chip_close(chip_);
  }

  int setup() override {
    if (!chip_) chip_ = gpiod_chip_open_lookup(chip_name_.c_str());
    return chip_ ? 0 : -1;
  }

  void pin_mode_output(int pin) override {
    if (!chip_) return;
    auto it = lines_.find(pin);
    // Skipping a pin already held keeps a repeated call from requesting its line again.
    if (it == lines_.end() || requested_.count(pin)) return;
    gpiod_line* line = gpiod_chip_get_line(chip_, it->second);
    if (!line) return;
    // The line starts low and is remembered only if the request succeeds, so after a failure a
    // later call can try again.
    if (gpiod_line_request_output(line, consumer_.c_str(), 0) == 0) requested_[pin] = line;
  }

  void digital_write(int pin, int value) override {
    auto it = requested_.find(pin);
    if (it == requested_.end()) return;
    gpiod_line_set_value(it->second, value ? 1 : 0);
  }

 private:
  std::string chip_name_;
  std::map<int, unsigned> lines_;
  std::string consumer_;
  gpiod_chip* chip_ = nullptr;
  std::map<int, gpiod_line*> requested_;
};

}  // namespace

std::unique_ptr<Pins> make_gpiod_pins(const std::string& chip, const std::map<int, unsigned>& lines,
                                      const std::string& consumer) {
  return std::make_unique<GpiodPins>(chip, lines, consumer);
}
#else
std::unique_ptr<Pins> make_gpiod_pins(const std::string&, const std::map<int, unsigned>&,
                                      const std::string&) {
  return std::make_unique<NoopPins>();
}
#endif

}  // namespace platform::gpio::detail
