// The process-wide cache. In a file of its own so that a test binary can link the channel against a
// cache of its own instead.
#include "cache/concurrent_sys_info_cache.h"

namespace kivo_sysinfocache {

ISysInfoCache* getSysInfoCache() {
  // Created once, thread-safely, on the first call; never destroyed, so a thread still running at
  // exit never meets a destroyed mutex.
  static ConcurrentSysInfoCache* const cache = new ConcurrentSysInfoCache();
  return cache;
}

}  // namespace kivo_sysinfocache
