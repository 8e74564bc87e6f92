// Host versions of the platform's log hooks and of the settings behind them.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "fork_order.h"
#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "kivo_sync/mutex.h"
#include "loc_log_hooks.h"
#include "settings_reader.h"
#include "system_log.h"

static_assert(offsetof(loc_logger_settings, logBufferEnabled) == 8,
              "the log-buffer switch is the byte at offset 8");

extern "C" {
__attribute__((visibility("default"))) loc_logger_settings loc_logger = {3, 0, 0};
}

namespace kivo_host {
namespace {

// Settings, read from the environment once, then changed only by the setters. The level takes
// -1 to 1000; the buffer switch is on for any number but 0.
constexpr long long kMinLevelSetting = -1;
constexpr long long kMaxLevelSetting = 1000;

std::atomic<int>& levelSetting() {
  static std::atomic<int>* const level = new std::atomic<int>(static_cast<int>(
      settings_reader::number("KIVO_HOST_LOG_LEVEL", kMinLevelSetting, kMaxLevelSetting, 3)));
  return *level;
}

void initLogBufferSwitch() {
  static const bool once = [] {
    __atomic_store_n(
        &loc_logger.logBufferEnabled,
        static_cast<unsigned char>(settings_reader::number("KIVO_HOST_LOG_BUFFER", kMinLevelSetting,
                                                           kMaxLevelSetting, 0) != 0),
        __ATOMIC_RELAXED);
    return true;
  }();
  (void)once;
}

// The in-memory log buffer: a ring of fixed slots, so that an insert allocates nothing.
struct LogBufferSlot {
  char text[1024];
  unsigned long size;
  int level;
};

// Every field below mutex is guarded by it.
struct LogState {
  kivo_sync::Mutex mutex;
  LogBufferSlot ring[kLogBufferCapacity] KIVO_GUARDED_BY(mutex);
  std::size_t next KIVO_GUARDED_BY(mutex) = 0;   // slot of the next insert
  std::size_t count KIVO_GUARDED_BY(mutex) = 0;  // slots in use
  // The active capture, if any.
  bool capturing KIVO_GUARDED_BY(mutex) = false;
  bool echo KIVO_GUARDED_BY(mutex) = true;
  std::vector<SystemLogLine> capturedSystemLog KIVO_GUARDED_BY(mutex);
  std::vector<LogBufferLine> capturedLogBuffer KIVO_GUARDED_BY(mutex);
  int levelQueries KIVO_GUARDED_BY(mutex) = 0;
  int timestampCalls KIVO_GUARDED_BY(mutex) = 0;
};

LogState& state();

// Fork handlers of the log state's lock: held across fork, so that a child's first line does not
// find it locked for good.
void lockStateForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { state().mutex.lock(); }
void unlockStateAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { state().mutex.unlock(); }

LogState& state() {
  static LogState* const s = [] {
    // Default-initialised: the ring's 512 KiB of slots stay untouched, and so not resident,
    // until lines are inserted (value-initialising would zero all of it at the first log call).
    auto* made = new LogState;
    ::pthread_atfork(&lockStateForFork, &unlockStateAfterFork, &unlockStateAfterFork);
    return made;
  }();
  return *s;
}

// Standard error as the system log's sink, written so that a line never blocks the writing thread
// for long and never raises SIGPIPE. A line that cannot be written at once (or within
// kSinkWaitMs while nothing is being dropped) is dropped and counted; the next line that gets
// through is preceded by a line that reports the count. Lines are cut at PIPE_BUF bytes, so that a
// line on a pipe is written whole and lines of several threads never interleave.
class StderrSink {
 public:
  static StderrSink& instance() {
    static StderrSink* const sink = [] {
      auto* made = new StderrSink();  // leaked: lines may be written until exit
      ::pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);
      return made;
    }();
    return *sink;
  }

  void write(const char* line, std::size_t size) {
    kivo_sync::MutexLock lock(mMutex);
    if (mDroppedUnreported > 0) {
      char report[128];
      const int n = std::snprintf(report, sizeof report,
                                  "W/kivo_host: %llu log lines dropped: standard error was not "
                                  "writable\n",
                                  mDroppedUnreported);
      if (n <= 0 || !writeLocked(report, static_cast<std::size_t>(n), false)) {
        drop();
        return;
      }
      mDroppedUnreported = 0;
    }
    if (!writeLocked(line, size, true)) drop();
  }

  unsigned long long dropped() const { return mDroppedTotal.load(std::memory_order_relaxed); }

