/*
 * Turns the configuration and settings JSON into the program's running values and watches their
 * folder for changes. Both readers start with parseObject, which hands back a parsed object or
 * leaves a reason in FileProblems, so an unusable file changes no value. After that each key is
 * judged by itself: a refused one is noted and the reading goes on. FileHealth compares the notes
 * of one reading with those of the reading before and logs what is new. ConfigWatch knows nothing
 * of the readers; its thread calls the two callbacks it was given. The configuration has to be
 * read before the settings, because the settings reader takes a path and a log switch from it.
 */
#include "rollhub/config_files.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>

#include "protocol/printable.hpp"
#include "rollhub/common.hpp"
#include "rollhub/json_text.hpp"

namespace rollhub {

using namespace std::chrono_literals;
using rapidjson::Value;

namespace {

// The whole file; false with the reason when it cannot be read (`missing` when it is not
// there) or holds more than `maxBytes`.
bool readWhole(const std::string& path, std::string& text, FileProblems& problems, std::size_t maxBytes) {
  auto read = platform::read_bounded(path, maxBytes);
  switch (read.outcome) {
    case platform::BoundedRead::Outcome::read:
      text = std::move(read.text);
      return true;
    case platform::BoundedRead::Outcome::failed:
      // Sets `missing` in addition to the reason below. FileHealth::report returns at once on
      // `missing`, so a file that is not there stays out of the log although the caller still gets
      // false and a text.
      if (read.error == ENOENT) problems.missing = true;
      problems.unusable = std::string("not used: cannot be read (") + std::strerror(read.error) + ")";
      return false;
    case platform::BoundedRead::Outcome::refused:
      problems.unusable = "not used: " + read.refusal;
      return false;
    case platform::BoundedRead::Outcome::too_large:
      // The size is optional, since a file can turn out too large during the read without having
      // shown a size beforehand; the first bracket is then left out of the message.
      problems.unusable = "not used: larger than " + std::to_string(maxBytes) + " bytes" +
                          (read.size ? " (" + std::to_string(*read.size) + " bytes)" : std::string()) +
                          ", the bound of a configuration file (rollhub --max-config-bytes)";
      return false;
  }
  // Reached only if the outcome matches none of the cases; it gives the function a result on that
  // path too.
  return false;
}

// Parses standard JSON; null, with the reason in `problems`, when the file cannot be read,
// does not parse or is not an object.
std::unique_ptr<rapidjson::Document> parseObject(const std::string& path, FileProblems& problems,
                                                 std::size_t maxBytes) {
  std::string text;
  if (!readWhole(path, text, problems, maxBytes)) return nullptr;
  auto doc = std::make_unique<rapidjson::Document>();
  JsonError error;
  // Tested ahead of the parser so that a blank file is told as "empty" and not as a syntax error
  // at some byte.
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) {
    problems.unusable = "not used: empty";
    return nullptr;
  }
  // The depth limit goes into the parse itself, and `tooDeep` separates that refusal from a syntax
  // error, whose message comes from the parser.
  if (!parseJsonText(*doc, text, kMaxJsonDepth, &error)) {
    problems.unusable = error.tooDeep ? "not used: nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"
                                      : "not used: not JSON (" + error.message + ")";
    return nullptr;
  }
  // Both readers look up members on the root without testing its type again, and rapidjson allows
  // that on objects only. An array such as [1, 2] is valid JSON but stops here.
  if (!doc->IsObject()) {
    problems.unusable = "not used: its top level is not an object";
    return nullptr;
  }
  // The document owns every value in it. Pointers from member() and section(), and a Reader built
  // on them, hold good only while the caller keeps this document.
  return doc;
}

// A value as it stood in the file, short and on one line, for a problem report.
std::string shown(const Value& v) {
  // rapidjson writes the value out again, so the spacing of the file is gone. More than 40 bytes
  // are cut to 40 and "..." is added: a 60-byte value becomes 43 bytes before it goes through
  // printable.
  rapidjson::StringBuffer out;
  rapidjson::Writer<rapidjson::StringBuffer> writer(out);
  v.Accept(writer);
  std::string text(out.GetString(), out.GetSize());
  if (text.size() > 40) text = text.substr(0, 40) + "...";
  return protocol::printable(text);
}

// `key` arrives complete with its section, as in "VTK.stopDist". With null `problems` the refusal
// leaves no trace, but the value is still not taken.
void notAccepted(FileProblems* problems, const std::string& key, const Value& v) {
  if (problems) problems->keys.push_back("key " + key + " ignored, wrong type or out of range: " + shown(v));
}

// Null means the key is absent. A key written with the JSON value null gives a real pointer, so
// the readers refuse it as a wrong type instead of passing over it.
const Value* member(const Value& obj, const char* key) {
  auto it = obj.FindMember(key);
  return it == obj.MemberEnd() ? nullptr : &it->value;
}

// One section or the top level, with the acceptance rule of each key type. A value that is
// not accepted leaves the member as it was and is told to `problems`, named by its section
// and key.
class Reader {
 public:
  // Keeps references to `obj` and `log` and the bare pointer `problems`, so all three must outlive
  // the Reader. The prefix is set straight before the key and therefore brings its own dot, as in
  // "motor."; the top level has none.
  Reader(const Value& obj, spdlog::logger& log, FileProblems* problems, std::string prefix = {})
      : obj_(obj), log_(log), problems_(problems), prefix_(std::move(prefix)) {}

