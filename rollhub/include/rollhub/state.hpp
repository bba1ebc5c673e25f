#pragma once
// The state record: the one fixed-layout record through which every rollhub thread exchanges
// cart state, Carrum status, vision results, IMU angles, wheel targets, mode numbers and flag
// words. It lives in a System V shared-memory segment (mode 0600) that the main class creates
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

// The record in the segment. Fields in the record's order; a field without a start value
// starts at 0. The text fields (cartTypeName, updatePath, language, serialNumber, routeName,
// lineName, nowStion, nextStion) are in StateTexts.
struct CommonInfo {
  Field<int32_t> cartType{0};
  // log switches of the settings file
  Field<bool> tx_log{false};
  Field<bool> vision_pipe_log{false};
  Field<bool> IMU_log{false};
  Field<bool> VTK_log{false};
  Field<bool> VTM_log{false};
  Field<bool> Carrum_log{false};
  Field<bool> Carrum_other_log{false};
  Field<bool> driving_log{false};
  Field<bool> LR_log{false};
  Field<int32_t> visionCartState{0};
  Field<int16_t> realSpeedLeft{0};
  Field<int16_t> realSpeedRight{0};
  Field<int16_t> targetSpeedLeft{0};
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
  Field<uint32_t> carrumStatus{0};
  Field<uint32_t> odo{0};
  Field<int32_t> carrumCartState{0};
  Field<float> batVoltageLow{0};
  Field<float> batRatio{0};
  Field<float> batCapacityLeft{0};
  Field<uint16_t> visionFault{0};
  Field<CartState> cartState{CartState::None};
  Field<CartState> nextCartState{CartState::None};
  Field<int64_t> agvTimeStamp{0};
  Field<int16_t> linearSpeedOut{0};
  Field<int16_t> angularSpeedOut{0};
  Field<int16_t> wheelTargetLeft{0};
  Field<int16_t> wheelTargetRight{0};
  Field<uint16_t> driveFlags{0};
  Field<uint8_t> stateFlags{0};
  Field<uint16_t> ownFault{0};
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
  Field<double> odoSum{0};
  Field<double> yawSum{0};
  Field<double> azimuthAngle{0};
  Field<int16_t> pitch{0};
  Field<int16_t> roll{0};
  Field<int16_t> yaw{0};
  Field<int16_t> casePitch{0};
  Field<float> accNorm{0};
  Field<float> gyroNorm{0};
  Field<int16_t> usDist{0};
  Field<int16_t> usSpeed{0};
  Field<int16_t> lidarDist{0};
  Field<int16_t> lidarSpeed{0};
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
