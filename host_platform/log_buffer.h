// The host's in-memory log buffer: a ring of the most recent lines (logBufferContents and
// clearLogBuffer in kivo_host/host_platform.h read and empty it). Internal to the host platform.
#ifndef KIVO_HOST_LOG_BUFFER_H_
#define KIVO_HOST_LOG_BUFFER_H_

#include <cstddef>
#include <vector>

#include "host_internal.h"
#include "kivo_host/host_platform.h"
#include "kivo_sync/mutex.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {

// A ring of kLogBufferCapacity fixed slots, so that an insert allocates nothing.
class LogBuffer {
 public:
  // Made on first use (with its fork handlers) and never destroyed.
  static LogBuffer& instance();

  // Stores the terminated line of the buffer `line` of `size` bytes, cut at 1023 bytes, over the
  // oldest line once the ring is full. Returns the length of the text stored.
  std::size_t insert(const char* line, unsigned long size, int level) KIVO_EXCLUDES(mMutex);
  // The lines held, oldest first.
  std::vector<LogBufferLine> contents() KIVO_EXCLUDES(mMutex);
  void clear() KIVO_EXCLUDES(mMutex);

 private:
  struct Slot {
    char text[1024];
    unsigned long size;
    int level;
  };

  LogBuffer() = default;

  // Held across fork: a child's first line must not find it locked.
  static void lockForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS;
  static void unlockAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS;

  kivo_sync::Mutex mMutex;
  Slot mRing[kLogBufferCapacity] KIVO_GUARDED_BY(mMutex);
  std::size_t mNext KIVO_GUARDED_BY(mMutex) = 0;   // slot of the next insert
  std::size_t mCount KIVO_GUARDED_BY(mMutex) = 0;  // slots in use
};

}  // namespace detail
}  // namespace kivo_host

#endif  // KIVO_HOST_LOG_BUFFER_H_
