// The vision configuration loader: the input up to its first NUL byte is the main file, the
// rest (when there is a NUL) the calibration overlay merged over it. Every load, failed or
// not, is then copied and printed as the host would.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_support.hpp"
#include "vision/conf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static fuzz::MemFile main_file("conf-main");
  static fuzz::MemFile overlay_file("conf-overlay");
  static auto log = fuzz::quiet_logger("conf");
  const std::string_view all = fuzz::text_of(data, size);
  const std::size_t cut = all.find('\0');
  main_file.set(all.substr(0, cut));
  std::optional<std::string> overlay;
  if (cut != std::string_view::npos) {
    overlay_file.set(all.substr(cut + 1));
    overlay = overlay_file.path();
  }
  vision::Conf conf(main_file.path(), overlay, log);
  (void)conf.str();
  (void)conf.copy();
  (void)conf.get("settings");
  return 0;
}