  // A number written with a fraction or an exponent, within the float range.
  bool readFloat(const char* key, float& out, const char* text = nullptr) {
    const Value* v = member(obj_, key);
    if (!v) return false;
    // IsDouble is false for 24 and true for 24.0 or 1e1. The range is tested on the double before
    // the cast, because converting a double beyond the float range, such as 1e39, is undefined.
    if (!v->IsDouble() || v->GetDouble() > FLT_MAX || v->GetDouble() < -FLT_MAX) return reject(key, *v);
    const double d = v->GetDouble();
    out = static_cast<float>(d);
    logValue(key, text, out);
    return true;
  }
  // An integer from 0 to 4294967295; the member keeps its low bits.
  template <class T>
  bool readUint(const char* key, T& out, const char* text = nullptr) {
    const Value* v = member(obj_, key);
    if (!v) return false;
    if (!v->IsUint()) return reject(key, *v);
    // The range test covers 32 bits, not the width of T. For a 16-bit member 70000 passes and is
    // stored as 70000 - 65536 = 4464.
    out = static_cast<T>(v->GetUint());
    // Logs the stored value and not the one in the file, so a narrowed number shows in the log.
    // The unary plus promotes small types to int, which prints them as numbers even if T is a
    // character type.
    logValue(key, text, +out);
    return true;
  }
  // Any integer from 0 upward; the low 32 bits.
  bool readInt32(const char* key, int32_t& out, const char* text = nullptr) {
    const Value* v = member(obj_, key);
    if (!v) return false;
    if (!v->IsUint64()) return reject(key, *v);
    // Goes through uint32_t to keep the low 32 bits, then reads them as signed: 4294967297 becomes
    // 1, and 3000000000 becomes -1294967296.
    out = static_cast<int32_t>(static_cast<uint32_t>(v->GetUint64()));
    logValue(key, text, out);
    return true;
  }
  bool readBool(const char* key, bool& out, const char* text = nullptr) {
    const Value* v = member(obj_, key);
    if (!v) return false;
    // Numbers do not stand in for booleans: 1 and 0 are refused.
    if (!v->IsBool()) return reject(key, *v);
    out = v->GetBool();
    logValue(key, text, out);
    return true;
  }
  bool readText(const char* key, std::string& out, const char* text = nullptr) {
    const Value* v = member(obj_, key);
    if (!v) return false;
    if (!v->IsString()) return reject(key, *v);
    // Copies by length, so a zero byte inside the JSON string does not end the text early. An
    // empty string is accepted and replaces the earlier text.
    out.assign(v->GetString(), v->GetStringLength());
    if (text != nullptr && *text == '\0') return true;  // the caller logs it
    logValue(key, text, out);
    return true;
  }
  // An array: the table becomes its elements that are integers from 0 to 4294967295, each
  // with its low 16 bits, in order. An array without any such element empties the table
  // (the control loops then read 0 from it, which stands the cart).
  bool readTable(const char* key, Table& out, const char* text) {
    const Value* v = member(obj_, key);
    if (!v) return false;
    if (!v->IsArray()) return reject(key, *v);
    // The new table is built aside and moved in at the end, so `out` changes in one step, and a
    // value that is not an array leaves the old table in place.
    Table next;
    std::string listed;
    for (const auto& e : v->GetArray()) {
      // Skips negative numbers, fractions and strings one at a time; the elements after them move
      // up. [10, -5, 20.5, 30, 65537] becomes 10, 30, 1, the last being the low 16 bits of 65537.
      if (!e.IsUint()) continue;
      next.push_back(static_cast<uint16_t>(e.GetUint()));
      listed += std::to_string(next.back()) + " ";
    }
    // Skipped elements are told but do not make the reading fail: for [10, -5, 20.5, 30] the note
    // says 2 of 4, and the function still returns true.
    if (problems_ && next.size() < v->Size())
      problems_->keys.push_back(fmt::format("key {}{}: {} of its {} elements ignored, not integers from 0 up",
                                            prefix_, key, v->Size() - next.size(), v->Size()));
    out = std::move(next);
    log_.info(fmt::runtime(text), listed);
    return true;
  }

