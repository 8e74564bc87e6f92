// Helpers shared by the tests.
#ifndef KIVO_SYSINFOCACHE_TESTS_TEST_SUPPORT_H_
#define KIVO_SYSINFOCACHE_TESTS_TEST_SUPPORT_H_

#include <stdlib.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc_test_support.h"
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

// Sets the environment variable `name` to `value`, or unsets it for nothing, and puts back what it
// was on destruction.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
      : mName(std::move(name)) {
    if (const char* old = std::getenv(mName.c_str())) mSaved = old;
    set(value);
  }
  ~ScopedEnvironmentVariable() { set(mSaved); }
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(mName.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(mName.c_str());
    }
  }
  std::string mName;
  std::optional<std::string> mSaved;
};

// Whether a forked child of this test process may start threads. ThreadSanitizer does not allow
// it (it ends such a child), and qemu-user fails an assertion of its own (KIVO_TEST_EMULATED), so
// the fork tests that need threads in the child skip there.
constexpr bool kChildThreadsAfterFork =
#if defined(__SANITIZE_THREAD__) || defined(KIVO_TEST_EMULATED)
    false;
#else
    true;
#endif

// Lets the threads that were just started reach the point where they wait: a fork while one of
// them is still starting up could leave the child with a lock of the C library or of a
// sanitizer's allocator held by a thread that the child does not have.
inline void settleBeforeFork() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

// A string of all the bytes of a literal, zero bytes included.
template <std::size_t N>
std::string bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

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

#endif  // KIVO_SYSINFOCACHE_TESTS_TEST_SUPPORT_H_