 private:
  static constexpr int kSinkWaitMs = 10;

  StderrSink() = default;

  // Held across fork, as the log state's lock.
  static void lockForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { instance().mMutex.lock(); }
  static void unlockAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { instance().mMutex.unlock(); }

  void drop() KIVO_REQUIRES(mMutex) {
    ++mDroppedUnreported;
    mDroppedTotal.fetch_add(1, std::memory_order_relaxed);
  }

  // The descriptor to write to for a standard error that is a pipe, a FIFO or a terminal: a file
  // description of its own with O_NONBLOCK, so that the flag touches no one else's use of it.
  // Opened again when standard error is redirected. -1 when there is none.
  int nonBlockingFdLocked(const struct stat& st) KIVO_REQUIRES(mMutex) {
    if (mReopened.valid() && st.st_dev == mDevice && st.st_ino == mInode && st.st_rdev == mRdev) {
      return mReopened.get();
    }
    mReopened.reset(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    mDevice = st.st_dev;
    mInode = st.st_ino;
    mRdev = st.st_rdev;
    return mReopened.get();
  }

  // Writes with SIGPIPE blocked on this thread; a SIGPIPE that the write raised is taken back.
  static ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t saved;
    ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, data, size);
    const int err = errno;
    if (n < 0 && err == EPIPE && !alreadyPending) {
      const struct timespec none = {0, 0};
      while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    errno = err;
    return n;
  }

  bool writeLocked(const char* data, std::size_t size, bool mayWait) KIVO_REQUIRES(mMutex) {
    struct stat st;
    if (::fstat(STDERR_FILENO, &st) != 0) return false;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
      // A file: never blocks for long, never raises SIGPIPE.
      while (size > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
      }
      return true;
    }
    const bool socket = S_ISSOCK(st.st_mode);
    const int fd = socket ? STDERR_FILENO : nonBlockingFdLocked(st);
    if (fd < 0) return false;
    bool waited = !mayWait || mDroppedUnreported > 0;
    while (size > 0) {
      const ssize_t n = socket ? ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : writeWithoutSigpipe(fd, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
        waited = true;
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, kSinkWaitMs) > 0) continue;
      }
      return false;
    }
    return true;
  }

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

char priorityLetter(int priority) {
  switch (priority) {
    case 2:
      return 'V';
    case 3:
      return 'D';
    case 4:
      return 'I';
    case 5:
      return 'W';
    case 6:
      return 'E';
    case 7:
      return 'F';
    default:
      return '?';
  }
}

}  // namespace

void setLogLevel(int level) { levelSetting().store(level, std::memory_order_relaxed); }
int logLevel() { return levelSetting().load(std::memory_order_relaxed); }

void setLogBufferEnabled(bool enabled) {
  initLogBufferSwitch();
  __atomic_store_n(&loc_logger.logBufferEnabled, static_cast<unsigned char>(enabled),
                   __ATOMIC_RELAXED);
}

bool logBufferEnabled() {
  initLogBufferSwitch();
  return __atomic_load_n(&loc_logger.logBufferEnabled, __ATOMIC_RELAXED) != 0;
}

ScopedLogSettings::ScopedLogSettings(int level, bool logBuffer)
    : mSavedLevel(logLevel()), mSavedLogBuffer(logBufferEnabled()) {
  setLogLevel(level);
  setLogBufferEnabled(logBuffer);
}

ScopedLogSettings::~ScopedLogSettings() {
  setLogLevel(mSavedLevel);
  setLogBufferEnabled(mSavedLogBuffer);
}

unsigned long long droppedLogLines() { return StderrSink::instance().dropped(); }

namespace detail {

void registerLogForkHandlers() {
  state();
  StderrSink::instance();
}

}  // namespace detail

std::vector<LogBufferLine> logBufferContents() {
  LogState& s = state();
  kivo_sync::MutexLock lock(s.mutex);
  std::vector<LogBufferLine> lines;
  lines.reserve(s.count);
  std::size_t first = (s.next + kLogBufferCapacity - s.count) % kLogBufferCapacity;
  for (std::size_t i = 0; i < s.count; ++i) {
    const LogBufferSlot& slot = s.ring[(first + i) % kLogBufferCapacity];
    lines.push_back(LogBufferLine{slot.text, slot.size, slot.level});
  }
  return lines;
}

void clearLogBuffer() {
  LogState& s = state();
  kivo_sync::MutexLock lock(s.mutex);
  s.next = 0;
  s.count = 0;
}

