// The library's process-wide objects made on their first use (the cache, the channel), never
// destroyed, which a fork never finds half made. A function-local static's guard, held while its
// initialiser runs, would be copied held into a child forked by another thread at that moment, and
// the child's own first use would wait for it for good. Here the making holds kFirstUseMutex,
// which the fork takes before every other lock of the library: its handlers are registered when
// the library is loaded, after the library's registry of fork locks, so they run before it.
//
// The making may take and list the library's and the platform's locks (the fork takes them after
// this one); it must wait for no other thread and make no other first-use object.
#ifndef KIVO_SYSINFOCACHE_FORK_FIRST_USE_H_
#define KIVO_SYSINFOCACHE_FORK_FIRST_USE_H_

#include <atomic>

#include "kivo_sync/mutex.h"

namespace kivo_sysinfocache {

extern kivo_sync::Mutex gFirstUseMutex;

// The object in `slot`, made by `make` on the first call.
template <typename T, typename Make>
T* madeOnFirstUse(std::atomic<T*>& slot, Make make) {
  T* made = slot.load(std::memory_order_acquire);
  if (made != nullptr) return made;
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(gFirstUseMutex);
  made = slot.load(std::memory_order_relaxed);
  if (made == nullptr) {
    made = make();
    slot.store(made, std::memory_order_release);
  }
  return made;
}

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_FORK_FIRST_USE_H_
