// Host versions of the platform's log hooks: the settings object loc_logger and the C entry
// points. What they reach has a file of its own: the settings (settings.cc), the system log on
// standard error (stderr_sink.cc), the log buffer (log_buffer.cc) and the capture for tests
// (the test seam, test_seam.cc).
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fork_order.h"
#include "kivo_host/host_platform.h"
#include "loc_log_hooks.h"
#include "log_buffer.h"
#include "settings.h"
#include "stderr_sink.h"
#include "system_log.h"
#include "test_seam.h"

static_assert(offsetof(loc_logger_settings, logBufferEnabled) == 8,
              "the log-buffer switch is the byte at offset 8");

extern "C" {
// The log-buffer switch is set from KIVO_HOST_LOG_BUFFER and by setLogBufferEnabled (settings.cc).
__attribute__((visibility("default"))) loc_logger_settings loc_logger = {3, 0, 0};
}

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {

void registerLogForkHandlers() {
  LogBuffer::instance();
  registerTestSeamForkHandlers();
  StderrSink::instance();
}

}  // namespace detail
}  // namespace kivo_host

using kivo_host::detail::logCaptureActive;

namespace {

// Whether a line of `priority` passes `level`, on the library's scale: errors from 1, warnings
// from 2, debug and info lines from 4, verbose lines at 5; 0, -1 and levels above 5 pass none.
bool levelPasses(int level, int priority) {
  if (level < 1 || level > 5) return false;
  if (priority >= KIVO_LOG_PRIORITY_ERROR) return true;
  if (priority >= KIVO_LOG_PRIORITY_WARN) return level >= 2;
  if (priority >= KIVO_LOG_PRIORITY_DEBUG) return level >= 4;
  return level >= 5;
}

// The host platform's own lines have a level of their own (KIVO_HOST_PLATFORM_LOG_LEVEL); the
// library's lines are gated by the library before they get here.
bool platformLineRefused(int priority, const char* tag) {
  return tag != nullptr && std::strcmp(tag, "kivo_host") == 0 &&
         !levelPasses(kivo_host::platformLogLevel(), priority);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int get_tag_log_level(const char* tag) {
  (void)tag;  // one level for every tag on a host
  kivo_host::detail::readLogBufferSetting();
  if (logCaptureActive()) kivo_host::detail::captureLevelQuery();
  return kivo_host::logLevel();
}

__attribute__((visibility("default"))) int __android_log_print(int priority, const char* tag,
                                                               const char* format, ...) {
  if (platformLineRefused(priority, tag)) return 0;
  char text[kivo_host::detail::kSystemLogTextSize];
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int length = std::vsnprintf(text, sizeof text, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  if (length < 0) return length;

  const bool echo =
      !logCaptureActive() || kivo_host::detail::captureSystemLogLine(priority, tag, format, text);
  if (echo) kivo_host::detail::StderrSink::instance().writeLine(priority, tag, text);
  return length;
}

__attribute__((visibility("default"))) char* get_timestamp(char* buffer, unsigned long size) {
  if (logCaptureActive()) kivo_host::detail::captureTimestampCall();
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
  const std::size_t length = kivo_host::detail::LogBuffer::instance().insert(line, size, level);
  if (logCaptureActive()) kivo_host::detail::captureLogBufferLine(line, length, size, level);
}

}  // extern "C"