 private:
  template <class V>
  void logValue(const char* key, const char* text, const V& value) {
    // `text` is a format string with one placeholder for the value. It arrives as a pointer, so
    // fmt cannot check it while compiling and needs the runtime wrapper. Without it the line is
    // the bare key and value.
    if (text)
      log_.info(fmt::runtime(text), value);
    else
      log_.info("{}:{}", key, value);
  }

  // Its result is constantly false, so that a reading method can record the refusal and return in
  // one statement. `out` has not been touched at that point.
  bool reject(const char* key, const Value& v) {
    notAccepted(problems_, prefix_ + key, v);
    return false;
  }

  const Value& obj_;
  spdlog::logger& log_;
  FileProblems* problems_;
  std::string prefix_;
};

// A section is a member whose value is an object; anything else is skipped whole.
const Value* section(const Value& obj, const char* key, spdlog::logger& log, const char* heading,
                     FileProblems* problems, const std::string& prefix = {}) {
  // The heading is logged after the type test, so a section that is skipped leaves no heading.
  // `prefix` names the enclosing section in the problem report and is empty for a top-level one.
  const Value* v = member(obj, key);
  if (!v) return nullptr;
  if (!v->IsObject()) {
    if (problems) problems->keys.push_back("section " + prefix + key + " ignored, not an object: " + shown(*v));
    return nullptr;
  }
  log.info(heading);
  return v;
}

}  // namespace

