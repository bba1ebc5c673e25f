#pragma once
// The enumerations every vision module shares. Some values travel to and from rollhub on
// the FIFOs, across worker queues or in shared values, so they are fixed here once.
//
// Values fixed by the contract with rollhub (protocol/values.hpp; checked below at compile
// time) or by the inertial worker:
//   MODE            STANDBY 0, MOTORRELEASE 1, VISIONFOLLOW 2, VISIONTAPE 3, VISIONMARCH 7
//                   (rollhub's mode digits).
//   CART_STATUS     CARTSTATE 0, ODO 7, END 9 (rollhub's cart-status line
//                   "%d,0,0,0,0,0,0,%d,0").
//   IMU_STATUS      TEMP 0, ROLL 1, PITCH 2, YAW 3, END 4.
//   ERROR_BITPOS    CAMERA 0, CAMERASTREAM 1, X3BPU 2, X3BPULOADNETWORK 3, IMAGE 4,
//                   INFERENCE 5, DIMWINKERNOTREADY 8, FINGERNOTREADY 10, END 11 (the fault
//                   bits; bits 6, 7 and 9 have no member: rollhub reads bit 7 as "vision not
//                   started", so it stays clear).
//   ROAD_CART_COMMANDS  MOTORRELEASE "LR:65535,65535", STOP "LR:0,0" (protocol's texts).
//   CART_MODE_COMMAND  TOSTANDBY "ModeChange:SB", TOVISIONFOLLOW "ModeChange:VTK",
//                   TOVISIONMARCH "ModeChange:VTM", TOVISIONROAD "ModeChange:VTR",
//                   BEEPTWICE "Beep:2,2" (protocol's texts).
//
// Values chosen here (nobody else fixes them):
//   MODE            cart modes TAPECALIBRATION_PROJECTION 4, TAPECALIBRATION_DISTANCE_VERTICAL 5,
//                   TAPECALIBRATION_DISTANCE_HORIZONTAL 6, PERSONCALIBRATION 8.
//                   Words are one letter each and their value is the letter's code:
//                   EXITVISION 'q', RELOAD_CONFIG 'r', RESET_ALL 'y', ROAD_MOTORRELEASE 'm',
//                   ROAD_PATHRECORD_START 'a', ROAD_PATHRECORD_END 'b',
//                   ROAD_PATHEXECUTE_START 's', ROAD_PATHEXECUTE_END 'e',
//                   ROAD_PATHEXECUTE_LEFT1 'j', ROAD_PATHEXECUTE_RIGHT1 'l',
//                   ROAD_PATHEXECUTE_FORWARD 'i', ROAD_PATHEXECUTE_BACKWARD 'k',
//                   ROAD_PATHEXECUTE_LEFT2 'u', ROAD_PATHEXECUTE_RIGHT2 'o',
//                   ROAD_PATHEXECUTE_SPINLEFT90 'z', ROAD_PATHEXECUTE_SPINRIGHT90 'x',
//                   ROAD_PATHEXECUTE_FORWARD500SPINLEFT90 'c',
//                   ROAD_PATHEXECUTE_FORWARD500SPINRIGHT90 'v',
//                   ROAD_PATHEXECUTE_SPINRIGHT90FORWARD500SPINLEFT90 'n',
//                   ROAD_PATHEXECUTE_SPINLEFT90FORWARD500SPINRIGHT90 'h'.
//                   NONE is -1 with the empty text: it is the road word before any other and
//                   equals no received word (a received word is never empty).
//   CART_STATUS     PAUSE 1, SPEED_HIGHLOW 2, CURVETURN 3, NOLINETURN 4, STATIONCHK 5
//                   (fields 6 and 8 carry no name).
//   CART_STATUS_STR_NAME  "CartState", "Pause", "SpeedHighLow", "CurveTurn", "NoLineTurn",
//                   "Odo", "StationChk".
//   CART_STATUS_PAUSE  DEFAULT "0" (what rollhub sends: not paused), PAUSE "1".
//   IMU_STATUS_STR_NAME  "Temp", "Roll", "Pitch", "Yaw".
//   PROCESS_CMD     EXIT 100, CALLBACK 101, HANDFINGERS 102, DIMWINK 103, CV2NAMEWINDOW 104,
//                   CV2IMSHOW 105, CV2MOVEWINDOW 106, CV2SETMOUSECALLBACKWINDOW 107,
//                   STARTX 108 (well away from the small integers that also cross queues).
//   ROAD_ACTION_COMMANDS  START 0, STOP 1, END 2, LEFT2 3, RIGHT2 4, SPINEND 5, SPINLEFT90 6,
//                   SPINRIGHT90 7, FORWARD500SPINLEFT90 8, FORWARD500SPINRIGHT90 9,
//                   SPINRIGHT90FORWARD500SPINLEFT90 10, SPINLEFT90FORWARD500SPINRIGHT90 11;
//                   text form: the member's name.
//   FINGERS_HAND_PATTERNS  NONE 0, PALMOPENDOWN 1, CLENCHEDFIST 2, YEAH 3; text form: the name.
//   COLOR           blue-green-red triples: BLACK (0,0,0), BLUE (255,0,0), CYAN (255,255,0),
//                   GRAY (128,128,128), GREEN (0,255,0), HOTPINK (180,105,255),
//                   ISLAND_PARADISE_BLUE (227,222,149), MAGENTA (255,0,255), RED (0,0,255),
//                   WHITE (255,255,255), YELLOW (0,255,255).
//
// Every enumeration has a member table: enum_name / enum_from_name go between a member and
// its name; the enumerations whose members are texts also have enum_text / enum_from_text.
// fmt prints a text member as its text, an integer member as its number, a colour as
// "(b, g, r)".

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "protocol/values.hpp"

