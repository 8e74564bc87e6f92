// The library's log in tests on the host platform: its level and the host platform's own set for a
// scope, and the captured system-log lines picked by format, text, priority or tag.
#ifndef KIVO_SYSINFOCACHE_TESTS_SUPPORT_LOG_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_SUPPORT_LOG_TEST_SUPPORT_H_

#include <string>
#include <vector>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/log.h"

namespace kivo_sysinfocache {
namespace testing_support {

// Sets the platform's log level and log-buffer switch and makes both library modules ask for the
// level again; restores all of it on destruction.
class ScopedLibraryLogLevel {
 public:
  explicit ScopedLibraryLogLevel(int level, bool logBuffer = false)
      : mSettings(level, logBuffer),
        mSavedCache(log::gCacheLog.gate.load()),
        mSavedChannel(log::gChannelLog.gate.load()) {
    log::gCacheLog.gate.store(log::kGateUnknown);
    log::gChannelLog.gate.store(log::kGateUnknown);
  }
  ~ScopedLibraryLogLevel() {
    log::gCacheLog.gate.store(mSavedCache);
    log::gChannelLog.gate.store(mSavedChannel);
  }
  ScopedLibraryLogLevel(const ScopedLibraryLogLevel&) = delete;
  ScopedLibraryLogLevel& operator=(const ScopedLibraryLogLevel&) = delete;

 private:
  kivo_host::ScopedLogSettings mSettings;
  int mSavedCache;
  int mSavedChannel;
};

// Sets the level of the host platform's own lines (KIVO_HOST_PLATFORM_LOG_LEVEL); restores it on
// destruction. Its informational lines (priority 4) are written and captured from level 4 on.
class ScopedPlatformLogLevel {
 public:
  explicit ScopedPlatformLogLevel(int level) : mSaved(kivo_host::platformLogLevel()) {
    kivo_host::setPlatformLogLevel(level);
  }
  ~ScopedPlatformLogLevel() { kivo_host::setPlatformLogLevel(mSaved); }
  ScopedPlatformLogLevel(const ScopedPlatformLogLevel&) = delete;
  ScopedPlatformLogLevel& operator=(const ScopedPlatformLogLevel&) = delete;

 private:
  int mSaved;
};

// The texts of the captured system-log lines whose format is `format`.
inline std::vector<std::string> textsWithFormat(const kivo_host::ScopedLogCapture& capture,
                                                const std::string& format) {
  std::vector<std::string> texts;
  for (const auto& line : capture.systemLog()) {
    if (line.format == format) texts.push_back(line.text);
  }
  return texts;
}

// Any priority, for logTextsWith.
constexpr int kAnyPriority = -1;

// The texts of the captured system-log lines that hold `needle`, of `priority` (unless
// kAnyPriority) and of `tag` (unless empty).
inline std::vector<std::string> logTextsWith(const kivo_host::ScopedLogCapture& capture,
                                             const std::string& needle, int priority = kAnyPriority,
                                             const std::string& tag = std::string()) {
  std::vector<std::string> texts;
  for (const kivo_host::SystemLogLine& line : capture.systemLog()) {
    if ((priority == kAnyPriority || line.priority == priority) &&
        (tag.empty() || line.tag == tag) && line.text.find(needle) != std::string::npos) {
      texts.push_back(line.text);
    }
  }
  return texts;
}

// The text after the "name:line] " prefix of a located line.
inline std::string locatedText(const std::string& text) {
  std::string::size_type pos = text.find("] ");
  return pos == std::string::npos ? text : text.substr(pos + 2);
}

}  // namespace testing_support
}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_TESTS_SUPPORT_LOG_TEST_SUPPORT_H_