// Returns false before `cfg` is touched when the file is unusable, and true otherwise, even if
// some keys were refused. Values go straight into `cfg` one by one and absent keys keep what they
// had, so a reload updates the existing configuration instead of starting from defaults. Sections
// and keys are taken in the order of this code, whatever their order in the file, which also fixes
// the order of the log lines and callbacks.
bool readConfigFile(const std::string& path, Config& cfg, spdlog::logger& log,
                    const std::function<void(VersionSource, const Config&)>& onVersionPath,
                    FileProblems* problems, std::size_t maxBytes) {
  // Collects the problems when the caller passed no place for them, so that the code below needs
  // no null test; they are dropped on return.
  FileProblems local;
  FileProblems& p = problems ? *problems : local;
  auto doc = parseObject(path, p, maxBytes);
  if (!doc) return false;
  log.debug("-----open config json:{}-----", path);
  const Value& root = *doc;

  Reader top(root, log, &p);
  top.readFloat("batMinVoltage", cfg.batMinVoltage, "batMinVoltage:{} V");
  top.readFloat("batMaxVoltage", cfg.batMaxVoltage, "batMaxVoltage:{} V");
  top.readFloat("batCapacity", cfg.batCapacity, "batCapacity:{} V");

  if (auto* s = section(root, "motor", log, "----- config motor -----", &p)) {
    Reader r(*s, log, &p, "motor.");
    r.readUint("motor_motor_dist", cfg.motor.motor_motor_dist);
    r.readFloat("left_wheel_diam", cfg.motor.left_wheel_diam, "left_wheel_diam:{} mm");
    r.readFloat("right_wheel_diam", cfg.motor.right_wheel_diam, "right_wheel_diam:{} mm");
    r.readUint("encoder_cnt", cfg.motor.encoder_cnt);
    r.readUint("hallPolePair", cfg.motor.hallPolePair);
  }
  if (auto* s = section(root, "path", log, "----- config path -----", &p)) {
    Reader r(*s, log, &p, "path.");
    // From here to the end of the block `p` means the path settings and hides the problem list.
    // The Reader above must be built first, while `p` still names the problems.
    auto& p = cfg.path;
    r.readText("rollhubInputPipe", p.rollhubInputPipe, "rollhubInputPipe path:{}");
    r.readText("rollhubOutputPipe", p.rollhubOutputPipe, "rollhubOutputPipe path:{}");
    r.readText("visionPersonPipe", p.visionPersonPipe);
    r.readText("visionLinePipe", p.visionLinePipe);
    r.readText("rollhubVisionInfo", p.rollhubVisionInfo);
    r.readText("visionInputPipe", p.visionInputPipe);
    r.readText("visionErrorPipe", p.visionErrorPipe);
    // Read before the version callbacks below, which receive the whole `cfg` and may look at this
    // path.
    r.readText("versionJson", p.versionJson);
    // The three version sources log their own lines when they are read.
    if (r.readText("totalVersionJson", p.totalVersionJson, "") && onVersionPath)
      onVersionPath(VersionSource::Total, cfg);
    if (r.readText("visionVersion", p.visionVersion, "") && onVersionPath)
      onVersionPath(VersionSource::Vision, cfg);
    r.readText("imuBiasJson", p.imuBiasJson);
    r.readText("updateCarrumVersion", p.updateCarrumVersion);
    r.readText("updateCarrumHUBFW", p.updateCarrumHUBFW);
    r.readText("updateCarrumHubfw2530", p.updateCarrumHubfw2530);
    r.readText("updateCarrumHandset", p.updateCarrumHandset);
    r.readText("cartModel", p.cartModel);
    // Last of the three, so the callbacks come in the order Total, Vision, Wavelink.
    if (r.readText("wavelinkVersion", p.wavelinkVersion, "") && onVersionPath)
      onVersionPath(VersionSource::Wavelink, cfg);
  }
  if (auto* s = section(root, "heartBeatInfo", log, "----- config heartBeatInfo -----", &p)) {
    Reader r(*s, log, &p, "heartBeatInfo.");
    r.readText("heartBeatPath", cfg.heartBeatInfo.heartBeatPath);
    r.readUint("heartBeatId", cfg.heartBeatInfo.heartBeatId);
    r.readUint("logMaxSize", cfg.heartBeatInfo.logMaxSize, "heartBeat logMaxSize:{} bytes");
    r.readUint("logMaxFiles", cfg.heartBeatInfo.logMaxFiles, "heartBeat logMaxFiles:{}");
  }
  if (auto* s = section(root, "Carrum", log, "----- config Carrum -----", &p)) {
    Reader r(*s, log, &p, "Carrum.");
    r.readText("device", cfg.Carrum.device, "Carrum device:{}");
    r.readUint("baudrate", cfg.Carrum.baudrate, "Carrum baudrate:{}");
    r.readUint("silentTimeout", cfg.Carrum.silentTimeout, "Carrum silentTimeout:{} ms");
  }
  if (auto* s = section(root, "ultrasound", log, "----- config ultrasound -----", &p)) {
    Reader r(*s, log, &p, "ultrasound.");
    r.readBool("enable", cfg.ultrasound.enable, "ultrasound enable:{}");
    r.readText("device", cfg.ultrasound.device, "ultrasound device:{}");
    r.readUint("baudrate", cfg.ultrasound.baudrate, "ultrasound baudrate:{}");
  }
  if (auto* s = section(root, "lidar", log, "----- config lidar -----", &p)) {
    Reader r(*s, log, &p, "lidar.");
    r.readBool("enable", cfg.lidar.enable, "lidar enable:{}");
    r.readText("device", cfg.lidar.device, "lidar device path:{}");
    r.readUint("baudrate", cfg.lidar.baudrate, "lidar baudrate path:{}");
  }
  if (auto* s = section(root, "log", log, "----- config log -----", &p)) {
    Reader r(*s, log, &p, "log.");
    auto& l = cfg.log;
    r.readBool("log_enable", l.log_enable);
    r.readBool("rtlog_enable", l.rtlog_enable);
    r.readBool("basicInfo_enable", l.basicInfo_enable);
    r.readBool("cartState_enable", l.cartState_enable);
    r.readBool("deviceInfo_enable", l.deviceInfo_enable);
    r.readBool("deviceInfo_ODO_enable", l.deviceInfo_ODO_enable);
    r.readBool("deviceInfo_temperature_enable", l.deviceInfo_temperature_enable);
    r.readBool("deviceInfo_battery_enable", l.deviceInfo_battery_enable);
    r.readBool("signal_enable", l.signal_enable);
    r.readBool("fault_enable", l.fault_enable);
    r.readBool("OA_enable", l.OA_enable);
    r.readBool("IMU_enable", l.IMU_enable);
    r.readBool("AGV_enable", l.AGV_enable);
    r.readBool("VTK_enable", l.VTK_enable);
    r.readBool("VTM_enable", l.VTM_enable);
    r.readBool("RC_enable", l.RC_enable);
  }
  if (auto* s = section(root, "VTK", log, "----- config VTK -----", &p)) {
    Reader r(*s, log, &p, "VTK.");
    auto& k = cfg.VTK;
    r.readUint("visionLostValue", k.visionLostValue);
    r.readUint("visionFaultValue", k.visionFaultValue);
    r.readUint("visionValidValue", k.visionValidValue);
    r.readUint("maxLinearV", k.maxLinearV);
    r.readUint("maxAngularV", k.maxAngularV);
    r.readFloat("minAngularVFactor", k.minAngularVFactor);
    r.readFloat("angularVFactorFromLinearV", k.angularVFactorFromLinearV);
    r.readFloat("speedOffsetFactor", k.speedOffsetFactor);
    r.readUint("stopDist", k.stopDist, "stopDist:{} mm");
    r.readUint("lost_into_sb_timeout", k.lost_into_sb_timeout, "lost_into_sb_timeout:{} ms");
    r.readUint("near_into_sb_dist", k.near_into_sb_dist, "near_into_sb_dist:{} mm");
    r.readUint("near_into_sb_timeout", k.near_into_sb_timeout, "near_into_sb_timeout:{} ms");
    r.readUint("near_lost_into_sb_dist", k.near_lost_into_sb_dist, "near_lost_into_sb_dist:{} mm");
    r.readUint("near_lost_into_sb_timeout", k.near_lost_into_sb_timeout,
               "near_lost_into_sb_timeout:{} ms");
    r.readUint("near_lost_into_sb_limit_angle", k.near_lost_into_sb_limit_angle,
               "near_lost_into_sb_limit_angle:{} °");
    r.readUint("no_info_into_lost_timeout", k.no_info_into_lost_timeout,
               "no_info_into_lost_timeout:{} ms");
    r.readUint("near_into_sb_limit_angle", k.near_into_sb_limit_angle,
               "near_into_sb_limit_angle:{} °");
    r.readUint("near_into_sb_limit_dist", k.near_into_sb_limit_dist,
               "near_into_sb_limit_dist:{} mm");
    r.readUint("near_into_sb_limit_diff_width", k.near_into_sb_limit_diff_width,
               "near_into_sb_limit_diff_width:{} %");
    r.readUint("near_into_sb_limit_diff_imu_angle", k.near_into_sb_limit_diff_imu_angle,
               "near_into_sb_limit_diff_imu_angle:{} %");
    r.readUint("near_into_sb_limit_min_dist", k.near_into_sb_limit_min_dist);
    r.readUint("near_into_sb_min_width", k.near_into_sb_min_width, "near_into_sb_min_width:{} %");
    r.readFloat("angleMultNum", k.angleMultNum);
    // A table replaces the earlier one as a whole and is not merged with it: a file with two
    // entries leaves two, even if ten were there before.
    r.readTable("angleTable", k.angleTable, "VTK angleTable:{}");
    r.readFloat("distMultNum", k.distMultNum, "VTKDistMultNum:{}");
    r.readTable("distTable", k.distTable, "VTK distTable:{}");
  }
  if (auto* s = section(root, "VTM", log, "----- config VTM -----", &p)) {
    Reader r(*s, log, &p, "VTM.");
    auto& m = cfg.VTM;
    r.readUint("visionLostValue", m.visionLostValue);
    r.readUint("maxLinearV", m.maxLinearV);
    r.readUint("maxAngularV", m.maxAngularV);
    r.readUint("stopDist", m.stopDist, "stopDist:{} mm");
    r.readUint("lost_into_sb_timeout", m.lost_into_sb_timeout, "lost_into_sb_timeout:{} ms");
    r.readUint("step_backward_into_sb_dist", m.step_backward_into_sb_dist,
               "step_backward_into_sb_dist:{} mm");
    r.readUint("step_backward_into_sb_timeout", m.step_backward_into_sb_timeout,
               "step_backward_into_sb_timeout:{} ms");
    r.readUint("far_into_sb_dist", m.far_into_sb_dist, "far_into_sb_dist:{} mm");
    r.readUint("far_into_sb_timeout", m.far_into_sb_timeout, "far_into_sb_timeout:{} ms");
    r.readUint("no_info_into_lost_timeout", m.no_info_into_lost_timeout,
               "no_info_into_lost_timeout:{} ms");
    r.readFloat("angleMultNum", m.angleMultNum);
    r.readTable("angleTable", m.angleTable, "VTM angleTable:{}");
    r.readFloat("distMultNum", m.distMultNum);
    r.readTable("distTable", m.distTable, "VTM distTable:{}");
  }
  if (auto* s = section(root, "VTR", log, "----- config VTR -----", &p)) {
    Reader r(*s, log, &p, "VTR.");
    r.readUint("lr_timeout", cfg.VTR.lr_timeout, "lr_timeout:{} ms");
  }
  if (auto* s = section(root, "func", log, "----- config fun -----", &p)) {
    // The inner section sits under the object found one line up, so it is looked up in `*s` and
    // not in `root`. "func." serves a report about the section itself and "func.VTK." a report
    // about its keys; without them a refusal would look like one from the top-level VTK.
    if (auto* v = section(*s, "VTK", log, "----- config fun VTK -----", &p, "func.")) {
      Reader r(*v, log, &p, "func.VTK.");
      r.readBool("useWidthIntoSB", cfg.func.VTK.useWidthIntoSB);
      r.readBool("useDistIntoSB", cfg.func.VTK.useDistIntoSB);
    }
  }
  if (auto* s = section(root, "imu", log, "----- config imu -----", &p)) {
    Reader r(*s, log, &p, "imu.");
    r.readBool("enable", cfg.imu.enable, "IMU enable:{}");
    r.readBool("push_into_MR", cfg.imu.push_into_MR, "IMU push_into_MR:{}");
    r.readFloat("imuFilterYaw", cfg.imu.imuFilterYaw, "imuFilterYaw:{}°");
    r.readFloat("imuSVMGIdle", cfg.imu.imuSVMGIdle, "imuSVMGIdle:{}°");
    r.readInt32("imuFilterDt", cfg.imu.imuFilterDt, "imuFilterDt:{} ms");
    r.readText("i2cBus", cfg.imu.i2cBus, "IMU i2cBus:{}");
  }
  if (auto* s = section(root, "led", log, "----- config led -----", &p)) {
    Reader r(*s, log, &p, "led.");
    r.readUint("R", cfg.led.R, "led R pin:{}");
    r.readUint("G", cfg.led.G, "led G pin:{}");
    r.readUint("B", cfg.led.B, "led B pin:{}");
    r.readText("chip", cfg.led.chip, "led chip:{}");
    r.readText("lines", cfg.led.lines, "led lines:{}");
  }
  log.debug("-----close config json:{}-----", path);
  return true;
}