namespace vision {

// ---- the enumerations ---------------------------------------------------------------

enum class MODE : int {
  NONE = -1,
  STANDBY = 0,
  MOTORRELEASE = 1,
  VISIONFOLLOW = 2,
  VISIONTAPE = 3,
  TAPECALIBRATION_PROJECTION = 4,
  TAPECALIBRATION_DISTANCE_VERTICAL = 5,
  TAPECALIBRATION_DISTANCE_HORIZONTAL = 6,
  VISIONMARCH = 7,
  PERSONCALIBRATION = 8,
  EXITVISION = 'q',
  RELOAD_CONFIG = 'r',
  RESET_ALL = 'y',
  ROAD_MOTORRELEASE = 'm',
  ROAD_PATHRECORD_START = 'a',
  ROAD_PATHRECORD_END = 'b',
  ROAD_PATHEXECUTE_START = 's',
  ROAD_PATHEXECUTE_END = 'e',
  ROAD_PATHEXECUTE_LEFT1 = 'j',
  ROAD_PATHEXECUTE_RIGHT1 = 'l',
  ROAD_PATHEXECUTE_FORWARD = 'i',
  ROAD_PATHEXECUTE_BACKWARD = 'k',
  ROAD_PATHEXECUTE_LEFT2 = 'u',
  ROAD_PATHEXECUTE_RIGHT2 = 'o',
  ROAD_PATHEXECUTE_SPINLEFT90 = 'z',
  ROAD_PATHEXECUTE_SPINRIGHT90 = 'x',
  ROAD_PATHEXECUTE_FORWARD500SPINLEFT90 = 'c',
  ROAD_PATHEXECUTE_FORWARD500SPINRIGHT90 = 'v',
  ROAD_PATHEXECUTE_SPINRIGHT90FORWARD500SPINLEFT90 = 'n',
  ROAD_PATHEXECUTE_SPINLEFT90FORWARD500SPINRIGHT90 = 'h',
};

enum class CART_MODE_COMMAND : int { TOSTANDBY, TOVISIONFOLLOW, TOVISIONMARCH, TOVISIONROAD, BEEPTWICE };

enum class CART_STATUS : int {
  CARTSTATE = 0,
  PAUSE = 1,
  SPEED_HIGHLOW = 2,
  CURVETURN = 3,
  NOLINETURN = 4,
  STATIONCHK = 5,
  ODO = 7,
  END = 9,
};

enum class CART_STATUS_STR_NAME : int { CARTSTATE, PAUSE, SPEED_HIGHLOW, CURVETURN, NOLINETURN, ODO, STATIONCHK };

enum class CART_STATUS_PAUSE : char { DEFAULT = '0', PAUSE = '1' };

enum class IMU_STATUS : int { TEMP = 0, ROLL = 1, PITCH = 2, YAW = 3, END = 4 };

enum class IMU_STATUS_STR_NAME : int { TEMP, ROLL, PITCH, YAW };

enum class ERROR_BITPOS : int {
  CAMERA = 0,
  CAMERASTREAM = 1,
  X3BPU = 2,
  X3BPULOADNETWORK = 3,
  IMAGE = 4,
  INFERENCE = 5,
  DIMWINKERNOTREADY = 8,
  FINGERNOTREADY = 10,
  END = 11,
};

enum class PROCESS_CMD : int {
  EXIT = 100,
  CALLBACK = 101,
  HANDFINGERS = 102,
  DIMWINK = 103,
  CV2NAMEWINDOW = 104,
  CV2IMSHOW = 105,
  CV2MOVEWINDOW = 106,
  CV2SETMOUSECALLBACKWINDOW = 107,
  STARTX = 108,
};

enum class ROAD_ACTION_COMMANDS : int {
  START = 0,
  STOP = 1,
  END = 2,
  LEFT2 = 3,
  RIGHT2 = 4,
  SPINEND = 5,
  SPINLEFT90 = 6,
  SPINRIGHT90 = 7,
  FORWARD500SPINLEFT90 = 8,
  FORWARD500SPINRIGHT90 = 9,
  SPINRIGHT90FORWARD500SPINLEFT90 = 10,
  SPINLEFT90FORWARD500SPINRIGHT90 = 11,
};

enum class ROAD_CART_COMMANDS : int { MOTORRELEASE, STOP };

enum class FINGERS_HAND_PATTERNS : int { NONE = 0, PALMOPENDOWN = 1, CLENCHEDFIST = 2, YEAH = 3 };

enum class COLOR : int {
  BLACK,
  BLUE,
  CYAN,
  GRAY,
  GREEN,
  HOTPINK,
  ISLAND_PARADISE_BLUE,
  MAGENTA,
  RED,
  WHITE,
  YELLOW,
};

// ---- the values rollhub reads or writes are the protocol's ---------------------------

static_assert(static_cast<int>(MODE::STANDBY) == protocol::kDigitStandby);
static_assert(static_cast<int>(MODE::MOTORRELEASE) == protocol::kDigitMotorRelease);
static_assert(static_cast<int>(MODE::VISIONFOLLOW) == protocol::kDigitPersonFollow);
static_assert(static_cast<int>(MODE::VISIONTAPE) == protocol::kDigitRouteFollow);
static_assert(static_cast<int>(MODE::VISIONMARCH) == protocol::kDigitMarch);

static_assert(static_cast<std::size_t>(CART_STATUS::CARTSTATE) == protocol::kCartStatusStateField);
static_assert(static_cast<std::size_t>(CART_STATUS::ODO) == protocol::kCartStatusOdoField);
static_assert(static_cast<std::size_t>(CART_STATUS::END) == protocol::kCartStatusFields);

static_assert(static_cast<int>(ERROR_BITPOS::CAMERA) == protocol::fault_position(protocol::FaultBit::Camera));
static_assert(static_cast<int>(ERROR_BITPOS::CAMERASTREAM) == protocol::fault_position(protocol::FaultBit::CameraStream));
static_assert(static_cast<int>(ERROR_BITPOS::X3BPU) == protocol::fault_position(protocol::FaultBit::X3Bpu));
static_assert(static_cast<int>(ERROR_BITPOS::X3BPULOADNETWORK) ==
              protocol::fault_position(protocol::FaultBit::X3BpuLoadNetwork));
static_assert(static_cast<int>(ERROR_BITPOS::IMAGE) == protocol::fault_position(protocol::FaultBit::Image));
static_assert(static_cast<int>(ERROR_BITPOS::INFERENCE) == protocol::fault_position(protocol::FaultBit::Inference));
static_assert(static_cast<int>(ERROR_BITPOS::DIMWINKERNOTREADY) ==
              protocol::fault_position(protocol::FaultBit::DimWinkerNotReady));
static_assert(static_cast<int>(ERROR_BITPOS::FINGERNOTREADY) ==
              protocol::fault_position(protocol::FaultBit::FingerNotReady));
static_assert(static_cast<int>(ERROR_BITPOS::END) == protocol::kFaultReportDigits);

// ---- member tables ------------------------------------------------------------------

template <class E>
struct EnumMember {
  E value;
  std::string_view name;
  std::string_view text;  // the member's text form; empty where members have none
};

// Specialised below for every enumeration: `members` in declaration order, `has_text` when
// the members are texts (or have one-character text forms, as MODE).
template <class E>
struct EnumTraits;

#define VISION_ENUM_M(E, m) EnumMember<E>{E::m, #m, {}}
#define VISION_ENUM_T(E, m, t) EnumMember<E>{E::m, #m, t}

template <>
struct EnumTraits<MODE> {
  static constexpr bool has_text = true;
  static constexpr std::array members{
      VISION_ENUM_T(MODE, NONE, ""),
      VISION_ENUM_T(MODE, STANDBY, "0"),
      VISION_ENUM_T(MODE, MOTORRELEASE, "1"),
      VISION_ENUM_T(MODE, VISIONFOLLOW, "2"),
      VISION_ENUM_T(MODE, VISIONTAPE, "3"),
      VISION_ENUM_T(MODE, TAPECALIBRATION_PROJECTION, "4"),
      VISION_ENUM_T(MODE, TAPECALIBRATION_DISTANCE_VERTICAL, "5"),
      VISION_ENUM_T(MODE, TAPECALIBRATION_DISTANCE_HORIZONTAL, "6"),
      VISION_ENUM_T(MODE, VISIONMARCH, "7"),
      VISION_ENUM_T(MODE, PERSONCALIBRATION, "8"),
      VISION_ENUM_T(MODE, EXITVISION, "q"),
      VISION_ENUM_T(MODE, RELOAD_CONFIG, "r"),
      VISION_ENUM_T(MODE, RESET_ALL, "y"),
      VISION_ENUM_T(MODE, ROAD_MOTORRELEASE, "m"),
      VISION_ENUM_T(MODE, ROAD_PATHRECORD_START, "a"),
      VISION_ENUM_T(MODE, ROAD_PATHRECORD_END, "b"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_START, "s"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_END, "e"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_LEFT1, "j"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_RIGHT1, "l"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_FORWARD, "i"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_BACKWARD, "k"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_LEFT2, "u"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_RIGHT2, "o"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_SPINLEFT90, "z"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_SPINRIGHT90, "x"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_FORWARD500SPINLEFT90, "c"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_FORWARD500SPINRIGHT90, "v"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_SPINRIGHT90FORWARD500SPINLEFT90, "n"),
      VISION_ENUM_T(MODE, ROAD_PATHEXECUTE_SPINLEFT90FORWARD500SPINRIGHT90, "h"),
  };
};

template <>
struct EnumTraits<CART_MODE_COMMAND> {
  static constexpr bool has_text = true;
  static constexpr std::array members{
      VISION_ENUM_T(CART_MODE_COMMAND, TOSTANDBY, protocol::kToStandbyText),
      VISION_ENUM_T(CART_MODE_COMMAND, TOVISIONFOLLOW, protocol::kToPersonFollowText),
      VISION_ENUM_T(CART_MODE_COMMAND, TOVISIONMARCH, protocol::kToMarchText),
      VISION_ENUM_T(CART_MODE_COMMAND, TOVISIONROAD, protocol::kToRouteFollowText),
      VISION_ENUM_T(CART_MODE_COMMAND, BEEPTWICE, protocol::kBeepTwiceText),
  };
};

template <>
struct EnumTraits<CART_STATUS> {
  static constexpr bool has_text = false;
  static constexpr std::array members{
      VISION_ENUM_M(CART_STATUS, CARTSTATE),  VISION_ENUM_M(CART_STATUS, PAUSE),
      VISION_ENUM_M(CART_STATUS, SPEED_HIGHLOW), VISION_ENUM_M(CART_STATUS, CURVETURN),
      VISION_ENUM_M(CART_STATUS, NOLINETURN), VISION_ENUM_M(CART_STATUS, STATIONCHK),
      VISION_ENUM_M(CART_STATUS, ODO),        VISION_ENUM_M(CART_STATUS, END),
  };
};

template <>
struct EnumTraits<CART_STATUS_STR_NAME> {
  static constexpr bool has_text = true;
  static constexpr std::array members{
      VISION_ENUM_T(CART_STATUS_STR_NAME, CARTSTATE, "CartState"),
      VISION_ENUM_T(CART_STATUS_STR_NAME, PAUSE, "Pause"),
      VISION_ENUM_T(CART_STATUS_STR_NAME, SPEED_HIGHLOW, "SpeedHighLow"),
      VISION_ENUM_T(CART_STATUS_STR_NAME, CURVETURN, "CurveTurn"),
      VISION_ENUM_T(CART_STATUS_STR_NAME, NOLINETURN, "NoLineTurn"),
      VISION_ENUM_T(CART_STATUS_STR_NAME, ODO, "Odo"),
      VISION_ENUM_T(CART_STATUS_STR_NAME, STATIONCHK, "StationChk"),
  };
};

template <>
struct EnumTraits<CART_STATUS_PAUSE> {
  static constexpr bool has_text = true;
  static constexpr std::array members{
      VISION_ENUM_T(CART_STATUS_PAUSE, DEFAULT, "0"),
      VISION_ENUM_T(CART_STATUS_PAUSE, PAUSE, "1"),
  };
};

template <>
struct EnumTraits<IMU_STATUS> {
  static constexpr bool has_text = false;
  static constexpr std::array members{
      VISION_ENUM_M(IMU_STATUS, TEMP), VISION_ENUM_M(IMU_STATUS, ROLL), VISION_ENUM_M(IMU_STATUS, PITCH),
      VISION_ENUM_M(IMU_STATUS, YAW),  VISION_ENUM_M(IMU_STATUS, END),
  };
};

template <>
struct EnumTraits<IMU_STATUS_STR_NAME> {
  static constexpr bool has_text = true;
  static constexpr std::array members{
      VISION_ENUM_T(IMU_STATUS_STR_NAME, TEMP, "Temp"),
      VISION_ENUM_T(IMU_STATUS_STR_NAME, ROLL, "Roll"),
      VISION_ENUM_T(IMU_STATUS_STR_NAME, PITCH, "Pitch"),
      VISION_ENUM_T(IMU_STATUS_STR_NAME, YAW, "Yaw"),
  };
};

template <>
struct EnumTraits<ERROR_BITPOS> {
  static constexpr bool has_text = false;
  static constexpr std::array members{
      VISION_ENUM_M(ERROR_BITPOS, CAMERA),
      VISION_ENUM_M(ERROR_BITPOS, CAMERASTREAM),
      VISION_ENUM_M(ERROR_BITPOS, X3BPU),
      VISION_ENUM_M(ERROR_BITPOS, X3BPULOADNETWORK),
      VISION_ENUM_M(ERROR_BITPOS, IMAGE),
      VISION_ENUM_M(ERROR_BITPOS, INFERENCE),
      VISION_ENUM_M(ERROR_BITPOS, DIMWINKERNOTREADY),
      VISION_ENUM_M(ERROR_BITPOS, FINGERNOTREADY),
      VISION_ENUM_M(ERROR_BITPOS, END),
  };
};

template <>
struct EnumTraits<PROCESS_CMD> {
  static constexpr bool has_text = false;
  static constexpr std::array members{
      VISION_ENUM_M(PROCESS_CMD, EXIT),
      VISION_ENUM_M(PROCESS_CMD, CALLBACK),
      VISION_ENUM_M(PROCESS_CMD, HANDFINGERS),
      VISION_ENUM_M(PROCESS_CMD, DIMWINK),
      VISION_ENUM_M(PROCESS_CMD, CV2NAMEWINDOW),
      VISION_ENUM_M(PROCESS_CMD, CV2IMSHOW),
      VISION_ENUM_M(PROCESS_CMD, CV2MOVEWINDOW),
      VISION_ENUM_M(PROCESS_CMD, CV2SETMOUSECALLBACKWINDOW),
      VISION_ENUM_M(PROCESS_CMD, STARTX),
  };
};

template <>
struct EnumTraits<ROAD_ACTION_COMMANDS> {
  static constexpr bool has_text = true;
  static constexpr std::array members{
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, START, "START"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, STOP, "STOP"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, END, "END"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, LEFT2, "LEFT2"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, RIGHT2, "RIGHT2"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, SPINEND, "SPINEND"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, SPINLEFT90, "SPINLEFT90"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, SPINRIGHT90, "SPINRIGHT90"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, FORWARD500SPINLEFT90, "FORWARD500SPINLEFT90"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, FORWARD500SPINRIGHT90, "FORWARD500SPINRIGHT90"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, SPINRIGHT90FORWARD500SPINLEFT90, "SPINRIGHT90FORWARD500SPINLEFT90"),
      VISION_ENUM_T(ROAD_ACTION_COMMANDS, SPINLEFT90FORWARD500SPINRIGHT90, "SPINLEFT90FORWARD500SPINRIGHT90"),
  };
};

