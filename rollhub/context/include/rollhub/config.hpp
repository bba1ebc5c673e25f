#pragma once
// The configuration record: every tunable value of rollhub in one value type. Start values
// are set here; config.json (after init/config.json) overrides them. It is published as
// std::shared_ptr<const Config>: a reader takes one snapshot per cycle and a new reading
// replaces the pointer whole, so nobody meets a text or table half replaced.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/values.hpp"

namespace rollhub {

using Table = std::vector<uint16_t>;

// A speed table entry, used as signed: the index is kept within the table; an empty table
// gives 0 (there is no entry to read).
inline int16_t tableEntry(const Table& table, long index) {
  if (table.empty()) return 0;
  if (index < 0) index = 0;
  if (index > static_cast<long>(table.size()) - 1) index = static_cast<long>(table.size()) - 1;
  return static_cast<int16_t>(table[static_cast<size_t>(index)]);
}

struct Config {
  // top level
  float batMinVoltage = 24.2f;
  float batMaxVoltage = 29.0f;
  float batCapacity = 10.5f;

  struct Motor {
    uint16_t motor_motor_dist = 600;
    float left_wheel_diam = 255.0f;
    float right_wheel_diam = 255.0f;
    uint16_t encoder_cnt = 3520;
    uint8_t hallPolePair = 15;
  } motor;

  struct Path {
    std::string rollhubInputPipe = "/tmp/rollhub_pipe_input";
    std::string rollhubOutputPipe = "/tmp/rollhub_pipe_output";
    std::string visionPersonPipe = "/tmp/person_pipe_output";
    std::string visionLinePipe = "/tmp/tape_pipe_output";
    std::string rollhubVisionInfo = "/tmp/cart_status_vision_pipe_input";
    std::string visionInputPipe = "/tmp/vision_pipe_input";
    std::string visionErrorPipe = "/tmp/vision_pipe_output";
    std::string versionJson = "/tmp/VERSION.json";
    std::string visionVersion = "/home/wendle/oculo3/VERSION.md";
    std::string totalVersionJson = "/home/wendle/versions.json";
    std::string imuBiasJson = "/home/wendle/rollhub/imuBias.json";
    std::string updateCarrumVersion = "/tmp/update/Carrum/updateConfig.json";
    std::string updateCarrumHUBFW = "/tmp/update/Carrum/hubfw.bin";
    std::string updateCarrumHubfw2530 = "/tmp/update/Carrum/hubfw2530.bin";
    std::string updateCarrumHandset = "/tmp/update/Carrum/handset.bin";
    std::string cartModel = "/home/wendle/CART_MODEL";
    std::string wavelinkVersion = "/home/wendle/wavelink/version.txt";
  } path;

  struct HeartBeatInfo {
    std::string heartBeatPath = "/tmp";
    uint8_t heartBeatId = 81;  // 'Q'
    // The heartbeat log's bound: above 0, the file is begun anew past this many bytes and
    // the older ones kept as .1 ... .logMaxFiles; 0 lets it grow for the whole run.
    uint32_t logMaxSize = 0;
    uint16_t logMaxFiles = 1;
  } heartBeatInfo;

  struct Carrum {
    std::string device = "/dev/ttyS3";
    uint32_t baudrate = 115200;
    uint32_t silentTimeout = 1000;  // ms without a frame from the box before that is logged
  } Carrum;

  struct Ultrasound {
    bool enable = false;
    std::string device = "/dev/ttyUS";
    uint32_t baudrate = 9600;
  } ultrasound;

  struct Lidar {
    bool enable = false;
    std::string device = "/dev/ttyLidar";
    uint32_t baudrate = 460800;
  } lidar;

  struct Log {
    bool log_enable = true;
    bool rtlog_enable = true;
    bool basicInfo_enable = true;
    bool cartState_enable = true;
    bool deviceInfo_enable = true;
    bool deviceInfo_ODO_enable = true;
    bool deviceInfo_temperature_enable = true;
    bool deviceInfo_battery_enable = true;
    bool signal_enable = true;
    bool fault_enable = true;
    bool OA_enable = false;
    bool IMU_enable = true;
    bool AGV_enable = false;
    bool VTK_enable = true;
    bool VTM_enable = true;
    bool RC_enable = false;  // no start value: 0
  } log;

