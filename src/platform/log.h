// Log emission for the library's own diagnostic lines.
//
// A line has a severity and belongs to a module (the cache or the HAL channel). Each module caches
// the platform's level for the tag "DivOzo_zizaveraroza" in a relaxed atomic, asked from the
// platform on the module's first line and again while the platform answers -1. A line that the
// gate refuses costs one atomic read and two comparisons: nothing is formatted and no hook is
// called. A written line goes to the system log and, when the platform's log-buffer switch is on,
// with time stamp, process id and thread id to the platform's log buffer. A written line uses two
// stack buffers (32 and 1024 bytes) and allocates nothing.
//
// Two forms:
//   KIVO_LOGE/W/D/V(module, format, args...)  located: "%s:%d] " + format, with the unqualified
//                                             name of the enclosing operation and the line number
//   KIVO_LOGE_BARE(module, format, args...)   the format alone
// The formats are string literals, checked by the compiler against their arguments.
#ifndef KIVO_SYSINFOCACHE_PLATFORM_LOG_H_
#define KIVO_SYSINFOCACHE_PLATFORM_LOG_H_

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <limits>

#include "platform/log_hooks.h"

namespace kivo_sysinfocache {
namespace log {

constexpr const char* kTag = "DivOzo_zizaveraroza";

// The cached platform level of one module, kept as a gate value so that a refused line costs one
// comparison: a level of 1 to 5 is kept as it is, a level that lets nothing through (0, above 5,
// below -1) as 0, and "not known yet" (-1, and the start) as kGateUnknown, which passes every
// comparison and so reaches the slow path, where the platform is asked again.
constexpr int kGateUnknown = std::numeric_limits<int>::max();

struct LogModule {
  std::atomic<int> gate{kGateUnknown};
};

extern LogModule gCacheLog;    // the cache subsystem
extern LogModule gChannelLog;  // the HAL channel, its timers and listener callbacks

// Levels at which a line of each severity is written: [min, 5].
constexpr int kMaxLevel = 5;
constexpr int kMinLevelError = 1;
constexpr int kMinLevelWarn = 2;
constexpr int kMinLevelDebug = 4;
constexpr int kMinLevelVerbose = 5;

// Log-buffer levels of the severities.
constexpr int kBufferLevelError = 0;
constexpr int kBufferLevelWarn = 1;
constexpr int kBufferLevelDebug = 3;
constexpr int kBufferLevelVerbose = 4;

// Asks the platform for the level, stores its gate value in `module` and returns the gate value
// that applies to the line at hand (0 while the platform answers -1).
int refreshLevel(LogModule& module);

// Whether a line needing at least `minLevel` is written. Once the level is cached a refused line
// costs one relaxed load and one comparison.
inline bool isLoggable(LogModule& module, int minLevel) {
  int gate = module.gate.load(std::memory_order_relaxed);
  if (__builtin_expect(gate >= minLevel, 0)) {
    if (gate == kGateUnknown) {
      gate = refreshLevel(module);
    }
    return gate >= minLevel;
  }
  return false;
}

// The log-buffer switch: the byte at offset 8 of the platform's settings object, read afresh for
// every written line.
inline bool isLogBufferEnabled() {
  const unsigned char* settings = reinterpret_cast<const unsigned char*>(&loc_logger);
  return __atomic_load_n(settings + 8, __ATOMIC_RELAXED) != 0;
}

inline long currentThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// Text that came from a peer, as it is put into a log line, so that no peer can forge a line or
// send a terminal escape through the log: every byte below 0x20, 0x7f and every byte from 0x80 on
// is written \xHH, except a line feed, a return and a tab (\n, \r, \t); a backslash is written
// \\. The escaped form is cut at kMaxLoggedPeerText characters (never inside an escape), and a
// cut text ends in "...". Kept in a fixed buffer: no allocation.
constexpr std::size_t kMaxLoggedPeerText = 128;

class PeerText {
 public:
  PeerText(const char* data, std::size_t length);
  const char* c_str() const { return mText; }

 private:
  char mText[kMaxLoggedPeerText + sizeof "..."];
};

constexpr unsigned long kTimestampSize = 32;
constexpr unsigned long kBufferLineSize = 1024;

}  // namespace log
}  // namespace kivo_sysinfocache