template <>
struct EnumTraits<ROAD_CART_COMMANDS> {
  static constexpr bool has_text = true;
  static constexpr std::array members{
      VISION_ENUM_T(ROAD_CART_COMMANDS, MOTORRELEASE, protocol::kMotorReleaseText),
      VISION_ENUM_T(ROAD_CART_COMMANDS, STOP, protocol::kStopText),
  };
};

template <>
struct EnumTraits<FINGERS_HAND_PATTERNS> {
  static constexpr bool has_text = true;
  static constexpr std::array members{
      VISION_ENUM_T(FINGERS_HAND_PATTERNS, NONE, "NONE"),
      VISION_ENUM_T(FINGERS_HAND_PATTERNS, PALMOPENDOWN, "PALMOPENDOWN"),
      VISION_ENUM_T(FINGERS_HAND_PATTERNS, CLENCHEDFIST, "CLENCHEDFIST"),
      VISION_ENUM_T(FINGERS_HAND_PATTERNS, YEAH, "YEAH"),
  };
};

template <>
struct EnumTraits<COLOR> {
  static constexpr bool has_text = false;
  static constexpr std::array members{
      VISION_ENUM_M(COLOR, BLACK),   VISION_ENUM_M(COLOR, BLUE),  VISION_ENUM_M(COLOR, CYAN),
      VISION_ENUM_M(COLOR, GRAY),    VISION_ENUM_M(COLOR, GREEN), VISION_ENUM_M(COLOR, HOTPINK),
      VISION_ENUM_M(COLOR, ISLAND_PARADISE_BLUE), VISION_ENUM_M(COLOR, MAGENTA),
      VISION_ENUM_M(COLOR, RED),     VISION_ENUM_M(COLOR, WHITE), VISION_ENUM_M(COLOR, YELLOW),
  };
};