// Gives the shared record its start values. It belongs before the first settings reading, because
// readSettingsFile leaves the serial number and the language as they are when the file does not
// have them.
void applySettingsDefaults(const SettingsDefaults& d, CommonInfo& info, StateTexts& texts) {
  texts.update([&](StateTexts::Values& v) {
    v.cartTypeName = d.cartTypeName;
    v.updatePath = d.updatePath;
    v.serialNumber = d.serialNumber;
    v.language = d.language;
  });
  info.settings.cartType.store(d.cartType);
  info.settings.tx_log.store(d.tx_log);
  info.settings.vision_pipe_log.store(d.vision_pipe_log);
  info.settings.IMU_log.store(d.IMU_log);
  info.settings.VTK_log.store(d.VTK_log);
  info.settings.VTM_log.store(d.VTM_log);
  info.settings.Carrum_log.store(d.Carrum_log);
  info.settings.Carrum_other_log.store(d.Carrum_other_log);
  info.settings.driving_log.store(d.driving_log);
  info.settings.LR_log.store(d.LR_log);
}

// An unusable file returns false before anything changes, and no cart-model file is written. In a
// usable one the keys differ when they are absent or refused: `type` goes back to the defaults in
// `d`, while the serial number and the language keep their present text. `cfg` must already be
// filled, since the cart-model path and rtlog_enable come from it.
bool readSettingsFile(const std::string& path, const SettingsDefaults& d, const Config& cfg,
                      CommonInfo& info, StateTexts& texts, spdlog::logger& log, FileProblems* problems,
                      std::size_t maxBytes) {
  FileProblems local;
  FileProblems& p = problems ? *problems : local;
  auto doc = parseObject(path, p, maxBytes);
  if (!doc) return false;
  log.debug("-----open setting json:{}-----", path);
  const Value& root = *doc;

  struct Model {
    const char* name;
    int32_t type;
    const char* updatePath;
  };
  // Names are compared whole and by letter case, so "Quarn" does not match "Quarn-Zet" whatever
  // the order of the rows, and "pell" matches nothing.
  static const Model kModels[] = {{"Pell", 2, "Wombix/release/Pell"},
                                  {"Quarn-Zet", 1, "Wombix/release/Quarn-Zet"},
                                  {"Quarn", 0, "Wombix/release/Quarn"}};
  // Puts name, path and number back together, so that they describe one model. The prefix tells
  // the two causes apart in the log: "cart default1" for a text that names no listed model, "cart
  // default" for a type that is absent or not a string.
  auto restore = [&](const char* prefix) {
    texts.update([&](StateTexts::Values& v) {
      v.cartTypeName = d.cartTypeName;
      v.updatePath = d.updatePath;
    });
    info.settings.cartType.store(d.cartType);
    log.info(fmt::runtime(std::string(prefix) + " type:{}"), d.cartTypeName);
    log.info(fmt::runtime(std::string(prefix) + " type enum:{}"), d.cartType);
    log.info(fmt::runtime(std::string(prefix) + " updatePath:{}"), d.updatePath);
  };
  const Value* type = member(root, "type");
  if (type && type->IsString()) {
    const std::string name(type->GetString(), type->GetStringLength());
    // The name is stored before it is known to be listed; without a match, restore() below
    // replaces it by the default name.
    texts.update([&](StateTexts::Values& v) { v.cartTypeName = name; });
    log.info("----- settings type -----");
    const Model* match = nullptr;
    for (const auto& m : kModels)
      if (name == m.name) {
        match = &m;
        break;
      }
    if (match) {
      texts.update([&](StateTexts::Values& v) { v.updatePath = match->updatePath; });
      info.settings.cartType.store(match->type);
      log.info("type:{}", name);
      log.info("cart type enum:{}", match->type);
      log.info("updatePath:{}", match->updatePath);
    } else {
      restore("cart default1");
    }
  } else {
    // An absent type is no problem of the file, so only one of the wrong kind is noted; both end
    // with the defaults.
    if (type) notAccepted(&p, "type", *type);
    restore("cart default");
  }

  // The cart-model line, written on every successful reading.
  const auto now = texts.get();
  // Built from the texts read back and not from the match, so that a listed model and the defaults
  // give a line in the same way, such as "Pell;Wombix/release/Pell".
  const std::string model = now.cartTypeName + ";" + now.updatePath;
  log.info("cartModel:{}", model);
  write_file_atomic(cfg.path.cartModel, model + "\n", kPublishedFileMode, &log, "cart model file");

  // There are three outcomes: a string is stored, another type is noted and the old text stays,
  // and an absent key does nothing.
  if (const Value* v = member(root, "serial_number"); v && v->IsString()) {
    const std::string s(v->GetString(), v->GetStringLength());
    texts.update([&](StateTexts::Values& t) { t.serialNumber = s; });
    log.info("serial_number:{}", s);
  } else if (v) {
    notAccepted(&p, "serial_number", *v);
  }
  if (const Value* v = member(root, "language"); v && v->IsString()) {
    const std::string s(v->GetString(), v->GetStringLength());
    texts.update([&](StateTexts::Values& t) { t.language = s; });
    log.info("language:{}", s);
  } else if (v) {
    notAccepted(&p, "language", *v);
  }
  if (const Value* l = member(root, "log"); l && !l->IsObject()) {
    p.keys.push_back("section log ignored, not an object: " + shown(*l));
  } else if (l) {
    // One row per switch, with a reference to the live atomic. `start` is its value in `d`, and
    // `resetWhenDisabled` says whether it returns to that value when rtlog_enable is off.
    struct Switch {
      const char* key;
      std::atomic<bool>& field;
      bool start;
      bool resetWhenDisabled;
    };
    const Switch switches[] = {
        {"tx_log", info.settings.tx_log, d.tx_log, true},
        {"vision_pipe_log", info.settings.vision_pipe_log, d.vision_pipe_log, true},
        {"IMU_log", info.settings.IMU_log, d.IMU_log, true},
        {"VTK_log", info.settings.VTK_log, d.VTK_log, true},
        {"VTM_log", info.settings.VTM_log, d.VTM_log, false},
        {"Carrum_log", info.settings.Carrum_log, d.Carrum_log, true},
        {"Carrum_other_log", info.settings.Carrum_other_log, d.Carrum_other_log, true},
        {"driving_log", info.settings.driving_log, d.driving_log, true},
        {"LR_log", info.settings.LR_log, d.LR_log, false},
    };
    // The switches of the file count only while rtlog_enable is on. When it is off they are not
    // looked at, so a wrong type among them is not reported either. This whole step needs a `log`
    // object in the file; without one the switches stay as they are.
    if (cfg.log.rtlog_enable) {
      log.info("----- settings log -----");
      for (const auto& s : switches) {
        const Value* v = member(*l, s.key);
        if (!v) continue;
        if (!v->IsBool()) {
          notAccepted(&p, std::string("log.") + s.key, *v);
          continue;
        }
        s.field.store(v->GetBool());
        log.info("{}:{}", s.key, v->GetBool());
      }
    } else {
      // Resets to the start value, which need not be false. VTM_log and LR_log are marked to keep
      // their present value.
      for (const auto& s : switches)
        if (s.resetWhenDisabled) s.field.store(s.start);
      log.info("disable log");
    }
  }
  log.debug("-----close setting json:{}-----", path);
  return true;
}

