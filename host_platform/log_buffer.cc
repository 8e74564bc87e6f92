// The host's in-memory log buffer (see log_buffer.h).
#include "log_buffer.h"

#include <pthread.h>

#include <cstring>

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {

LogBuffer& LogBuffer::instance() {
  static LogBuffer* const buffer = [] {
    // Default-initialised: the ring's 512 KiB of slots stay untouched, and so not resident,
    // until lines are inserted (value-initialising would zero all of it at the first log call).
    auto* made = new LogBuffer;
    ::pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);
    return made;
  }();
  return *buffer;
}

void LogBuffer::lockForFork() { instance().mMutex.lock(); }
void LogBuffer::unlockAfterFork() { instance().mMutex.unlock(); }

std::size_t LogBuffer::insert(const char* line, unsigned long size, int level) {
  kivo_sync::MutexLock lock(mMutex);
  Slot& slot = mRing[mNext];
  std::size_t length = strnlen(line, size < sizeof slot.text ? size : sizeof slot.text);
  if (length >= sizeof slot.text) length = sizeof slot.text - 1;
  std::memcpy(slot.text, line, length);
  slot.text[length] = '\0';
  slot.size = size;
  slot.level = level;
  mNext = (mNext + 1) % kLogBufferCapacity;
  if (mCount < kLogBufferCapacity) ++mCount;
  return length;
}

std::vector<LogBufferLine> LogBuffer::contents() {
  kivo_sync::MutexLock lock(mMutex);
  std::vector<LogBufferLine> lines;
  lines.reserve(mCount);
  const std::size_t first = (mNext + kLogBufferCapacity - mCount) % kLogBufferCapacity;
  for (std::size_t i = 0; i < mCount; ++i) {
    const Slot& slot = mRing[(first + i) % kLogBufferCapacity];
    lines.push_back(LogBufferLine{slot.text, slot.size, slot.level});
  }
  return lines;
}

void LogBuffer::clear() {
  kivo_sync::MutexLock lock(mMutex);
  mNext = 0;
  mCount = 0;
}

}  // namespace detail

std::vector<LogBufferLine> logBufferContents() { return detail::LogBuffer::instance().contents(); }

void clearLogBuffer() { detail::LogBuffer::instance().clear(); }

}  // namespace kivo_host