#undef VISION_ENUM_M
#undef VISION_ENUM_T

// ---- generic helpers ----------------------------------------------------------------

template <class E>
concept SharedEnum = std::is_enum_v<E> && requires { EnumTraits<E>::members; };

template <class E>
concept TextEnum = SharedEnum<E> && EnumTraits<E>::has_text;

// The member table in declaration order.
template <SharedEnum E>
constexpr const auto& enum_members() {
  return EnumTraits<E>::members;
}

// The member's value as its underlying integer (a character for CART_STATUS_PAUSE).
template <SharedEnum E>
constexpr std::underlying_type_t<E> enum_value(E e) {
  return static_cast<std::underlying_type_t<E>>(e);
}

// "VISIONFOLLOW" for MODE::VISIONFOLLOW; empty for a value that is no member.
template <SharedEnum E>
constexpr std::string_view enum_name(E e) {
  for (const auto& m : EnumTraits<E>::members)
    if (m.value == e) return m.name;
  return {};
}

template <SharedEnum E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& m : EnumTraits<E>::members)
    if (m.name == name) return m.value;
  return std::nullopt;
}

// The member's text form: "2" for MODE::VISIONFOLLOW, "ModeChange:VTK" for
// CART_MODE_COMMAND::TOVISIONFOLLOW, "Odo" for CART_STATUS_STR_NAME::ODO.
template <TextEnum E>
constexpr std::string_view enum_text(E e) {
  for (const auto& m : EnumTraits<E>::members)
    if (m.value == e) return m.text;
  return {};
}

