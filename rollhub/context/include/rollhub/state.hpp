#pragma once
// The state record: the one fixed-layout record through which every rollhub thread exchanges
// settings switches, motor-box status, vision input, wheel targets, inertial angles, the mode
// and the flag words, each group a named sub-record below. It lives in a System V shared-memory segment (mode 0600) that the main class creates
// at every start; every worker class attaches the same segment by its key.
//
// Every field is a lock-free std::atomic, so threads share it without a lock. Single bits of
// the flag words change only through set_bits/clear_bits (fetch_or/fetch_and), so a change of
// one bit never undoes another thread's change of another bit; read-and-clear uses exchange.
// The text fields live outside shared memory, in StateTexts (see below).

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "rollhub/cart_state.hpp"

namespace rollhub {

template <class T>
using Field = std::atomic<T>;

// The record in the segment, in named sub-records. Each names the threads that write it and
// those that read it (thread names as they are set with name_thread; "main" is the start-up
// and the mode loop). A field without a start value starts at 0. The text fields
// (cartTypeName, updatePath, language, serialNumber, routeName, lineName, nowStion,
// nextStion) are in StateTexts.

// The settings file's values. Written by: main (start-up), readJsonModifyInotify (a changed
// settings.json). Read by: every thread (the log switches gate their debug lines).
struct SettingsRecord {
  Field<int32_t> cartType{0};
  Field<bool> tx_log{false};
  Field<bool> vision_pipe_log{false};
  Field<bool> IMU_log{false};
  Field<bool> VTK_log{false};
  Field<bool> VTM_log{false};
  Field<bool> Carrum_log{false};
  Field<bool> Carrum_other_log{false};
  Field<bool> driving_log{false};
  Field<bool> LR_log{false};
};

// What the motor box reports, and the battery figures drawn from it. Written by:
// readCarrumInfo (every status frame; back to start values when the port is lost);
// sendInfoToCarrum clears the change-rf-channel bit it acts on; readVisionPersonPipe and
// VTKControlRun zero odoSum. Read by: main (faults, cart idle), the FIFO readers (cart idle,
// odometer), the control loops (speeds, odometer, remote-control sign), cartLedRGBCtl,
// sendInfoToCarrum (the heartbeat record).
struct BoxRecord {
  Field<int16_t> realSpeedLeft{0};
  Field<int16_t> realSpeedRight{0};
  Field<int16_t> targetSpeedLeft{0};   // the box's echo of the wheel targets
  Field<int16_t> targetSpeedRight{0};
  Field<int16_t> realLinearSpeed{0};
  Field<int16_t> realTurnSpeed{0};
  Field<uint8_t> temperatureLeft{0};
  Field<uint8_t> temperatureRight{0};
  Field<float> currentLeft{0};
  Field<float> currentRight{0};
  Field<uint32_t> pwmLeft{0};
  Field<uint32_t> pwmRight{0};
  Field<float> batVoltage{0};
  Field<uint32_t> carrumStatus{0};  // CarrumBit
  Field<uint32_t> odo{0};
  Field<double> odoSum{0};          // odometer increments since last zeroed
  Field<int32_t> carrumCartState{0};  // the box's mode request, as a number
  Field<float> batVoltageLow{0};
  Field<float> batRatio{0};
  Field<float> batCapacityLeft{0};
};

// What the vision side reports. Written by: readVisionPersonPipe (the person values, then
// vtkFresh), readVisionErrorStatePipe (visionFault), main (the entry values of person
// following and march), VTKControlRun and VTMControlRun (their invalid times and the lost
// person). Read by: VTKControlRun, VTMControlRun, cartLedRGBCtl, sendInfoToCarrum (the
// heartbeat record), the cart-status writer (visionCartState; nothing sets it).
struct VisionRecord {
  Field<int32_t> visionCartState{0};
  Field<uint16_t> visionFault{0};  // VisionBit
  Field<uint16_t> vtkDist{0};
  Field<int8_t> vtkAngle{0};
  Field<uint16_t> vtkForbiddenDist{0};
  Field<uint16_t> vtkInvalidTime{0};
  Field<uint8_t> vtkWidth{0};
  Field<uint8_t> vtkSsim{0};
  Field<uint8_t> vtkPredict{0};
  Field<uint8_t> vtkFresh{0};
  Field<uint16_t> vtmDist{0};
  Field<int8_t> vtmAngle{0};
  Field<uint16_t> vtmForbiddenDist{0};
  Field<uint16_t> vtmInvalidTime{0};
};

// The wheel targets and the drive flags: what the heartbeat frame carries to the box.
// Written by: the control-loop threads (VTKControlRun, VTMControlRun, RCControlRun,
// moveControlRun; drivingRun zeroes the speed outputs), main (zeroes on mode entries, motor
// release), readInputPipe and readVisionLinePipe ("LR" in route following), imuData (the
// correction-gyro bit). Read by: sendInfoToCarrum (heartbeat frame and record), the control
// loops (their own ramp).
struct WheelRecord {
  Field<int16_t> linearSpeedOut{0};
  Field<int16_t> angularSpeedOut{0};
  Field<int16_t> wheelTargetLeft{0};
  Field<int16_t> wheelTargetRight{0};
  Field<uint16_t> driveFlags{0};  // DriveBit
};

// The cart's own inertial sensor. Written by: imuData (the angles, the norms, the sums),
// main (casePitch reference of the push-down gesture, azimuthAngle on entering remote
// control), RCControlRun (zeroes azimuthAngle while the handset's sign is off),
// readVisionPersonPipe and VTKControlRun (zero yawSum). Read by: main (tilt, push-down),
// the control loops, sendInfoToCarrum (the heartbeat record).
struct InertialRecord {
  Field<double> yawSum{0};        // yaw increments since last zeroed, degrees
  Field<double> azimuthAngle{0};  // yaw increments since remote control was entered
  Field<int16_t> pitch{0};
  Field<int16_t> roll{0};
  Field<int16_t> yaw{0};
  Field<int16_t> casePitch{0};
  Field<float> accNorm{0};
  Field<float> gyroNorm{0};
};

// The mode and the cart's state words. cartState: written by main (the only place that
// applies a request) and sendInfoToCarrum (reset on a radio channel change). nextCartState:
// written by main, readInputPipe, readCarrumInfo, sendInfoToCarrum, VTKControlRun,
// VTMControlRun and the firmware update (a failed burn check). stateFlags and ownFault: bits
// changed by main, the FIFO readers, the Carrum threads, the control loops and imuData.
// Read by: every thread.
struct ModeRecord {
  Field<CartState> cartState{CartState::None};
  Field<CartState> nextCartState{CartState::None};
  Field<uint8_t> stateFlags{0};  // StateBit
  Field<uint16_t> ownFault{0};   // OwnBit
  Field<int64_t> agvTimeStamp{0};  // route following; nothing sets it
};

// Obstacle sensors; nothing fills them. Read by: sendInfoToCarrum (the heartbeat record).
struct ObstacleRecord {
  Field<int16_t> usDist{0};
  Field<int16_t> usSpeed{0};
  Field<int16_t> lidarDist{0};
  Field<int16_t> lidarSpeed{0};
};

struct CommonInfo {
  SettingsRecord settings;
  BoxRecord box;
  VisionRecord vision;
  WheelRecord wheels;
  InertialRecord inertial;
  ModeRecord mode;
  ObstacleRecord obstacle;
};

static_assert(std::is_standard_layout_v<CommonInfo>);
static_assert(Field<bool>::is_always_lock_free && Field<int8_t>::is_always_lock_free &&
              Field<uint16_t>::is_always_lock_free && Field<int32_t>::is_always_lock_free &&
              Field<int64_t>::is_always_lock_free && Field<float>::is_always_lock_free &&
              Field<double>::is_always_lock_free && Field<CartState>::is_always_lock_free);
static_assert(sizeof(Field<CartState>) == sizeof(Field<int32_t>));

// Bit changes of the flag words; one atomic read-modify-write each.
template <class T, class M>
inline void set_bits(std::atomic<T>& word, M mask) {
  word.fetch_or(static_cast<T>(mask));
}
template <class T, class M>
inline void clear_bits(std::atomic<T>& word, M mask) {
  word.fetch_and(static_cast<T>(~static_cast<T>(mask)));
}
template <class T, class M>
inline void put_bits(std::atomic<T>& word, M mask, bool on) {
  if (on)
    set_bits(word, mask);
  else
    clear_bits(word, mask);
}
template <class T, class M>
inline bool has_bits(const std::atomic<T>& word, M mask) {
  return (word.load() & static_cast<T>(mask)) != 0;
}

// The text fields of the state record. They are process memory, replaced whole under a
// mutex, so a reader never meets a text while it is being replaced.
class StateTexts {
 public:
  struct Values {
    std::string cartTypeName = "Quarn";
    std::string updatePath = "Wombix/release/Quarn";
    std::string language = "gb";
    std::string serialNumber = "000000000000";
    std::string routeName = "NULL";
    std::string lineName = "NULL";
    std::string nowStion = "NULL";
    std::string nextStion = "NULL";
  };

