/*
 * Keeps text in memory that several processes map at once, backed by anonymous memory files whose
 * descriptors are handed over. A control page holds the mutex, the length and the capacity, while
 * the bytes sit in a separate region that can grow. A writer that outgrows the region enlarges the
 * file and publishes the new capacity; other processes notice the larger numbers under the mutex
 * and map the file again.
 */
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/ipc/shared.hpp"

namespace platform::ipc {

namespace {
// Rounds up to whole pages, with zero counted as one byte so a region is not empty: with 4096-byte
// pages, 0 gives 4096 and 4097 gives 8192.
std::size_t page_round(std::size_t n) {
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (n == 0) n = 1;
  return (n + page - 1) / page * page;
}
}  // namespace

SharedRegion SharedRegion::create(std::size_t size, const char* tag) {
  SharedRegion r;
  r.fd_ = Fd(::memfd_create(tag, MFD_CLOEXEC));
  if (!r.fd_) throw_errno("memfd_create");
  if (::ftruncate(r.fd_.get(), static_cast<off_t>(page_round(size))) != 0) throw_errno("ftruncate");
  r.remap();
  return r;
}

SharedRegion SharedRegion::attach(Fd fd) {
  SharedRegion r;
  r.fd_ = std::move(fd);
  r.remap();
  return r;
}

SharedRegion::~SharedRegion() { unmap(); }

SharedRegion& SharedRegion::operator=(SharedRegion&& o) noexcept {
  if (this != &o) {
    unmap();
    fd_ = std::move(o.fd_);
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

void SharedRegion::unmap() {
  if (data_) ::munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

void SharedRegion::grow_file(std::size_t size) {
  if (::ftruncate(fd_.get(), static_cast<off_t>(page_round(size))) != 0) throw_errno("ftruncate");
}

void SharedRegion::remap() {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) throw_errno("fstat");
  if (st.st_size <= 0) throw IpcError("shared region is empty");
  void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED,
                   fd_.get(), 0);
  if (p == MAP_FAILED) throw_errno("mmap");
  // The old mapping goes after the new one has succeeded, so a failed remap leaves the region
  // usable. Pointers taken from it earlier are stale from here on.
  unmap();
  data_ = p;
  size_ = static_cast<std::size_t>(st.st_size);
}

SharedMutex::SharedMutex() {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  int rc = pthread_mutex_init(&m_, &a);
  pthread_mutexattr_destroy(&a);
  if (rc != 0) throw_errno("pthread_mutex_init", rc);
}

void SharedMutex::lock() {
  int rc = pthread_mutex_lock(&m_);
  // The last owner died holding the lock, and this caller now has it. Without marking it
  // consistent, the next unlock would make the mutex permanently unusable.
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&m_);
    return;
  }
  if (rc != 0) throw_errno("pthread_mutex_lock", rc);
}

bool SharedMutex::try_lock() {
  int rc = pthread_mutex_trylock(&m_);
  if (rc == 0) return true;
  if (rc == EOWNERDEAD) {
    pthread_mutex_consistent(&m_);
    return true;
  }
  if (rc == EBUSY) return false;
  throw_errno("pthread_mutex_trylock", rc);
}

void SharedMutex::unlock() { pthread_mutex_unlock(&m_); }

SharedText::SharedText(const std::string& initial) {
  control_ = SharedPage<Control>::create();
  data_ = SharedRegion::create(initial.size() + 1, "cart-text");
  // Must precede set(), which compares the text against this capacity.
  control_->capacity = data_.size();
  set(initial);
}

SharedText::SharedText(Fd control, Fd data) {
  control_ = SharedPage<Control>::attach(std::move(control));
  data_ = SharedRegion::attach(std::move(data));
}

void SharedText::set(const std::string& text) {
  std::lock_guard local(local_);
  std::lock_guard shared(control_->mutex);
  if (text.size() > control_->capacity.load()) {
    // Doubling leaves room for later growth: 5000 bytes against a capacity of 4096 ask for 10000,
    // which becomes 12288 with 4096-byte pages.
    data_.grow_file(text.size() * 2);
    data_.remap();
    control_->capacity = data_.size();
  } else if (data_.size() < control_->capacity.load()) {
    // Another process has grown the file, so this mapping is too short for what the capacity
    // allows.
    data_.remap();
  }
  if (!text.empty()) std::memcpy(data_.data(), text.data(), text.size());
  control_->length = text.size();
}

std::string SharedText::get() {
  std::lock_guard local(local_);
  std::lock_guard shared(control_->mutex);
  const std::size_t n = control_->length.load();
  if (data_.size() < n) data_.remap();
  if (data_.size() < n) throw IpcError("shared text is larger than its data");
  return std::string(static_cast<const char*>(data_.data()), n);
}

}  // namespace platform::ipc