ScopedLogCapture::ScopedLogCapture(bool echo) {
  LogState& s = state();
  kivo_sync::MutexLock lock(s.mutex);
  s.capturing = true;
  s.echo = echo;
  s.capturedSystemLog.clear();
  s.capturedLogBuffer.clear();
  s.levelQueries = 0;
  s.timestampCalls = 0;
}

ScopedLogCapture::~ScopedLogCapture() {
  LogState& s = state();
  kivo_sync::MutexLock lock(s.mutex);
  s.capturing = false;
  s.echo = true;
  s.capturedSystemLog.clear();
  s.capturedLogBuffer.clear();
}

std::vector<SystemLogLine> ScopedLogCapture::systemLog() const {
  LogState& s = state();
  kivo_sync::MutexLock lock(s.mutex);
  return s.capturedSystemLog;
}

std::vector<LogBufferLine> ScopedLogCapture::logBuffer() const {
  LogState& s = state();
  kivo_sync::MutexLock lock(s.mutex);
  return s.capturedLogBuffer;
}

int ScopedLogCapture::levelQueries() const {
  LogState& s = state();
  kivo_sync::MutexLock lock(s.mutex);
  return s.levelQueries;
}

int ScopedLogCapture::timestampCalls() const {
  LogState& s = state();
  kivo_sync::MutexLock lock(s.mutex);
  return s.timestampCalls;
}

void ScopedLogCapture::clear() {
  LogState& s = state();
  kivo_sync::MutexLock lock(s.mutex);
  s.capturedSystemLog.clear();
  s.capturedLogBuffer.clear();
  s.levelQueries = 0;
  s.timestampCalls = 0;
}

}  // namespace kivo_host

using kivo_host::state;

extern "C" {

__attribute__((visibility("default"))) int get_tag_log_level(const char* tag) {
  (void)tag;  // one level for every tag on a host
  kivo_host::LogState& s = state();
  {
    kivo_sync::MutexLock lock(s.mutex);
    if (s.capturing) ++s.levelQueries;
  }
  return kivo_host::logLevel();
}

__attribute__((visibility("default"))) int __android_log_print(int priority, const char* tag,
                                                               const char* format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int length = std::vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  if (length < 0) return length;

  kivo_host::LogState& s = state();
  bool echo = true;
  {
    kivo_sync::MutexLock lock(s.mutex);
    if (s.capturing) {
      s.capturedSystemLog.push_back(kivo_host::SystemLogLine{priority, tag, format, text});
      echo = s.echo;
    }
  }
  if (echo) {
    // One write per line, so lines of several threads never interleave.
    char line[sizeof text + 64];
    int n = std::snprintf(line, sizeof line, "%c/%s: %s\n", kivo_host::priorityLetter(priority),
                          tag, text);
    if (n > 0) {
      std::size_t size =
          static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
      if (size > PIPE_BUF) {
        size = PIPE_BUF;  // written whole on a pipe; the line still ends with its line feed
        line[size - 1] = '\n';
      }
      kivo_host::StderrSink::instance().write(line, size);
    }
  }
  return length;
}

__attribute__((visibility("default"))) char* get_timestamp(char* buffer, unsigned long size) {
  kivo_host::LogState& s = state();
  {
    kivo_sync::MutexLock lock(s.mutex);
    if (s.capturing) ++s.timestampCalls;
  }
  if (buffer == nullptr || size == 0) return buffer;
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  struct tm parts;
  gmtime_r(&now.tv_sec, &parts);
  std::snprintf(buffer, size, "%02d:%02d:%02d.%03ld", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<long>(now.tv_nsec / 1000000));
  return buffer;
}

__attribute__((visibility("default"))) void log_buffer_insert(char* line, unsigned long size,
                                                              int level) {
  if (line == nullptr || size == 0) return;
  kivo_host::LogState& s = state();
  kivo_sync::MutexLock lock(s.mutex);
  kivo_host::LogBufferSlot& slot = s.ring[s.next];
  std::size_t length = strnlen(line, size < sizeof slot.text ? size : sizeof slot.text);
  if (length >= sizeof slot.text) length = sizeof slot.text - 1;
  std::memcpy(slot.text, line, length);
  slot.text[length] = '\0';
  slot.size = size;
  slot.level = level;
  s.next = (s.next + 1) % kivo_host::kLogBufferCapacity;
  if (s.count < kivo_host::kLogBufferCapacity) ++s.count;
  if (s.capturing) {
    s.capturedLogBuffer.push_back(kivo_host::LogBufferLine{slot.text, size, level});
  }
}

}  // extern "C"