  Values get() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(values_);
  }

 private:
  mutable std::mutex mutex_;
  Values values_;
};

// Where the state record's key comes from: ftok of a path and an id, or a fixed key (tests
// use fixed random keys so parallel runs never meet).
struct StateKey {
  std::string path = "/tmp";
  int id = '<';
  std::optional<key_t> fixed;

  // -1 when ftok fails (the path is missing).
  key_t key() const;
};

// One attachment of the state record; detaches when the last holder lets go. The creator
// also removes the segment then (an orderly stop leaves nothing behind).
class StateSegment {
 public:
  enum class Error { None, Shmget, Shmat };

  // Removes a segment left under the key, creates a fresh zero-filled one (mode 0600) of the
  // record's size, attaches it and constructs the record in it.
  static std::shared_ptr<StateSegment> create(const StateKey& key, Error* error = nullptr);
  // Attaches the record that create() made under the key; null when there is none.
  static std::shared_ptr<StateSegment> attach(const StateKey& key, Error* error = nullptr);

  ~StateSegment();
  StateSegment(const StateSegment&) = delete;
  StateSegment& operator=(const StateSegment&) = delete;

  CommonInfo* info() const { return info_; }
  StateTexts& texts() const { return *texts_; }
  int shmid() const { return shmid_; }

 private:
  StateSegment(int shmid, CommonInfo* info, std::shared_ptr<StateTexts> texts, bool owner)
      : shmid_(shmid), info_(info), texts_(std::move(texts)), owner_(owner) {}
  int shmid_;
  CommonInfo* info_;
  std::shared_ptr<StateTexts> texts_;
  bool owner_;
};

}  // namespace rollhub