// Logs the difference to the previous report for the same path. A reading with problem A logs A,
// the next one with A is silent, one with A and B logs B, and one without problems logs "read
// again". A missing file returns before the record is touched, so what was reported earlier is
// still remembered when the file comes back. The mutex guards the map when reports come from
// several threads.
void FileHealth::report(const std::string& path, const FileProblems& problems, spdlog::logger& log) {
  if (problems.missing) return;
  std::lock_guard lock(mutex_);
  std::set<std::string>& reported = reported_[path];
  std::set<std::string> now(problems.keys.begin(), problems.keys.end());
  if (!problems.unusable.empty()) now.insert(problems.unusable);
  // The file's own failure first, then its keys in file order.
  if (!problems.unusable.empty() && !reported.count(problems.unusable))
    log.error("{} {}", path, problems.unusable);
  for (const auto& k : problems.keys)
    if (!reported.count(k)) log.error("{}: {}", path, k);
  if (now.empty() && !reported.empty()) log.info("{} read again", path);
  // Replaces the set instead of adding to it, so a problem that went away and returns is logged
  // again. It must come after the comparisons above, which need the old set.
  reported = std::move(now);
}

// ---- the change watch ----

ConfigWatch::ConfigWatch(std::string dir, std::shared_ptr<spdlog::logger> logger,
                         std::function<void()> onConfig, std::function<void()> onSettings)
    : dir_(std::move(dir)),
      logger_(std::move(logger)),
      onConfig_(std::move(onConfig)),
      onSettings_(std::move(onSettings)) {}

