#pragma once
// Memory shared between the host process and its workers.
//
// A worker is a fresh program (fork+exec), so nothing mapped before the fork survives:
// every shared region is a memfd whose descriptor the worker inherits and maps again.
//
//  - SharedRegion: one MAP_SHARED mapping of a memfd.
//  - SharedPage<T>: a standard-layout record T of lock-free atomics (and SharedMutex
//    fields) placed in one region; the creator constructs it, an attacher only maps it.
//  - SharedMutex: a process-shared robust mutex; a holder killed while holding it never
//    freezes the others (the next locker recovers it).
//  - SharedText: one text value of any length that one process writes whole and another
//    reads whole.

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/ipc/error.hpp"
#include "platform/ipc/fd.hpp"

namespace platform::ipc {

class SharedRegion {
 public:
  SharedRegion() = default;
  // A new zero-filled region of at least `size` bytes.
  static SharedRegion create(std::size_t size, const char* tag = "cart-shared");
  // Maps the region behind an inherited or duplicated descriptor (takes ownership).
  static SharedRegion attach(Fd fd);
  ~SharedRegion();
  SharedRegion(SharedRegion&& o) noexcept { *this = std::move(o); }
  SharedRegion& operator=(SharedRegion&& o) noexcept;
  SharedRegion(const SharedRegion&) = delete;
  SharedRegion& operator=(const SharedRegion&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  int fd() const { return fd_.get(); }
  explicit operator bool() const { return data_ != nullptr; }
  // Grows the backing file (not the mapping) to `size` bytes.
  void grow_file(std::size_t size);
  // Maps the backing file anew at its current size.
  void remap();

 private:
  void unmap();
  Fd fd_;
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// Atomic field of a shared page: it must work without a lock, since a lock would live in
// one process only.
template <class T>
struct Shared : std::atomic<T> {
  static_assert(std::atomic<T>::is_always_lock_free, "shared values must be lock-free atomics");
  using std::atomic<T>::atomic;
  using std::atomic<T>::operator=;
};

class SharedMutex {
 public:
  SharedMutex();
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  // Blocks; recovers a mutex whose holder died (the data it guarded may be half written,
  // which the users of frame blocks accept: the next whole write repairs it).
  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t m_;
};

template <class T>
class SharedPage {
  static_assert(std::is_standard_layout_v<T>, "a shared page holds a standard-layout record");
  static_assert(std::is_trivially_destructible_v<T>, "a shared page is never destroyed in place");

 public:
  SharedPage() = default;
  template <class... Args>
  static SharedPage create(Args&&... args) {
    SharedPage p;
    p.region_ = SharedRegion::create(sizeof(T), "cart-page");
    p.value_ = new (p.region_.data()) T(std::forward<Args>(args)...);
    return p;
  }
  // Maps a page that another process created; the size is checked first.
  static SharedPage attach(Fd fd) {
    SharedPage p;
    p.region_ = SharedRegion::attach(std::move(fd));
    if (p.region_.size() < sizeof(T)) throw IpcError("shared page is smaller than its record");
    p.value_ = std::launder(reinterpret_cast<T*>(p.region_.data()));
    return p;
  }
  T* operator->() const { return value_; }
  T& operator*() const { return *value_; }
  int fd() const { return region_.fd(); }
  explicit operator bool() const { return value_ != nullptr; }

 private:
  SharedRegion region_;
  T* value_ = nullptr;
};

class SharedText {
 public:
  // A new value holding `initial`.
  explicit SharedText(const std::string& initial = {});
  // The value that another process created.
  SharedText(Fd control, Fd data);
  SharedText(const SharedText&) = delete;
  SharedText& operator=(const SharedText&) = delete;
  // Replaces the whole text.
  void set(const std::string& text);
  // The whole text as last set.
  std::string get();
  int control_fd() const { return control_.fd(); }
  int data_fd() const { return data_.fd(); }

 private:
  struct Control {
    SharedMutex mutex;
    Shared<std::uint64_t> length{0};
    Shared<std::uint64_t> capacity{0};
  };
  SharedPage<Control> control_;
  SharedRegion data_;
  std::mutex local_;  // the local mapping is swapped when the writer grows the data
};

}  // namespace platform::ipc
