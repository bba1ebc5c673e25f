#pragma once
// The values rollhub and the vision service must agree on besides the shape of their
// messages: the bits of the fault-bit report, the two null distances of the person message,
// the mode digits, the cart-status fields and the texts of the road cart commands. Each side
// names them in its own enumerations and checks those against these at compile time.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace protocol {

// ---- fault-bit report (vision -> rollhub) ---------------------------------------------------

// Bit positions in the fault-bit report; bit 0 is its last digit.
enum class FaultBit : int {
  Camera = 0,
  CameraStream = 1,
  X3Bpu = 2,
  X3BpuLoadNetwork = 3,
  Image = 4,
  Inference = 5,
  Sort = 6,               // never set by the vision service
  VisionInit = 7,         // rollhub reads it as "vision not started": the vision leaves it clear
  DimWinkerNotReady = 8,
  ImageNotLatest = 9,     // never set by the vision service; rollhub counts it only from the fifth report in a row
  FingerNotReady = 10,
};
// The digits of the vision's report: bits 0 to 10.
inline constexpr int kFaultReportDigits = 11;

constexpr int fault_position(FaultBit b) { return static_cast<int>(b); }
// The bit's value in a fault word.
constexpr std::uint16_t fault_mask(FaultBit b) { return static_cast<std::uint16_t>(1u << fault_position(b)); }

// ---- person message: the null distances (vision -> rollhub) ---------------------------------

// Defaults of the distance that stands for "the person is lost" (the vision's
// "person_distance_null_value", rollhub's VTK.visionLostValue and VTM.visionLostValue) and for
// "the camera had no new frame" (the vision's "camera_image_retrieval_null_value", rollhub's
// VTK.visionFaultValue). The configurations of both sides may set others; they must agree.
inline constexpr std::uint16_t kPersonLostDistance = 65535;
inline constexpr std::uint16_t kNoNewFrameDistance = 65534;

// ---- mode digit (rollhub -> vision) -----------------------------------------------------------

// rollhub's mode digits: standby 0, motor release 1 (also remote control), person following
// 2, route following 3, march 7.
inline constexpr int kDigitStandby = 0;
inline constexpr int kDigitMotorRelease = 1;
inline constexpr int kDigitPersonFollow = 2;
inline constexpr int kDigitRouteFollow = 3;
inline constexpr int kDigitMarch = 7;

// ---- cart-status line (rollhub -> vision) -----------------------------------------------------

// Nine fields; the first is the cart-state word, the eighth (index 7) the odometer.
inline constexpr std::size_t kCartStatusFields = 9;
inline constexpr std::size_t kCartStatusStateField = 0;
inline constexpr std::size_t kCartStatusOdoField = 7;

// ---- road cart commands (vision -> rollhub, line FIFO) ----------------------------------------

// The word of a wheel-target message ("LR:left,right").
inline constexpr std::string_view kWheelTargetsWord = "LR";
// Both wheel targets at this value mean motor release.
inline constexpr long kMotorReleaseTarget = 65535;
// The wheel-target messages for motor release and stop, as texts (the vision keeps them in a
// constant table); motor_release_command() and stop_command() build the same.
inline constexpr std::string_view kMotorReleaseText = "LR:65535,65535";
inline constexpr std::string_view kStopText = "LR:0,0";

// ---- mode-change and beep commands (vision -> rollhub, command FIFO) --------------------------

// A command is its word, then its arguments: "ModeChange:<state>", "Beep:<count>,<pattern>".
inline constexpr std::string_view kModeChangeWord = "ModeChange";
inline constexpr std::string_view kBeepWord = "Beep";
// The states a mode change names.
inline constexpr std::string_view kStateStandby = "SB";
inline constexpr std::string_view kStateMotorRelease = "MR";
inline constexpr std::string_view kStatePersonFollow = "VTK";
inline constexpr std::string_view kStateMarch = "VTM";
inline constexpr std::string_view kStateRouteFollow = "VTR";
// The commands the vision sends, as texts (it keeps them in a constant table);
// build_mode_change and build_beep make the same.
inline constexpr std::string_view kToStandbyText = "ModeChange:SB";
inline constexpr std::string_view kToPersonFollowText = "ModeChange:VTK";
inline constexpr std::string_view kToMarchText = "ModeChange:VTM";
inline constexpr std::string_view kToRouteFollowText = "ModeChange:VTR";
inline constexpr std::string_view kBeepTwiceText = "Beep:2,2";

}  // namespace protocol
