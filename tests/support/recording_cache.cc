// The process-wide cache of a test that watches the channel's writes: getSysInfoCache() is a
// RecordingCache (channel_test_support.h), which adds every write to events() and then applies it.
// A test links this file in place of the library's own instance (kivo_add_test's RECORDING_CACHE,
// tests/CMakeLists.txt).
#include "support/channel_test_support.h"

namespace kivo_sysinfocache {

ISysInfoCache* getSysInfoCache() {
  static RecordingCache* const cache = new RecordingCache();
  return cache;
}

}  // namespace kivo_sysinfocache
