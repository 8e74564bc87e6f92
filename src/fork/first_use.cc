#include "fork/first_use.h"

#include <pthread.h>

#include "fork/library_fork_locks.h"

namespace kivo_sysinfocache {

kivo_sync::Mutex gFirstUseMutex;

namespace {

void lockForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { gFirstUseMutex.lock(); }
void unlockAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { gFirstUseMutex.unlock(); }

// Run by the loader when it loads the library. The registry of the library's fork locks is made
// first, so that these handlers, registered after its own, take the mutex before its locks.
const bool gFirstUseHandlersRegistered = [] {
  LibraryForkLocks::registerHandlers();
  gFirstUseMutex.markForkListed();
  ::pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);
  return true;
}();

}  // namespace
}  // namespace kivo_sysinfocache
