// rollhub's JSON file readers on one file's text: the input's first byte picks the reader
// (configuration, settings, bias, total version, the parse itself), the rest is the file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "fuzz_support.hpp"
#include "private_record.hpp"
#include "rollhub/config_files.hpp"
#include "rollhub/imu_bias_file.hpp"
#include "rollhub/json_text.hpp"

using namespace rollhub;

namespace {

// The settings reader writes the cart-model file when the model changes: into a private
// folder, removed at exit.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/fuzz-rollhub-json.XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    dir = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static fuzz::MemFile file("rollhub-json");
  static auto log = fuzz::quiet_logger("json");
  static auto seg = fuzz::private_record();
  static Scratch scratch;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  file.set(text);
  switch (data[0] % 5) {
    case 0: {
      Config cfg;
      readConfigFile(file.path(), cfg, *log, [](VersionSource, const Config&) {});
      break;
    }
    case 1: {
      Config cfg;
      cfg.path.cartModel = scratch.dir + "/CART_MODEL";
      SettingsDefaults defaults;
      readSettingsFile(file.path(), defaults, cfg, *seg->info(), seg->texts(), *log);
      break;
    }
    case 2: (void)read_imu_bias_file(file.path(), *log); break;
    case 3: (void)getTotalVersion(file.path()); break;
    default: {
      rapidjson::Document doc;
      (void)parseJsonText(doc, text);
      break;
    }
  }
  return 0;
}