// The member whose text form is exactly `text`. An empty text names no member (MODE::NONE
// equals no received word).
template <TextEnum E>
constexpr std::optional<E> enum_from_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const auto& m : EnumTraits<E>::members)
    if (m.text == text) return m.value;
  return std::nullopt;
}

// The member whose value is `v`, if any (a cart mode from a received number, a worker
// command from a queue packet).
template <SharedEnum E>
constexpr std::optional<E> enum_from_value(long long v) {
  for (const auto& m : EnumTraits<E>::members)
    if (static_cast<long long>(m.value) == v) return m.value;
  return std::nullopt;
}

// Integer-valued members compare with the plain integers that arrive from FIFOs, queues
// and shared values.
template <class E>
concept IntegerEnum = SharedEnum<E> && std::is_same_v<std::underlying_type_t<E>, int> &&
                      (std::is_same_v<E, MODE> || std::is_same_v<E, CART_STATUS> ||
                       std::is_same_v<E, IMU_STATUS> || std::is_same_v<E, ERROR_BITPOS> ||
                       std::is_same_v<E, PROCESS_CMD>);

template <IntegerEnum E>
constexpr bool operator==(E e, int v) {
  return static_cast<int>(e) == v;
}

// ---- per-enumeration helpers --------------------------------------------------------

