// The process-wide cache. In a file of its own so that a test binary can link the channel against a
// cache of its own instead.
#include <atomic>

#include "cache/concurrent_sys_info_cache.h"
#include "fork/library_fork_locks.h"

namespace kivo_sysinfocache {
namespace {

std::atomic<ConcurrentSysInfoCache*> gCache{nullptr};

}  // namespace

ISysInfoCache* getSysInfoCache() {
  // Made once, on the first call; never destroyed, so a thread still running at exit never meets
  // a destroyed mutex.
  return LibraryForkLocks::madeOnFirstUse(gCache, [] { return new ConcurrentSysInfoCache(); });
}

}  // namespace kivo_sysinfocache
