#pragma once
// The named values of the state record: cart states (modes), the fault words and the flag
// words, each with the text it is logged or reported under beside it. The record keeps the
// flag words as plain unsigned words (several bits at once, changed one bit at a time by
// atomic read-modify-writes); these enums name the bits and give typed tests and changes.

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>

#include "protocol/values.hpp"

namespace rollhub {

// Values of cartState and nextCartState. Other values may arrive from the motor box and
// stay in the record; they have no branch in the mode loop.
enum class CartState : int32_t {
  None = 0,
  SB = 1,   // standby
  RC = 2,   // remote control
  VTK = 4,  // person following
  VTM = 5,  // march
  // A state with no mode of its own: nothing enters it here, but the motor box may report
  // it, and the heartbeat shows the target speeds in it as in the driving modes.
  Unnamed6 = 6,
  MR = 9,    // motor release
  VTR = 10,  // route following
  AGV = 11,  // reported in the heartbeat only
  Update = 50,
};

// The word the mode loop logs on entry ("enter SB"); empty for states without an entry.
constexpr std::string_view cartStateText(CartState s) {
  switch (s) {
    case CartState::SB: return "SB";
    case CartState::RC: return "RC";
    case CartState::VTK: return "VTK";
    case CartState::VTM: return "VTM";
    case CartState::MR: return "MR";
    case CartState::VTR: return "VTR";
    default: return {};
  }
}

// The states in which the heartbeat reports the motor box's echo of the wheel targets.
constexpr bool reportsTargetSpeed(CartState s) {
  switch (s) {
    case CartState::RC:
    case CartState::VTK:
    case CartState::VTM:
    case CartState::Unnamed6:
    case CartState::VTR:
    case CartState::AGV:
      return true;
    default:
      return false;
  }
}

constexpr int32_t toNumber(CartState s) { return static_cast<int32_t>(s); }

// carrumStatus bits, as the motor box reports them.
enum class CarrumBit : uint32_t {
  LeftEncodeFault = 1u << 0,
  RightEncodeFault = 1u << 1,
  LeftHallFault = 1u << 2,
  RightHallFault = 1u << 3,
  LeftMotorBlockFault = 1u << 4,
  RightMotorBlockFault = 1u << 5,
  LeftMotorOverTemperature = 1u << 6,
  RightMotorOverTemperature = 1u << 7,
  LeftMotorOverCurrent = 1u << 8,
  RightMotorOverCurrent = 1u << 9,
  LowBattery = 1u << 10,
  HandsetLost = 1u << 11,
  CartIdle = 1u << 12,
  ChangeRfChannel = 1u << 13,
  LeftMotorLimitFault = 1u << 14,
  RightMotorLimitFault = 1u << 15,
  RcSign = 1u << 16,
};

// visionFault bits, as the vision side reports them (the protocol's fault bits, checked
// below).
enum class VisionBit : uint16_t {
  Camera = 1u << 0,
  CameraStream = 1u << 1,
  X3Bpu = 1u << 2,
  X3BpuLoadNetwork = 1u << 3,
  Image = 1u << 4,
  Inference = 1u << 5,
  Sort = 1u << 6,
  VisionInit = 1u << 7,
  DimWinkerNotReady = 1u << 8,
  ImageNotLatest = 1u << 9,
};

constexpr bool isFaultBit(VisionBit b, protocol::FaultBit f) {
  return static_cast<uint16_t>(b) == protocol::fault_mask(f);
}
static_assert(isFaultBit(VisionBit::Camera, protocol::FaultBit::Camera));
static_assert(isFaultBit(VisionBit::CameraStream, protocol::FaultBit::CameraStream));
static_assert(isFaultBit(VisionBit::X3Bpu, protocol::FaultBit::X3Bpu));
static_assert(isFaultBit(VisionBit::X3BpuLoadNetwork, protocol::FaultBit::X3BpuLoadNetwork));
static_assert(isFaultBit(VisionBit::Image, protocol::FaultBit::Image));
static_assert(isFaultBit(VisionBit::Inference, protocol::FaultBit::Inference));
static_assert(isFaultBit(VisionBit::Sort, protocol::FaultBit::Sort));
static_assert(isFaultBit(VisionBit::VisionInit, protocol::FaultBit::VisionInit));
static_assert(isFaultBit(VisionBit::DimWinkerNotReady, protocol::FaultBit::DimWinkerNotReady));
static_assert(isFaultBit(VisionBit::ImageNotLatest, protocol::FaultBit::ImageNotLatest));

// ownFault bits: rollhub's own faults.
enum class OwnBit : uint16_t {
  BodyFlip = 1u << 0,
  ObstacleUltrasound = 1u << 1,
  ObstacleLidar = 1u << 2,
  VisionLost = 1u << 3,
  VisionInfoTimeout = 1u << 4,
  ImuInitFail = 1u << 5,
  VisionImageLock = 1u << 6,
};

// driveFlags bits (sent whole in the heartbeat frame).
enum class DriveBit : uint16_t {
  MotorRelease = 1u << 0,
  MotorKeepDuty = 1u << 1,
  CorrectionGyro = 1u << 3,
};

// stateFlags bits.
enum class StateBit : uint8_t {
  GetVersion = 1u << 0,  // a version request is pending
  CarrumReady = 1u << 1,
  CartPause = 1u << 2,
  RepeatLine = 1u << 3,
  ImuIdle = 1u << 4,
  Burning = 1u << 5,           // a Carrum firmware burn runs
  CarrumFlagFrame = 1u << 6,   // the Carrum asked for a gyro calibration
  ClearVisionFault = 1u << 7,  // vision fault reports are stored as 0
};

template <class E>
concept BitEnum = std::is_same_v<E, CarrumBit> || std::is_same_v<E, VisionBit> ||
                  std::is_same_v<E, OwnBit> || std::is_same_v<E, DriveBit> ||
                  std::is_same_v<E, StateBit>;

// The word value of one bit or of a set of bits.
template <BitEnum E>
constexpr std::underlying_type_t<E> bits(E e) {
  return static_cast<std::underlying_type_t<E>>(e);
}
template <BitEnum E>
constexpr E operator|(E a, E b) {
  return static_cast<E>(bits(a) | bits(b));
}
// True when any bit of `mask` is set in the word value.
template <BitEnum E>
constexpr bool anyOf(std::underlying_type_t<E> word, E mask) {
  return (word & bits(mask)) != 0;
}

// The box faults that force motor release (encoders, halls, over temperature).
inline constexpr CarrumBit kForceMrFaults =
    CarrumBit::LeftEncodeFault | CarrumBit::RightEncodeFault | CarrumBit::LeftHallFault |
    CarrumBit::RightHallFault | CarrumBit::LeftMotorOverTemperature |
    CarrumBit::RightMotorOverTemperature;
// The own faults that force standby (body flip, IMU init fail).
inline constexpr OwnBit kForceSbFaults = OwnBit::BodyFlip | OwnBit::ImuInitFail;

template <class E>
struct BitText {
  E bit;
  const char* text;
};

// The fault texts of the heartbeat record, in its order. Cart idle, change rf channel and
// the remote-control sign are states, not faults, and have no fault text.
inline constexpr BitText<CarrumBit> kCarrumFaultTexts[] = {
    {CarrumBit::LeftEncodeFault, "left encode fault"},
    {CarrumBit::RightEncodeFault, "right encode fault"},
    {CarrumBit::LeftHallFault, "left hall fault"},
    {CarrumBit::RightHallFault, "right hall fault"},
    {CarrumBit::LeftMotorBlockFault, "left motor block fault"},
    {CarrumBit::RightMotorBlockFault, "right motor block fault"},
    {CarrumBit::LeftMotorOverTemperature, "left motor over temperature fault"},
    {CarrumBit::RightMotorOverTemperature, "right motor over temperature fault"},
    {CarrumBit::LeftMotorOverCurrent, "left motor over current fault"},
    {CarrumBit::RightMotorOverCurrent, "right motor over current fault"},
    {CarrumBit::LowBattery, "low battery"},
    {CarrumBit::HandsetLost, "handset lost"},
    {CarrumBit::LeftMotorLimitFault, "left motor limit fault"},
    {CarrumBit::RightMotorLimitFault, "right motor limit fault"},
};
inline constexpr BitText<OwnBit> kOwnFaultTexts[] = {
    {OwnBit::BodyFlip, "body flip"},
    {OwnBit::ObstacleUltrasound, "Obst Be Detected By US"},
    {OwnBit::ObstacleLidar, "Obst Be Detected By lidar"},
    {OwnBit::VisionLost, "vision lost"},
    {OwnBit::VisionInfoTimeout, "vision info timeout"},
    {OwnBit::ImuInitFail, "IMU Init fail"},
    {OwnBit::VisionImageLock, "vision image lock"},
};
inline constexpr BitText<VisionBit> kVisionFaultTexts[] = {
    {VisionBit::Camera, "camera fault"},
    {VisionBit::CameraStream, "camera stream fault"},
    {VisionBit::X3Bpu, "X3 BPU falut"},
    {VisionBit::X3BpuLoadNetwork, "X3 BPU load network fault"},
    {VisionBit::Image, "iamge fault"},
    {VisionBit::Inference, "inference fault"},
    {VisionBit::Sort, "sort fault"},
    {VisionBit::VisionInit, "vision init fault"},
    {VisionBit::DimWinkerNotReady, "dim winker not ready fault"},
    {VisionBit::ImageNotLatest, "image not latest fault"},
};

// The union of the bits a fault table names.
template <class E, std::size_t N>
constexpr std::underlying_type_t<E> maskOf(const BitText<E> (&table)[N]) {
  std::underlying_type_t<E> m = 0;
  for (const auto& entry : table) m = static_cast<std::underlying_type_t<E>>(m | bits(entry.bit));
  return m;
}

// Any fault the vision side or the box can name.
inline constexpr uint16_t kAnyVisionFault = maskOf(kVisionFaultTexts);
inline constexpr uint32_t kAnyCarrumFault = maskOf(kCarrumFaultTexts);

// The words the motor box, the vision side and the heartbeat reader agree on.
static_assert(maskOf(kCarrumFaultTexts) == 0xCFFF && maskOf(kOwnFaultTexts) == 0x7F &&
              maskOf(kVisionFaultTexts) == 0x3FF);
static_assert(bits(kForceMrFaults) == 0xCF && bits(kForceSbFaults) == 0x21);

}  // namespace rollhub