// Splits a macro argument list into its first element and ", rest" (empty when there is only the
// first), without the GNU comma extension. Up to 15 arguments after the first.
#define KIVO_PP_FIRST(...) KIVO_PP_FIRST_(__VA_ARGS__, kivo_unused)
#define KIVO_PP_FIRST_(first, ...) first
#define KIVO_PP_REST(...) KIVO_PP_REST_(KIVO_PP_COUNT(__VA_ARGS__), __VA_ARGS__)
#define KIVO_PP_REST_(count, ...) KIVO_PP_REST_EXPAND(count, __VA_ARGS__)
#define KIVO_PP_REST_EXPAND(count, ...) KIVO_PP_REST_##count(__VA_ARGS__)
#define KIVO_PP_REST_ONE(first)
#define KIVO_PP_REST_MANY(first, ...) , __VA_ARGS__
#define KIVO_PP_COUNT(...)                                                                     \
  KIVO_PP_SELECT_16TH(__VA_ARGS__, MANY, MANY, MANY, MANY, MANY, MANY, MANY, MANY, MANY, MANY, \
                      MANY, MANY, MANY, MANY, ONE, kivo_unused)
#define KIVO_PP_SELECT_16TH(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, \
                            ...)                                                                   \
  a16

// Writes one line whose system-log format and arguments are __VA_ARGS__ (format first).
#define KIVO_LOG_EMIT(module, minLevel, priority, bufferLevel, ...)                                \
  do {                                                                                             \
    if (::kivo_sysinfocache::log::isLoggable((module), (minLevel))) {                              \
      __android_log_print((priority), ::kivo_sysinfocache::log::kTag, __VA_ARGS__);                \
      if (::kivo_sysinfocache::log::isLogBufferEnabled()) {                                        \
        char kivoTimestamp[::kivo_sysinfocache::log::kTimestampSize];                              \
        get_timestamp(kivoTimestamp, ::kivo_sysinfocache::log::kTimestampSize);                    \
        const int kivoPid = static_cast<int>(getpid());                                            \
        const long kivoTid = ::kivo_sysinfocache::log::currentThreadId();                          \
        char kivoLine[::kivo_sysinfocache::log::kBufferLineSize];                                  \
        std::snprintf(kivoLine, sizeof kivoLine, "%s %d %ld %s :" KIVO_PP_FIRST(__VA_ARGS__) "\n", \
                      kivoTimestamp, kivoPid, kivoTid,                                             \
                      ::kivo_sysinfocache::log::kTag KIVO_PP_REST(__VA_ARGS__));                   \
        log_buffer_insert(kivoLine, ::kivo_sysinfocache::log::kBufferLineSize, (bufferLevel));     \
      }                                                                                            \
    }                                                                                              \
  } while (0)

#define KIVO_LOG_LOCATED(module, minLevel, priority, bufferLevel, ...)                         \
  KIVO_LOG_EMIT(module, minLevel, priority, bufferLevel, "%s:%d] " KIVO_PP_FIRST(__VA_ARGS__), \
                __func__, __LINE__ KIVO_PP_REST(__VA_ARGS__))

#define KIVO_LOGE(module, ...)                                                                \
  KIVO_LOG_LOCATED(module, ::kivo_sysinfocache::log::kMinLevelError, KIVO_LOG_PRIORITY_ERROR, \
                   ::kivo_sysinfocache::log::kBufferLevelError, __VA_ARGS__)
#define KIVO_LOGW(module, ...)                                                              \
  KIVO_LOG_LOCATED(module, ::kivo_sysinfocache::log::kMinLevelWarn, KIVO_LOG_PRIORITY_WARN, \
                   ::kivo_sysinfocache::log::kBufferLevelWarn, __VA_ARGS__)
#define KIVO_LOGD(module, ...)                                                                \
  KIVO_LOG_LOCATED(module, ::kivo_sysinfocache::log::kMinLevelDebug, KIVO_LOG_PRIORITY_DEBUG, \
                   ::kivo_sysinfocache::log::kBufferLevelDebug, __VA_ARGS__)
#define KIVO_LOGV(module, ...)                                                                    \
  KIVO_LOG_LOCATED(module, ::kivo_sysinfocache::log::kMinLevelVerbose, KIVO_LOG_PRIORITY_VERBOSE, \
                   ::kivo_sysinfocache::log::kBufferLevelVerbose, __VA_ARGS__)
#define KIVO_LOGE_BARE(module, ...)                                                        \
  KIVO_LOG_EMIT(module, ::kivo_sysinfocache::log::kMinLevelError, KIVO_LOG_PRIORITY_ERROR, \
                ::kivo_sysinfocache::log::kBufferLevelError, __VA_ARGS__)

#endif  // KIVO_SYSINFOCACHE_PLATFORM_LOG_H_
