#pragma once
// The messages the vision service and rollhub exchange over their FIFOs: how each is built
// and how its reader splits and checks it. Both programs go through these functions, so the
// writer and the reader of a message cannot drift apart.
//
// Framing: the person message and the wheel-target message are read as lines; a message
// ends at its line end ("\n"), or, from a writer that writes none, where its write ends. The
// readers drain the FIFO at every poll, rebuild lines across polls (`LineAssembler`) and act
// on the newest message that reads as theirs, so messages written faster than the reader
// polls neither run together nor get cut. Every other message is one read: no length prefix,
// no required terminator. rollhub's readers cut a line (or a read) into tokens at ':', ',',
// '\r' and '\n' and drop empty tokens. The person and wheel-target readers take only whole
// numbers that fit their fields and refuse a message with any other token whole; the beep
// reads its numbers like strtol and cuts them to 8 bits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/values.hpp"

namespace protocol {

// Bytes the command and fault readers take per read; a longer message is cut there.
inline constexpr std::size_t kCommandReadSize = 128;
inline constexpr std::size_t kFaultReadSize = 20;

// ---- line framing (person FIFO and line FIFO) ------------------------------------------------

inline constexpr char kLineEnd = '\n';
// The longest line a line reader keeps: a person message of eight 64-bit numbers is 167
// bytes; anything longer is not a message of ours.
inline constexpr std::size_t kMaxLineSize = 256;
// At most this many bytes per poll of a line reader: far more than a FIFO holds by default,
// so a backlog drains in one poll, yet a writer that never pauses cannot hold the reader.
inline constexpr std::size_t kLineDrainLimit = 256 * 1024;

// The message as written on a line FIFO: the message and its line end.
std::string frame_line(std::string_view message);

// Rebuilds the messages of a line FIFO from the bytes of successive polls. A message ends at
// a line end or, from a writer that writes none, where its write ends. Each write of a FIFO
// is whole (at most PIPE_BUF bytes), so the bytes of a poll that emptied the FIFO end where a
// write ended:
// - after a poll's last line end, bytes that end with a write and read as a whole message
//   (`is_message`) are that message, when nothing waits before them for its line end, or
//   what waits also ended with a write;
// - any other bytes after the last line end join what is kept: at the end of a write they
//   complete a message when together they read as one (a message written in pieces);
//   otherwise they are the start of a line, kept for the next poll, whose bytes rebuild it
//   (a line cut by the drain limit, or written in pieces);
// - kept bytes that ended with a write were a write of their own: when the bytes up to the
//   next line end do not rebuild a message with them but are one by themselves, the kept
//   bytes are dropped and the message taken.
// A line longer than `max_line` (line end not counted) is dropped whole, however many polls
// it spans: up to its line end, or up to a message that stands on its own after the end of a
// write. Dropped bytes are counted in dropped(); the partial line kept never exceeds
// `max_line`. Without `is_message` a line ends only at its line end.
class LineAssembler {
 public:
  using IsMessage = bool (*)(std::string_view);
  explicit LineAssembler(std::size_t max_line = kMaxLineSize, IsMessage is_message = nullptr)
      : max_line_(max_line), is_message_(is_message) {}

  // Adds the bytes of one poll; calls on_line(std::string_view) for every message they
  // complete, oldest first, without its line end. `ends_at_write`: the poll emptied the FIFO,
  // so its bytes end where a write ended (false: they may end anywhere).
  template <class OnLine>
  void feed(std::string_view bytes, OnLine&& on_line, bool ends_at_write = false) {
    while (!bytes.empty()) {
      const std::size_t end = bytes.find(kLineEnd);
      if (end == std::string_view::npos) {
        tail(bytes, ends_at_write, on_line);
        break;
      }
      line(bytes.substr(0, end), on_line);
      bytes.remove_prefix(end + 1);
    }
    pending_whole_ = ends_at_write;
  }
  // The same, the completed lines returned.
  std::vector<std::string> feed(std::string_view bytes, bool ends_at_write = false);

  // The start of a line still waiting for its end.
  const std::string& partial() const { return partial_; }
  // Bytes of over-long lines and of kept bytes given up, so far.
  std::uint64_t dropped() const { return dropped_; }

 private:
  bool fits(std::size_t size) const { return size <= max_line_; }
  bool reads(std::string_view text) const { return is_message_ && fits(text.size()) && is_message_(text); }

  // The bytes before a line end.
  template <class OnLine>
  void line(std::string_view piece, OnLine& on_line) {
    if (skipping_) {  // the over-long line ends here
      skipping_ = false;
      if (pending_whole_ && reads(piece)) {
        on_line(piece);
      } else {
        dropped_ += piece.size();
      }
    } else if (partial_.empty()) {
      if (fits(piece.size())) {
        on_line(piece);  // the common case: a whole line within one poll, no copy
      } else {
        dropped_ += piece.size();
      }
    } else {
      const std::size_t kept = partial_.size();
      partial_.append(piece);
      if (pending_whole_ && !reads(partial_) && reads(piece)) {
        dropped_ += kept;
        on_line(piece);
      } else if (fits(partial_.size())) {
        on_line(std::string_view(partial_));
      } else {
        dropped_ += partial_.size();
      }
      partial_.clear();
    }
  }

