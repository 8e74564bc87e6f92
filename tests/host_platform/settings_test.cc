// The host platform's environment variables: one syntax, and a bad value keeps the default with a
// warning line that names the variable. Each case runs in a fresh process (the settings are read
// once, on first use). A setting is read through its getter, and the log-buffer switch also the
// way the library meets it: by writing a line.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "platform/log.h"

namespace kivo_sysinfocache {
namespace {

// Sets `variable` to `value`, reads the setting in this (fresh) process and exits with what was
// read and the warning lines about the variable on standard error, one line:
// "read=<value> warnings=<n>[ <text of the last warning>]".
void readInFreshProcess(const char* variable, const char* value, const std::function<int()>& read) {
  kivo_host::ScopedLogCapture capture;
  ::setenv(variable, value, 1);
  const int setting = read();
  int warnings = 0;
  std::string last;
  for (const kivo_host::SystemLogLine& line : capture.systemLog()) {
    if (line.priority == 5 && line.text.find(variable) != std::string::npos) {
      ++warnings;
      last = " " + line.text;
    }
  }
  std::fprintf(stderr, "read=%d warnings=%d%s\n", setting, warnings, last.c_str());
  std::fflush(stderr);
  std::_Exit(0);
}

TEST(HostSettingsDeathTest, BadValueKeepsTheDefaultWithAWarningNamingTheVariable) {
  // Each case in a process that starts afresh. Under an emulator a child cannot execute the test
  // binary again, so it forks only: this test is the binary's only one, and nothing before the
  // forks reads a setting.
#if defined(KIVO_TEST_EMULATED)
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  const std::function<int()> level = [] { return kivo_host::logLevel(); };
  const std::function<int()> platformLevel = [] { return kivo_host::platformLogLevel(); };
  const std::function<int()> buffer = [] { return kivo_host::logBufferEnabled() ? 1 : 0; };
  // The library reads the switch from loc_logger for every line, without asking the getter.
  const std::function<int()> bufferedLines = [] {
    log::LogModule module;
    KIVO_LOGE(module, "a line for the log buffer");
    return static_cast<int>(kivo_host::logBufferContents().size());
  };
  const std::function<int()> unsafe = [] { return kivo_host::allowUnsafeSocketFolders() ? 1 : 0; };
  const struct {
    const char* variable;
    const char* value;
    const std::function<int()>* read;
    const char* expected;  // a regular expression
  } cases[] = {
      {"KIVO_HOST_LOG_LEVEL", "1", &level, "read=1 warnings=0\n"},
      {"KIVO_HOST_LOG_LEVEL", " 5 ", &level, "read=5 warnings=0\n"},
      {"KIVO_HOST_LOG_LEVEL", "-1", &level, "read=-1 warnings=0\n"},
      {"KIVO_HOST_LOG_LEVEL", "", &level, "read=3 warnings=0\n"},
      {"KIVO_HOST_LOG_LEVEL", "loud", &level,
       "read=3 warnings=1 KIVO_HOST_LOG_LEVEL=\"loud\" is not a number of -1 to 1000: the default "
       "3 is used\n"},
      {"KIVO_HOST_LOG_LEVEL", "1001", &level, "read=3 warnings=1 "},
      {"KIVO_HOST_LOG_LEVEL", "4x", &level, "read=3 warnings=1 "},
      {"KIVO_HOST_PLATFORM_LOG_LEVEL", "1", &platformLevel, "read=1 warnings=0\n"},
      {"KIVO_HOST_PLATFORM_LOG_LEVEL", "", &platformLevel, "read=3 warnings=0\n"},
      // The warning is itself a line of the level being read: written once the default holds.
      {"KIVO_HOST_PLATFORM_LOG_LEVEL", "quiet", &platformLevel,
       "read=3 warnings=1 KIVO_HOST_PLATFORM_LOG_LEVEL=\"quiet\" is not a number of -1 to 1000: "
       "the default 3 is used\n"},
      {"KIVO_HOST_LOG_BUFFER", "1", &buffer, "read=1 warnings=0\n"},
      {"KIVO_HOST_LOG_BUFFER", "0", &buffer, "read=0 warnings=0\n"},
      {"KIVO_HOST_LOG_BUFFER", "on", &buffer, "read=0 warnings=1 KIVO_HOST_LOG_BUFFER=\"on\" "},
      {"KIVO_HOST_LOG_BUFFER", "1", &bufferedLines, "read=1 warnings=0\n"},
      {"KIVO_HOST_LOG_BUFFER", "", &bufferedLines, "read=0 warnings=0\n"},
      {"KIVO_HOST_ALLOW_UNSAFE_FOLDERS", "1", &unsafe, "read=1 warnings=0\n"},
      {"KIVO_HOST_ALLOW_UNSAFE_FOLDERS", "0", &unsafe, "read=0 warnings=0\n"},
      {"KIVO_HOST_ALLOW_UNSAFE_FOLDERS", "yes", &unsafe,
       "read=0 warnings=1 KIVO_HOST_ALLOW_UNSAFE_FOLDERS=\"yes\" is not a number of 0 to 1: the "
       "default 0 is used\n"},
      {"KIVO_HOST_ALLOW_UNSAFE_FOLDERS", "2", &unsafe, "read=0 warnings=1 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.variable << "=\"" << c.value << "\"");
    EXPECT_EXIT(readInFreshProcess(c.variable, c.value, *c.read), testing::ExitedWithCode(0),
                c.expected);
  }
}

}  // namespace
}  // namespace kivo_sysinfocache
