/*
 * Builds the heartbeat record, one compact JSON object, from the shared state, some texts and the
 * log flags. The status words that several sections test are loaded once; then section writers run
 * in a fixed order over a single rapidjson writer, each adding its members to the still open root
 * object. Log flags choose the sections, the cart state picks the mode member, and the time stamp
 * closes the record. The writer itself carries state between sections, so the order of calls sets
 * both the member order and the number format of later sections.
 */
#include "rollhub/heartbeat_record.hpp"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <utility>

namespace rollhub {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// The words that several sections test, read once so the sections agree.
struct Words {
  // Picks the mode member and decides whether deviceInfo carries targetSpeed.
  CartState cartState;
  uint32_t status;  // carrumStatus
  uint8_t flags;    // stateFlags
  uint16_t drive;   // driveFlags
};

// The box's float bytes may spell NaN or infinity, which JSON cannot hold and the writer
// would leave as a key without value: such a number is written as null.
void number(Writer& w, double v) {
  if (std::isfinite(v))
    w.Double(v);
  else
    w.Null();
}

// Takes callables instead of values so that each side can choose its own writer call, such as Int,
// Uint or number(). Each must write exactly one value, since it runs straight after its key.
template <class L, class R>
void pair(Writer& w, const char* name, L left, R right) {
  w.Key(name);
  w.StartObject();
  w.Key("left");
  left();
  w.Key("right");
  right();
  w.EndObject();
}

// Shares the key targetSpeed with deviceInfo, but the numbers come from the wheel targets held in
// the state, not from those the box reports. The caller must have its mode object open.
void wheelTargets(Writer& w, const CommonInfo& s) {
  pair(w, "targetSpeed", [&] { w.Int(s.wheels.wheelTargetLeft.load()); },
       [&] { w.Int(s.wheels.wheelTargetRight.load()); });
}

void basicInfoSection(Writer& w, const HeartBeatInputs& in) {
  w.Key("basicInfo");
  w.StartObject();
  w.Key("cartType");
  w.String(in.texts.cartTypeName.c_str());
  w.Key("serialNumber");
  w.String(in.texts.serialNumber.c_str());
  w.Key("cartName");
  w.String(in.hostName.c_str());
  w.Key("ip");
  w.String(in.ipAddress.c_str());
  w.EndObject();
}

// Opens no object: both members land directly in the root. They can differ, for instance cartState
// 9 beside CarrumCartState 4.
void cartStateSection(Writer& w, const HeartBeatInputs& in, const Words& words) {
  w.Key("cartState");
  w.Uint(static_cast<uint32_t>(toNumber(words.cartState)));
  w.Key("CarrumCartState");
  w.Uint(static_cast<uint32_t>(in.state.box.carrumCartState.load()));
}

void deviceInfoSection(Writer& w, const HeartBeatInputs& in, const Words& words) {
  const CommonInfo& s = in.state;
  const Config::Log& lg = in.log;
  w.Key("deviceInfo");
  w.StartObject();
  pair(w, "realSpeed", [&] { w.Int(s.box.realSpeedLeft.load()); }, [&] { w.Int(s.box.realSpeedRight.load()); });
  // In standby, for example, the member is left out altogether rather than written as zeros.
  if (reportsTargetSpeed(words.cartState))
    pair(w, "targetSpeed", [&] { w.Int(s.box.targetSpeedLeft.load()); },
         [&] { w.Int(s.box.targetSpeedRight.load()); });
  if (lg.deviceInfo_ODO_enable) {
    w.Key("ODO");
    // The stored counter is unsigned; the cast shows a step below zero as negative, so 0xFFFFFFFE
    // is written as -2.
    w.Int(static_cast<int32_t>(s.box.odo.load()));
  }
  if (lg.deviceInfo_temperature_enable)
    pair(w, "temperature", [&] { w.Uint(s.box.temperatureLeft.load()); },
         [&] { w.Uint(s.box.temperatureRight.load()); });
  // Two decimals, cut (not rounded), from here to the end of the record.
  w.SetMaxDecimalPlaces(2);
  // The floats are widened to double, where 1.2f is 1.2000000476837158; the limit set above brings
  // it back to 1.2, and 0.004f becomes 0.0.
  pair(w, "current", [&] { number(w, s.box.currentLeft.load()); }, [&] { number(w, s.box.currentRight.load()); });
  pair(w, "PWM", [&] { w.Int(static_cast<int32_t>(s.box.pwmLeft.load())); },
       [&] { w.Int(static_cast<int32_t>(s.box.pwmRight.load())); });
  if (lg.deviceInfo_battery_enable) {
    w.Key("battery");
    w.StartObject();
    w.Key("voltage");
    number(w, s.box.batVoltage.load());
    w.Key("ratio");
    number(w, s.box.batRatio.load());
    w.EndObject();
  }
  w.EndObject();
}

void signSection(Writer& w, const Words& words) {
  // Table order is the order in the record. It mixes bits of three words, so grouping the rows by
  // word would change the output. With no bit set the array is still written, empty.
  const std::pair<bool, const char*> signs[] = {
      {anyOf(words.flags, StateBit::GetVersion), "get version"},
      {anyOf(words.flags, StateBit::CartPause), "cart pause"},
      {anyOf(words.drive, DriveBit::MotorRelease), "motor release"},
      {anyOf(words.drive, DriveBit::MotorKeepDuty), "motor keep duty"},
      {anyOf(words.flags, StateBit::RepeatLine), "repeat line"},
      {anyOf(words.drive, DriveBit::CorrectionGyro), "correction gyro"},
      {anyOf(words.status, CarrumBit::CartIdle), "cart idle"},
      {anyOf(words.flags, StateBit::ImuIdle), "imu idle"},
      {anyOf(words.status, CarrumBit::ChangeRfChannel), "change rf channel"},
  };
  w.Key("sign");
  w.StartArray();
  for (const auto& [on, text] : signs)
    if (on) w.String(text);
  w.EndArray();
}

// Present only when a named fault bit or any own-fault bit is set.
void faultSection(Writer& w, const HeartBeatInputs& in, const Words& words) {
  // Loaded once, so that the test below and the lists after it see the same bits.
  const uint16_t vision = in.state.vision.visionFault.load();
  const uint16_t own = in.state.mode.ownFault.load();
  // The vision and box words are masked, the own word is not: an unnamed vision bit 12 alone gives
  // no member, while an unnamed own bit 7 alone gives an empty fault list.
  if ((vision & kAnyVisionFault) == 0 && (words.status & kAnyCarrumFault) == 0 && own == 0)
    return;
  w.Key("fault");
  w.StartArray();
  for (const auto& [bit, text] : kCarrumFaultTexts)
    if (anyOf(words.status, bit)) w.String(text);
  for (const auto& [bit, text] : kOwnFaultTexts)
    if (anyOf(own, bit)) w.String(text);
  for (const auto& [bit, text] : kVisionFaultTexts)
    if (anyOf(vision, bit)) w.String(text);
  w.EndArray();
}

void obstacleSection(Writer& w, const CommonInfo& s) {
  w.Key("OA");
  w.StartObject();
  w.Key("US");
  w.StartObject();
  w.Key("dist");
  w.Uint(static_cast<uint16_t>(s.obstacle.usDist.load()));
  w.Key("speed");
  w.Int(s.obstacle.usSpeed.load());
  w.EndObject();
  w.Key("Lidar");
  w.StartObject();
  w.Key("dist");
  w.Uint(static_cast<uint16_t>(s.obstacle.lidarDist.load()));
  w.Key("speed");
  w.Int(s.obstacle.lidarSpeed.load());
  w.EndObject();
  w.EndObject();
}

void imuSection(Writer& w, const CommonInfo& s) {
  w.Key("imu");
  w.StartObject();
  w.Key("pitch");
  w.Int(s.inertial.pitch.load());
  w.Key("roll");
  w.Int(s.inertial.roll.load());
  w.Key("yaw");
  w.Int(s.inertial.yaw.load());
  w.EndObject();
}

void agvSection(Writer& w, const HeartBeatInputs& in, const Words& words) {
  w.Key("AGV");
  w.StartObject();
  w.Key("runningStatus");
  // Uses the same copy of the flags as the sign section, so "Pause" and "cart pause" cannot
  // contradict each other within one record.
  w.String(anyOf(words.flags, StateBit::CartPause) ? "Pause" : "GO");
  wheelTargets(w, in.state);
  w.Key("routeName");
  w.String(in.texts.routeName.c_str());
  w.Key("lineName");
  w.String(in.texts.lineName.c_str());
  // The key's spelling is part of the record format, as is nextStion below; readers look members
  // up by these exact names.
  w.Key("nowStion");
  w.String(in.texts.nowStion.c_str());
  w.Key("nextStion");
  w.String(in.texts.nextStion.c_str());
  w.Key("timeStamp");
  // The stamp kept in the mode state, separate from the build time at the end of the root object.
  w.Uint64(static_cast<uint64_t>(in.state.mode.agvTimeStamp.load()));
  w.EndObject();
}

void personFollowingSection(Writer& w, const CommonInfo& s) {
  w.Key("VTK");
  w.StartObject();
  w.Key("dist");
  w.Uint(s.vision.vtkDist.load());
  w.Key("angle");
  w.Int(s.vision.vtkAngle.load());
  w.Key("width");
  w.Uint(s.vision.vtkWidth.load());
  w.Key("ssim");
  w.Uint(s.vision.vtkSsim.load());
  w.Key("predict");
  w.Uint(s.vision.vtkPredict.load());
  wheelTargets(w, s);
  w.EndObject();
}

void marchSection(Writer& w, const CommonInfo& s) {
  w.Key("VTM");
  w.StartObject();
  w.Key("dist");
  w.Uint(s.vision.vtmDist.load());
  w.Key("angle");
  w.Int(s.vision.vtmAngle.load());
  wheelTargets(w, s);
  w.EndObject();
}

// Leaves out the targetSpeed pair the other modes write, because the left target is no wheel speed
// here.
void remoteControlSection(Writer& w, const CommonInfo& s, const Words& words) {
  w.Key("RC");
  w.StartObject();
  w.Key("sign");
  w.Bool(anyOf(words.status, CarrumBit::RcSign));
  w.Key("azimuth angle");
  // The precision depends on what ran before: 12.3456 is written in full without deviceInfo, but
  // as 12.34 after it.
  number(w, s.inertial.azimuthAngle.load());
  w.Key("azimuth angularV");
  // In remote control this field holds the turn value.
  w.Int(s.wheels.wheelTargetLeft.load());
  w.EndObject();
}

// At most one mode member, chosen by the cart state.
void modeSection(Writer& w, const HeartBeatInputs& in, const Words& words) {
  const Config::Log& lg = in.log;
  // A mode whose flag is off adds nothing, even if other modes are enabled: in AGV with only VTK
  // and VTM on, the record has no mode member.
  switch (words.cartState) {
    case CartState::AGV:
      if (lg.AGV_enable) agvSection(w, in, words);
      break;
    case CartState::VTK:
      if (lg.VTK_enable) personFollowingSection(w, in.state);
      break;
    case CartState::VTM:
      if (lg.VTM_enable) marchSection(w, in.state);
      break;
    case CartState::RC:
      if (lg.RC_enable) remoteControlSection(w, in.state, words);
      break;
    default:
      break;
  }
}

}  // namespace

std::string buildHeartBeatRecord(const HeartBeatInputs& in) {
  const CommonInfo& s = in.state;
  const Config::Log& lg = in.log;
  // Four separate loads, so the words may stem from slightly different moments, but each stays the
  // same for the whole record.
  const Words words{s.mode.cartState.load(), s.box.carrumStatus.load(), s.mode.stateFlags.load(), s.wheels.driveFlags.load()};

  rapidjson::StringBuffer buffer;
  Writer w(buffer);
  w.StartObject();
  if (lg.basicInfo_enable) basicInfoSection(w, in);
  if (lg.cartState_enable) cartStateSection(w, in, words);
  if (lg.deviceInfo_enable) deviceInfoSection(w, in, words);
  if (lg.signal_enable) signSection(w, words);
  if (lg.fault_enable) faultSection(w, in, words);
  if (lg.OA_enable) obstacleSection(w, s);
  if (lg.IMU_enable) imuSection(w, s);
  // Must stay behind deviceInfo, whose decimal limit also shapes the remote control azimuth.
  modeSection(w, in, words);
  w.Key("timeStamp");
  w.Uint64(in.nowMs);
  w.EndObject();
  // Copies the text out, since the buffer ends with this function.
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace rollhub