// The nine cart modes (digits); the other MODE members are words or NONE.
constexpr bool is_cart_mode(MODE m) {
  const int v = static_cast<int>(m);
  return v >= 0 && v <= 9;
}

// The display name of a status field: CART_STATUS::ODO gives "Odo"; END gives "".
constexpr std::string_view display_name(CART_STATUS f) {
  if (auto n = enum_from_name<CART_STATUS_STR_NAME>(enum_name(f))) return enum_text(*n);
  return {};
}
constexpr std::string_view display_name(IMU_STATUS f) {
  if (auto n = enum_from_name<IMU_STATUS_STR_NAME>(enum_name(f))) return enum_text(*n);
  return {};
}

// The pause character held in a one-character shared value.
constexpr char pause_char(CART_STATUS_PAUSE p) { return static_cast<char>(p); }

struct Bgr {
  int b, g, r;
  // Converts to any colour type built from three channels, e.g. bgr(c).as<cv::Scalar>().
  template <class S>
  S as() const {
    return S(b, g, r);
  }
  friend constexpr bool operator==(const Bgr&, const Bgr&) = default;
};

constexpr Bgr bgr(COLOR c) {
  switch (c) {
    case COLOR::BLACK: return {0, 0, 0};
    case COLOR::BLUE: return {255, 0, 0};
    case COLOR::CYAN: return {255, 255, 0};
    case COLOR::GRAY: return {128, 128, 128};
    case COLOR::GREEN: return {0, 255, 0};
    case COLOR::HOTPINK: return {180, 105, 255};
    case COLOR::ISLAND_PARADISE_BLUE: return {227, 222, 149};
    case COLOR::MAGENTA: return {255, 0, 255};
    case COLOR::RED: return {0, 0, 255};
    case COLOR::WHITE: return {255, 255, 255};
    case COLOR::YELLOW: return {0, 255, 255};
  }
  return {0, 0, 0};
}

}  // namespace vision

// fmt: a text member prints as its text, an integer member as its number, a colour as
// its triple "(b, g, r)".
template <vision::SharedEnum E>
struct fmt::formatter<E> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(E e, Ctx& ctx) const {
    if constexpr (std::is_same_v<E, vision::COLOR>) {
      const auto c = vision::bgr(e);
      return fmt::format_to(ctx.out(), "({}, {}, {})", c.b, c.g, c.r);
    } else if constexpr (vision::TextEnum<E>) {
      return fmt::formatter<std::string_view>::format(vision::enum_text(e), ctx);
    } else {
      return fmt::format_to(ctx.out(), "{}", vision::enum_value(e));
    }
  }
};
