// The host's system log: lines on standard error (the rules are in kivo_host/host_platform.h,
// under "The system log on standard error"). Internal to the host platform.
#ifndef KIVO_HOST_STDERR_SINK_H_
#define KIVO_HOST_STDERR_SINK_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include "host_internal.h"
#include "kivo_fd/unique_fd.h"
#include "kivo_sync/mutex.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {

// The size of a system-log line's text buffer, terminator included: a longer text is cut.
constexpr std::size_t kSystemLogTextSize = 4096;

// Standard error as the system log's sink, written so that a line never blocks the writing thread
// for long and never raises SIGPIPE. A line that cannot be written at once (or within
// kSinkWaitMs while nothing is being dropped) is dropped and counted; the next line that gets
// through is preceded by a line that reports the count. Lines are cut at PIPE_BUF bytes, so that a
// line on a pipe is written whole and lines of several threads never interleave.
class StderrSink {
 public:
  // Made on first use (with its fork handlers) and never destroyed: lines may be written until
  // exit.
  static StderrSink& instance();

  // Writes "P/tag: text" and a line feed (P the priority's letter) in one write; `text` has at
  // most kSystemLogTextSize - 1 bytes.
  void writeLine(int priority, const char* tag, const char* text) KIVO_EXCLUDES(mMutex);

  // Lines dropped so far.
  unsigned long long dropped() const { return mDroppedTotal.load(std::memory_order_relaxed); }

 private:
  static constexpr int kSinkWaitMs = 10;

  StderrSink() = default;

  // Held across fork, as the other log locks: a child's first line must not find it locked.
  static void lockForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS;
  static void unlockAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS;

  // Writes `size` bytes of `line`, after the report of the lines dropped before it, if any.
  void write(const char* line, std::size_t size) KIVO_EXCLUDES(mMutex);
  void drop() KIVO_REQUIRES(mMutex);
  // The descriptor to write to for a standard error that is a pipe, a FIFO or a terminal: a file
  // description of its own with O_NONBLOCK, so that the flag touches no one else's use of it.
  // Opened again when standard error is redirected. -1 when there is none (no /proc to open it
  // through: standard error itself is then written after a poll); the sink keeps it.
  int nonBlockingFdLocked(const struct stat& st) KIVO_REQUIRES(mMutex);
  bool writeLocked(const char* data, std::size_t size, bool mayWait) KIVO_REQUIRES(mMutex);

  kivo_sync::Mutex mMutex;
  // The reopened descriptor, the identity of standard error it was opened for, and the drops not
  // reported yet.
  kivo_fd::UniqueFd mReopened KIVO_GUARDED_BY(mMutex);
  dev_t mDevice KIVO_GUARDED_BY(mMutex) = 0;
  ino_t mInode KIVO_GUARDED_BY(mMutex) = 0;
  dev_t mRdev KIVO_GUARDED_BY(mMutex) = 0;
  unsigned long long mDroppedUnreported KIVO_GUARDED_BY(mMutex) = 0;
  std::atomic<unsigned long long> mDroppedTotal{0};
};

}  // namespace detail
}  // namespace kivo_host

#endif  // KIVO_HOST_STDERR_SINK_H_
