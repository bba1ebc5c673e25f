/*
 * Stateless helpers that each run one command against the given display and parse what it prints.
 * The id from find_window is what window_geometry expects. Failure shows in the result: no id, an
 * empty image, or a geometry left at zero when nothing could be parsed.
 */
#pragma once
// What the display tests ask of the X server: windows by name, their geometry, key presses
// and clicks through xdotool, and screenshots through xwd (decoded here into a BGR image).

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/xvfb.hpp"

namespace vision::test {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// The id of the first window whose name is exactly `name`, if one is mapped.
inline std::optional<std::string> find_window(const std::string& display, const std::string& name) {
  int status = 0;
  // The name is a regular expression to xdotool. The anchors keep "main" from also matching a
  // longer title, and characters special to expressions keep their special meaning.
  std::string out = testkit::run_x_tool(display, {"xdotool", "search", "--onlyvisible", "--name", "^" + name + "$"}, &status);
  std::istringstream in(out);
  std::string id;
  // Ids come one to a line, so the first token is the first match; a successful run with empty
  // output still gives nullopt.
  if (status == 0 && (in >> id)) return id;
  return std::nullopt;
}

inline WindowGeometry window_geometry(const std::string& display, const std::string& id) {
  std::string out = testkit::run_x_tool(display, {"xdotool", "getwindowgeometry", "--shell", id});
  WindowGeometry g;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq);
    // Converted before the key is looked at, so any line with an equals sign needs a number after
    // it, or stoi throws.
    const int v = std::stoi(line.substr(eq + 1));
    if (k == "X") g.x = v;
    if (k == "Y") g.y = v;
    if (k == "WIDTH") g.width = v;
    if (k == "HEIGHT") g.height = v;
  }
  return g;
}

// The whole screen as xwd dumps it (3 or 4 bytes a pixel, either byte order), as a BGR image.
inline cv::Mat screenshot(const std::string& display) {
  int status = 0;
  const std::string d = testkit::run_x_tool(display, {"xwd", "-root", "-silent"}, &status);
  // The fixed part of an XWD header is 100 bytes, so after this check the header reads below,
  // which end at byte 79, stay inside the dump.
  if (status != 0 || d.size() < 100) return {};
  // Header fields are big-endian whatever the order of the pixels. The cast to uint8_t keeps a
  // char above 127 from being sign-extended into the higher bytes.
  auto u32 = [&](std::size_t off) {
    return (std::uint32_t(std::uint8_t(d[off])) << 24) | (std::uint32_t(std::uint8_t(d[off + 1])) << 16) |
           (std::uint32_t(std::uint8_t(d[off + 2])) << 8) | std::uint32_t(std::uint8_t(d[off + 3]));
  };
  const std::uint32_t header_size = u32(0), width = u32(16), height = u32(20), byte_order = u32(28),
                      bits_per_pixel = u32(44), bytes_per_line = u32(48), red_mask = u32(56), green_mask = u32(60), blue_mask = u32(64),
                      ncolors = u32(76);
  const std::size_t bpp = bits_per_pixel / 8;
  if (bpp != 3 && bpp != 4) return {};
  // The pixels follow the header and a colour map of 12 bytes per entry: a header of 107 bytes
  // with 256 colours puts them at 107 + 3072 = 3179.
  const std::size_t data = header_size + std::size_t(ncolors) * 12;
  if (d.size() < data + std::size_t(bytes_per_line) * height) return {};
  // Counts the zero bits below a mask: 0xff0000 gives 16. The test for zero ends the loop for an
  // empty mask.
  auto shift_of = [](std::uint32_t mask) {
    int s = 0;
    while (mask && !(mask & 1u)) mask >>= 1, ++s;
    return s;
  };
  cv::Mat out(static_cast<int>(height), static_cast<int>(width), CV_8UC3);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Rows are stepped by bytes_per_line, which can be more than width * bpp when rows are
      // padded.
      const std::size_t o = data + std::size_t(y) * bytes_per_line + std::size_t(x) * bpp;
      const auto b0 = std::uint8_t(d[o]), b1 = std::uint8_t(d[o + 1]), b2 = std::uint8_t(d[o + 2]),
                 b3 = bpp == 4 ? std::uint8_t(d[o + 3]) : std::uint8_t(0);
      // Order 0 means least significant byte first: bytes 10 20 30 (hex) make 0x302010, and a red
      // mask of 0xff0000 then takes 0x30.
      const std::uint32_t px = byte_order == 0 ? (b0 | (b1 << 8) | (b2 << 16) | (std::uint32_t(b3) << 24))
                               : bpp == 4 ? ((std::uint32_t(b0) << 24) | (b1 << 16) | (b2 << 8) | b3)
                                          : ((std::uint32_t(b0) << 16) | (b1 << 8) | b2);
      out.at<cv::Vec3b>(static_cast<int>(y), static_cast<int>(x)) =
          cv::Vec3b(static_cast<std::uint8_t>((px & blue_mask) >> shift_of(blue_mask)),
                    static_cast<std::uint8_t>((px & green_mask) >> shift_of(green_mask)),
                    static_cast<std::uint8_t>((px & red_mask) >> shift_of(red_mask)));
    }
  }
  return out;
}

}  // namespace vision::test
