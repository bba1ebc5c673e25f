/*
 * Keeps one CommonInfo record in a System V shared-memory segment and pairs it with text objects
 * held by this process. Creating discards the segment under the key and constructs a new record,
 * while attaching maps the one that exists. Both take the texts from a registry keyed by segment
 * id. The creator's destructor also removes the segment, so the creator should outlive those who
 * still want to attach.
 */
#include "rollhub/state.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <map>
#include <new>

namespace rollhub {

namespace {

// The texts of each record live in process memory; every attachment of the same segment in
// this process shares them.
std::mutex g_textsMutex;
std::map<int, std::weak_ptr<StateTexts>>& textsRegistry() {
  static std::map<int, std::weak_ptr<StateTexts>> registry;
  return registry;
}

// The registry holds weak pointers, so the segments alone keep texts alive, and each call sweeps
// out the expired entries. With fresh set, an entry under the same id is replaced, because the
// system can give a new segment an id used before.
std::shared_ptr<StateTexts> textsFor(int shmid, bool fresh) {
  std::lock_guard lock(g_textsMutex);
  auto& registry = textsRegistry();
  for (auto it = registry.begin(); it != registry.end();) {
    if (it->second.expired())
      it = registry.erase(it);
    else
      ++it;
  }
  if (!fresh) {
    auto it = registry.find(shmid);
    if (it != registry.end())
      if (auto texts = it->second.lock()) return texts;
  }
  auto texts = std::make_shared<StateTexts>();
  registry[shmid] = texts;
  return texts;
}

}  // namespace

key_t StateKey::key() const {
  if (fixed) return *fixed;
  return ::ftok(path.c_str(), id);
}

std::shared_ptr<StateSegment> StateSegment::create(const StateKey& stateKey, Error* error) {
  if (error) *error = Error::None;
  const key_t key = stateKey.key();
  if (key == -1) {
    if (error) *error = Error::Shmget;
    return nullptr;
  }
  // Whatever an earlier run left under this key is discarded.
  const int old = ::shmget(key, 0, 0);
  if (old >= 0) ::shmctl(old, IPC_RMID, nullptr);
  // IPC_EXCL makes this fail if another process created a segment under the key since the removal
  // above.
  const int shmid = ::shmget(key, sizeof(CommonInfo), IPC_CREAT | IPC_EXCL | 0600);
  if (shmid < 0) {
    if (error) *error = Error::Shmget;
    return nullptr;
  }
  void* addr = ::shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    ::shmctl(shmid, IPC_RMID, nullptr);
    if (error) *error = Error::Shmat;
    return nullptr;
  }
  auto* info = new (addr) CommonInfo();
  return std::shared_ptr<StateSegment>(new StateSegment(shmid, info, textsFor(shmid, true), true));
}

std::shared_ptr<StateSegment> StateSegment::attach(const StateKey& stateKey, Error* error) {
  if (error) *error = Error::None;
  const key_t key = stateKey.key();
  const int shmid = key == -1 ? -1 : ::shmget(key, sizeof(CommonInfo), 0600);
  if (shmid < 0) {
    if (error) *error = Error::Shmget;
    return nullptr;
  }
  void* addr = ::shmat(shmid, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    if (error) *error = Error::Shmat;
    return nullptr;
  }
  // The record was constructed by create(); this attachment only maps it.
  auto* info = std::launder(static_cast<CommonInfo*>(addr));
  return std::shared_ptr<StateSegment>(
      new StateSegment(shmid, info, textsFor(shmid, false), false));
}

StateSegment::~StateSegment() {
  ::shmdt(info_);
  // This marks the segment for removal; the memory stays until the last attachment is gone.
  if (owner_) ::shmctl(shmid_, IPC_RMID, nullptr);
}

}  // namespace rollhub
