/*
 * Turns frames into one line of text each, and reads frame log lines back into bytes. A log line
 * goes through parseFramesLogLine, which yields time, mark and bytes; framesLogLineText then hands
 * the bytes to frameText, or prints them as they are when the line was marked bad. frameText
 * checks the frame anew before it decodes a field, so damaged bytes come out as hex and not as
 * wrong values.
 */
#include "carrum/frame_text.hpp"

#include "carrum/protocol.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace carrum {
namespace {

std::string format(const char* f, auto... args) {
  char buf[512];
  const int n = std::snprintf(buf, sizeof buf, f, args...);
  // snprintf returns the length the full text would have had, so it is capped at the 511
  // characters that fit; an error gives an empty string. Arguments pass through C varargs, hence
  // c_str() for strings at the call sites.
  return std::string(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

std::string bad(const uint8_t* p, std::size_t n) {
  std::string hex = hexText(p, n);
  if (!hex.empty()) hex.pop_back();
  return "bad " + hex;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string_view modeName(uint8_t mode) {
  switch (mode) {
    case 0: return "none";
    case 1: return "SB";
    case 2: return "RC";
    case 4: return "VTK";
    case 5: return "VTM";
    case 9: return "MR";
    case 10: return "VTR";
    case 11: return "AGV";
    case 50: return "update";
    default: return "";
  }
}

std::string driveFlagsText(uint16_t flags) {
  std::string out;
  for (int bit = 0; bit < 16; ++bit) {
    // Bits are taken from low to high, so 0x0009 reads "motor release, correction gyro" and 0x0004
    // reads "bit 2".
    if (!(flags & (1u << bit))) continue;
    if (!out.empty()) out += ", ";
    switch (bit) {
      case 0: out += "motor release"; break;
      case 1: out += "motor keep duty"; break;
      case 3: out += "correction gyro"; break;
      default: out += "bit " + std::to_string(bit); break;
    }
  }
  return out;
}

std::string frameText(const uint8_t* p, std::size_t n) {
  if (n == 0) return "bad";
  if (p[0] == kFrameStart) {
    const auto N = checkFrame(p, n);
    // Stricter than checkFrame, which allows bytes after the frame: here the frame must fill the n
    // bytes exactly.
    if (!N || *N != n) return bad(p, n);
    switch (p[1]) {
      case kCarrumCmdHeartBeat:
        if (const auto hb = decodeHeartBeat(p, n)) {
          const std::string flags = driveFlagsText(hb->driveFlags);
          // The temporary strings behind both c_str() calls live until the full expression ends,
          // which is after format has copied their text.
          return format("heartbeat        mode %u %-6s L %d R %d   flags 0x%04X%s", hb->mode,
                        std::string(modeName(hb->mode)).c_str(), hb->wheelLeft, hb->wheelRight, hb->driveFlags,
                        flags.empty() ? "" : (" (" + flags + ")").c_str());
        }
        break;
      case kCarrumCmdVersionRequest:
        if (const auto v = decodeVersionRequest(p, n))
          return format("version request  wheels %.1f/%.1f mm, encoder %u, pole pairs %u, battery min %.2f V, wheel base %u mm",
                        v->leftWheelDiam, v->rightWheelDiam, v->encoderCnt, v->hallPolePair, v->batMinVoltage,
                        v->motorMotorDist);
        break;
      case kCarrumCmdBeep:
        // A frame can pass the check with fewer than 7 bytes; bytes 3 and 4 would then be CRC or
        // lie past the end.
        if (n >= kBeepLen) return format("beep %u,%u", p[3], p[4]);
        break;
      case kCarrumCmdNoParm5:
      case kCarrumCmdNoParm6:
        return format("command %u", p[1]);
      default:
        return format("command %u, %zu bytes", p[1], n);
    }
    return bad(p, n);
  }
  if (p[0] == kBurnStart) {
    // Passing n as the limit lifts the default of 49, which would turn away firmware data frames.
    const auto N = checkBurnFrame(p, n, n);
    if (!N || *N != n) return bad(p, n);
    // Each decoder tests the code itself, so a frame that is neither start nor data, such as a
    // reply, falls through to the general line.
    if (const auto start = decodeBurnStartFrame(p, n))
      return format("burn start       target %u, %u packets", start->target, start->packetCount);
    if (const auto data = decodeBurnDataFrame(p, n))
      return format("burn data        packet %u, %zu bytes", data->index, data->packet.size());
    return format("burn code %u, %zu bytes", p[1], n);
  }
  return bad(p, n);
}

std::optional<LoggedFrame> parseFramesLogLine(std::string_view line) {
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
  LoggedFrame f;
  const char* end = line.data() + line.size();
  const auto [rest, ec] = std::from_chars(line.data(), end, f.t);
  // from_chars also accepts "inf" and "nan", so the time is tested for being finite. Exactly one
  // blank must follow it, because the bytes are taken from the next character on.
  if (ec != std::errc() || rest == end || *rest != ' ' || !std::isfinite(f.t)) return std::nullopt;
  std::string_view bytes(rest + 1, static_cast<std::size_t>(end - rest - 1));
  f.ok = true;
  // No hex line can begin this way: after the digits "ba" a blank would have to follow, not "d".
  if (bytes.rfind("bad ", 0) == 0) {
    f.ok = false;
    bytes.remove_prefix(4);
  }
  // Two hex digits a byte, each followed by one blank (the last one's trimmed above).
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // Refuses a lone digit at the end and a pair not followed by a blank. In "55 02" the second
    // pair ends the text, so no blank is asked for there.
    if (i + 1 >= bytes.size() || (i + 2 < bytes.size() && bytes[i + 2] != ' ')) return std::nullopt;
    const int hi = hexDigit(bytes[i]), lo = hexDigit(bytes[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    f.bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (f.bytes.empty()) return std::nullopt;
  return f;
}

std::optional<std::string> framesLogLineText(std::string_view line) {
  const auto f = parseFramesLogLine(line);
  if (!f) return std::nullopt;
  // A line not marked bad is checked again by frameText: "12.5 55 05 05 1A 6E" gives "12.500000
  // command 5", and with one digit altered it would show as bad.
  return format("%.6f  ", f->t) + (f->ok ? frameText(f->bytes.data(), f->bytes.size()) : bad(f->bytes.data(), f->bytes.size()));
}

}  // namespace carrum