  // The bytes after the last line end of a poll.
  template <class OnLine>
  void tail(std::string_view piece, bool ends_at_write, OnLine& on_line) {
    if (ends_at_write) {
      const bool pending = skipping_ || !partial_.empty();
      if ((!pending || pending_whole_) && reads(piece)) {
        dropped_ += partial_.size();
        partial_.clear();
        skipping_ = false;
        on_line(piece);
        return;
      }
      if (!skipping_ && !partial_.empty()) {
        // A message whose write began in an earlier poll.
        std::string joined = partial_ + std::string(piece);
        if (reads(joined)) {
          partial_.clear();
          on_line(std::string_view(joined));
          return;
        }
      }
    }
    if (skipping_) {
      dropped_ += piece.size();
    } else if (!fits(partial_.size() + piece.size())) {
      dropped_ += partial_.size() + piece.size();
      partial_.clear();
      skipping_ = true;
    } else {
      partial_.append(piece);
    }
  }

  std::size_t max_line_;
  IsMessage is_message_;
  std::string partial_;
  bool skipping_ = false;       // inside an over-long line: everything up to its line end goes
  bool pending_whole_ = false;  // the last poll ended where a write ended
  std::uint64_t dropped_ = 0;
};

// The separators of every token after the first; the person reader's first token ends only
// at the three of kPersonFirstSeparators.
inline constexpr std::string_view kSeparators = ":,\r\n";
inline constexpr std::string_view kPersonFirstSeparators = ",\r\n";

// The text of one read: the bytes up to the first NUL.
std::string_view cut_at_nul(std::string_view bytes);

// strtok-style tokens: the first ends at any of `first_separators`, every later one at any of
// `separators`; runs of separators separate, empty tokens never occur.
std::vector<std::string> split_tokens(std::string_view text, std::string_view first_separators = kSeparators,
                                      std::string_view separators = kSeparators);

// A decimal number from the token's start, as strtol reads it (leading white space and a sign
// allowed; stops at the first other character; nothing parsed gives 0; out of range clamps).
long parse_number(std::string_view token);
// A token that is a whole number and nothing else: an optional sign and decimal digits,
// within 64 bits, with blanks (space, tab, vertical tab, form feed) before or after them.
// Nothing for any other token ("1.5", "1e3", "NaN", "12abc", "1 2", " ", "").
std::optional<std::int64_t> parse_whole_number(std::string_view token);

// ---- person message (vision -> rollhub, person FIFO) ---------------------------------------

// Eight integers "a,b,c,d,e,f,g,h", no spaces; written in one write as a line
// (frame_line).
struct PersonMessage {
  std::int64_t angle = 0;               // bearing in degrees, signed (rollhub: 8-bit signed)
  std::int64_t distance = 0;            // distance, or a null value (rollhub: 16-bit unsigned)
  std::int64_t distance2 = 0;           // second distance (not read by rollhub)
  std::int64_t w_ratio = 0;             // box width in percent, 0..100 (rollhub: 8-bit unsigned)
  std::int64_t population = 0;          // people count (not read by rollhub)
  std::int64_t forbidden_distance = 0;  // nearest person in the forbidden zone (16-bit unsigned)
  std::int64_t frame_change = 0;        // frame-change flag, or the stale count (8-bit unsigned)
  std::int64_t prediction = 0;          // 1 when the position was predicted (8-bit unsigned)
};
std::string build_person_message(const PersonMessage& m);

// The fields rollhub keeps of a person message, in its widths.
struct PersonFields {
  std::int8_t angle = 0;
  std::uint16_t distance = 0;
  std::uint8_t width = 0;
  std::uint16_t forbidden = 0;
  std::uint8_t ssim = 1;
  std::uint8_t predict = 0;
  friend bool operator==(const PersonFields&, const PersonFields&) = default;
};
// rollhub's reading of one person message: 5 to 8 tokens (the first cut only at ',', '\r',
// '\n'); 5 tokens carry the forbidden-zone distance in the fifth, width 0; 6 and 7 tokens
// default the frame-change flag to 1 and the prediction flag to 0. Every token must be a whole
// number (parse_whole_number) and every kept field must fit its width: bearing -128..127,
// distance and forbidden-zone distance 0..65535, width and prediction flag 0..255; the
// frame-change field, which also carries the count of stale frames, may be any count from 0
// and is kept as at most 255. Nothing for any other token count or value: a message is taken
// whole or not at all.
std::optional<PersonFields> parse_person_message(std::string_view text);
// The newest of `lines` that reads as a person message; nothing when none does.
std::optional<PersonFields> newest_person_message(const std::vector<std::string>& lines);

// ---- wheel-target message and road cart commands (vision -> rollhub, line FIFO) ------------

// "LR:left,right"; written on the line FIFO as a line (frame_line).
std::string build_wheel_targets(long left, long right);
// The road cart commands: motor release ("LR:65535,65535", kMotorReleaseText) and stop
// ("LR:0,0", kStopText).
std::string motor_release_command();
std::string stop_command();

struct WheelTargets {
  bool motor_release = false;  // both numbers were 65535; the targets are then 0
  std::int16_t left = 0;
  std::int16_t right = 0;
  friend bool operator==(const WheelTargets&, const WheelTargets&) = default;
};
// The range of a wheel target the motor box takes (16-bit signed); the motor-release pair
// (kMotorReleaseTarget twice) lies outside it.
inline constexpr long kWheelTargetMin = -32768;
inline constexpr long kWheelTargetMax = 32767;
// rollhub's reading of an "LR" command from its tokens: exactly three, the first "LR", then two
// whole numbers, each within the box's range, or both kMotorReleaseTarget. Nothing for any
// other tokens.
std::optional<WheelTargets> parse_wheel_targets(const std::vector<std::string>& tokens);
// The same from one line of the line FIFO (or one read of the command FIFO).
std::optional<WheelTargets> parse_wheel_targets(std::string_view text);
// The newest of `lines` that reads as wheel targets; nothing when none does. With
// `refused_bytes`, the sizes of all the lines that do not read so are added to it.
std::optional<WheelTargets> newest_wheel_targets(const std::vector<std::string>& lines,
                                                 std::uint64_t* refused_bytes = nullptr);

// ---- mode-change and beep commands (vision -> rollhub, command FIFO) -----------------------

// "ModeChange:<state>" (the state words are in protocol/values.hpp).
std::string build_mode_change(std::string_view state);
// "Beep:<count>,<pattern>".
std::string build_beep(int count, int pattern);
// rollhub's reading of a mode change from the tokens of one read of the command FIFO: the
// state word, when the first token is "ModeChange" and a second one follows.
std::optional<std::string> parse_mode_change(const std::vector<std::string>& tokens);
struct Beep {
  std::uint8_t count = 0;
  std::uint8_t pattern = 0;
  friend bool operator==(const Beep&, const Beep&) = default;
};
// rollhub's reading of a beep: the first token "Beep"; its two numbers, each cut to 8 bits,
// when two follow, else 0 and 0.
std::optional<Beep> parse_beep(const std::vector<std::string>& tokens);

// ---- fault-bit report (vision -> rollhub, vision fault FIFO) ------------------------------

// Fewer digits are never read by rollhub, more than this are lost.
inline constexpr int kFaultReportMinDigits = 9;
inline constexpr int kFaultReportMaxDigits = 16;
// The word in binary digits, most significant first, padded with "0" to `digits` places;
// bits at or above `digits` are dropped. `digits` must lie in 9..16 (std::invalid_argument).
std::string build_fault_report(std::uint32_t word, int digits);
// rollhub's reading of one read: reads of 8 bytes or fewer give nothing; otherwise the
// leading run of '0'/'1' among the first 20 bytes as a binary number, its lowest 16 bits kept
// (0 when the read does not start with a digit).
std::optional<std::uint16_t> parse_fault_report(std::string_view bytes);

// ---- mode digit (rollhub -> vision, vision mode FIFO) --------------------------------------

// One ASCII digit (the digits are in protocol/values.hpp), no terminator; `mode` must lie in
// 0..9 (std::invalid_argument).
std::string build_mode_digit(int mode);
// The vision's reading: a text made only of decimal digits is a mode number (several digits
// read together form one number, which names no mode); nothing for any other text or for a
// number too large to hold.
std::optional<std::int64_t> parse_mode_digits(std::string_view text);

// ---- cart-status line (rollhub -> vision, cart status FIFO) --------------------------------

// "%d,0,0,0,0,0,0,%d,0\r\n" with the cart-state word and the odometer.
std::string build_cart_status_line(std::int32_t cart_state, std::int32_t odo);

// A status text as the vision reads it (the cart-status line, and the inertial worker's line
// of the same form): white space (ASCII and Unicode) stripped from both ends, the rest cut
// into lines (strip_status_text, split_status_lines); the last line with exactly
// `field_count` non-empty comma-separated fields is chosen, and its fields count only when
// none of them is empty.
struct StatusText {
  std::vector<std::string> lines;        // the stripped text cut into lines
  std::vector<int> counts;               // non-empty fields of each line
  std::optional<std::size_t> chosen;     // the chosen line; nothing when no line qualifies
  std::optional<std::vector<std::string>> fields;  // its fields, when none is empty
};
StatusText parse_status_text(std::string_view text, std::size_t field_count);
// The vision's reading of the cart-status line: the fields of parse_status_text with nine
// fields. Nothing when no line qualifies or the chosen one has an empty field.
std::optional<std::vector<std::string>> parse_cart_status_line(std::string_view text);
// The text without white space at both ends: ASCII white space, the separators 0x1C-0x1F and
// the Unicode white space in UTF-8 (NEL, no-break space, U+1680, U+2000-200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string strip_status_text(std::string_view text);
// The text cut at every line boundary (LF, CR, CR LF, VT, FF, 0x1C-0x1E, NEL, U+2028,
// U+2029); the boundaries are dropped; empty lines inside stay, a boundary at the end ends
// the last line.
std::vector<std::string> split_status_lines(std::string_view text);

}  // namespace protocol