// The thread uses this object's members, so it has to be joined before they are destroyed.
ConfigWatch::~ConfigWatch() { stop(); }

void ConfigWatch::start() {
  // The thread holds `this`: the object must stay at its address until stop() has returned.
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// May be called twice or without start(), as the test for a joinable thread covers both. It waits
// for a callback that is running, and must not be called from one, since a thread cannot join
// itself.
void ConfigWatch::stop() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void ConfigWatch::run(std::stop_token stop) {
  name_thread("readJsonModifyInotify");
  // Non-blocking, so that a read with nothing waiting returns EAGAIN. A blocking read could sleep
  // where a stop request does not reach it; the sleeping is left to wait_readable.
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) {
    logger_->error("inotify init failed");
    return;
  }
  // A file written in place is re-read once its writer closes it (never half written); an
  // editor's save by rename shows as a move into the folder.
  const int wd = ::inotify_add_watch(fd, dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO);
  if (wd < 0) {
    logger_->error("inotify_add_watch failed : {}", dir_);
    ::close(fd);
    return;
  }
  logger_->debug("inotify_add_watch : {}", dir_);
  // Set once the watch is in place, so a change made after watching() turns true is not missed. It
  // stays false when one of the two steps above failed.
  watching_.store(true);

  // One read can return several events, and their headers are used in place, hence the alignment.
  alignas(struct inotify_event) char buf[4096];
  while (!stop.stop_requested()) {
    // Asleep until a file changes or the program stops.
    if (!wait_readable(stop, fd)) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < static_cast<ssize_t>(sizeof(struct inotify_event))) {
      if (n < 0 && errno == EAGAIN) continue;
      std::cout << "could not get event!\n\n" << std::flush;
      continue;
    }
    // Every event of the read counts; each file is acted on once per read, in the order
    // its first event came.
    std::vector<int> order;
    // Events differ in length: a fixed header, then `len` bytes holding the name and its padding.
    // The step therefore comes from the event itself, and the loop needs a full header left before
    // it looks at the next one.
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      // An event without a name does not concern a file in the folder, and there is no name to
      // read.
      if (ev->len == 0) continue;
      const std::string name(ev->name);
      int which = name == "config.json" ? 0 : name == "settings.json" ? 1 : -1;
      if (which < 0) continue;
      // Removes repeats: settings, config, settings in one read gives 1, 0, so two calls, the
      // settings first.
      if (std::find(order.begin(), order.end(), which) == order.end()) order.push_back(which);
    }
    if (order.empty()) continue;
    for (int which : order) {
      // The catch sits inside the loop, so an exception from one callback neither keeps the other
      // file from being handled nor ends the thread.
      try {
        if (which == 0) {
          logger_->debug("modify config json");
          if (onConfig_) onConfig_();
        } else {
          logger_->debug("modify settings json");
          if (onSettings_) onSettings_();
        }
      } catch (const std::exception& e) {
        logger_->error("readJsonModifyInotify error: {}", e.what());
      }
    }
    // Further changes wait in the kernel's queue during this second and are then read together, so
    // a burst of saves leads to few calls. Reads that concern other files skip the pause. A stop
    // request ends it early.
    if (!pause_for(stop, 1s)) break;
  }
  ::close(fd);
}

}  // namespace rollhub