  // Keys without a start value start at 0 (the files are expected to give them).
  struct VTK {
    // The person message's null distances (lost, no new frame): the protocol's unless the
    // configuration says otherwise.
    uint16_t visionLostValue = protocol::kPersonLostDistance;
    uint16_t visionFaultValue = protocol::kNoNewFrameDistance;
    uint16_t visionValidValue = 0;
    uint16_t maxLinearV = 2500;
    uint16_t maxAngularV = 90;
    float minAngularVFactor = 0.8f;
    float angularVFactorFromLinearV = 0.001f;
    float speedOffsetFactor = 0.1f;
    float rollAngularVFactor = 0.0f;  // gain of the roll term; no key sets it
    uint16_t stopDist = 900;
    uint16_t near_into_sb_dist = 0;
    uint16_t lost_into_sb_timeout = 10000;
    uint16_t near_into_sb_timeout = 1000;
    uint16_t near_lost_into_sb_dist = 700;
    uint16_t near_lost_into_sb_timeout = 500;
    uint8_t near_lost_into_sb_limit_angle = 0;
    uint16_t no_info_into_lost_timeout = 1000;
    uint8_t near_into_sb_limit_angle = 10;
    uint16_t near_into_sb_limit_dist = 750;
    uint8_t near_into_sb_limit_diff_width = 10;
    uint8_t near_into_sb_limit_diff_imu_angle = 0;
    uint16_t near_into_sb_limit_min_dist = 650;
    uint8_t near_into_sb_min_width = 10;
    float angleMultNum = 2.0f;
    Table angleTable;
    float distMultNum = 0.0625f;
    Table distTable;
  } VTK;

  struct VTM {
    uint16_t visionLostValue = protocol::kPersonLostDistance;
    uint16_t maxLinearV = 2500;
    uint16_t maxAngularV = 50;
    uint16_t stopDist = 2500;
    uint16_t lost_into_sb_timeout = 15000;
    uint16_t step_backward_into_sb_dist = 0;
    uint16_t step_backward_into_sb_timeout = 0;
    uint16_t far_into_sb_dist = 650;
    uint16_t far_into_sb_timeout = 1000;
    uint16_t no_info_into_lost_timeout = 1000;
    float angleMultNum = 2.0f;
    Table angleTable;
    float distMultNum = 0.0625f;
    Table distTable;
  } VTM;

  // Route following: wheel targets that no "LR" message has refreshed for this long fall
  // to 0, so a silent vision side never leaves the cart driving.
  struct VTR {
    uint16_t lr_timeout = 1000;  // ms
  } VTR;

  struct Func {
    struct FuncVTK {
      bool useWidthIntoSB = true;
      bool useDistIntoSB = false;
    } VTK;
  } func;

  struct Imu {
    bool enable = true;
    bool push_into_MR = false;
    float imuFilterYaw = 1.0f;
    float imuSVMGIdle = 1.0f;
    int32_t imuFilterDt = 100;
    // The sensor's bus device; "sim" runs on a simulated chip lying level.
    std::string i2cBus = "/dev/i2c-0";
  } imu;

  struct Led {
    uint8_t R = 31;
    uint8_t G = 37;
    uint8_t B = 36;
    // The GPIO chip and the mapping of physical pins to its lines ("31:12,37:13,36:14");
    // without both the lamp drives nothing.
    std::string chip;
    std::string lines;
  } led;
};

using ConfigPtr = std::shared_ptr<const Config>;

// A published configuration: readers take snapshots, a writer replaces the pointer.
class ConfigSlot {
 public:
  explicit ConfigSlot(ConfigPtr config = std::make_shared<const Config>())
      : config_(std::move(config)) {}
  ConfigPtr get() const {
    std::lock_guard lock(mutex_);
    return config_;
  }
  void set(ConfigPtr config) {
    std::lock_guard lock(mutex_);
    config_ = std::move(config);
  }

 private:
  mutable std::mutex mutex_;
  ConfigPtr config_;
};

}  // namespace rollhub
