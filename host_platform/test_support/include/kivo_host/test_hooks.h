// The host platform's tools for the project's own tests: log capture, the send hook and the socket
// file hook. They are in the library kivo_host_test_support (host_platform/test_support/), which
// is not installed; the platform runs them through its test seam. The user-facing tools, the fault
// injection and the sender access control, are the platform's own and installed
// (kivo_host/fault_injection.h, kivo_host/sender_access.h); this header includes them for the
// tests that use both. Everything here may be called from any thread.
#ifndef KIVO_HOST_TEST_HOOKS_H_
#define KIVO_HOST_TEST_HOOKS_H_

#include <functional>
#include <string>
#include <vector>

#include "kivo_host/fault_injection.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/sender_access.h"

namespace kivo_host {

// --- Capture for tests --------------------------------------------------------------------------

struct SystemLogLine {
  int priority;
  std::string tag;
  std::string format;  // the format as handed to __android_log_print
  std::string text;    // the formatted text
};

// Records what reaches the log hooks while it lives (one capture at a time). Standard error gets
// nothing while a capture is active unless `echo` is true.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(bool echo = false);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<SystemLogLine> systemLog() const;  // system-log lines written during the capture
  std::vector<LogBufferLine> logBuffer() const;  // inserts made during the capture
  int levelQueries() const;                      // get_tag_log_level calls
  int timestampCalls() const;                    // get_timestamp calls
  void clear();                                  // forgets everything recorded so far
};

// --- A send hook for tests -----------------------------------------------------------------------
//
// While a ScopedSendHook lives, every LocIpc::send calls its hook on the sending thread with the
// peer's socket path and the message, before the message goes out. The hook may block, to hold a
// send open while a test does something else. One hook at a time.

using SendHook = std::function<void(const std::string& path, const std::string& message)>;

class ScopedSendHook {
 public:
  explicit ScopedSendHook(SendHook hook);
  ~ScopedSendHook();
  ScopedSendHook(const ScopedSendHook&) = delete;
  ScopedSendHook& operator=(const ScopedSendHook&) = delete;
};

// --- A socket file hook for tests ---------------------------------------------------------------
//
// While a ScopedSocketFileHook lives, a receiver calls its hook on the creating thread at each step
// below, with the full path concerned, so that a test can act in the window (for instance swap a
// link in) at a known moment. One hook at a time. At kSocketBound the receiver holds the lock under
// which this process's receivers bind one at a time: the hook must not make a receiver.
enum class SocketFileStep {
  kFolderMade,   // a missing folder was just made, before its mode is set
  kSocketBound,  // the socket was just bound, before its mode is set and it is moved into place
};

using SocketFileHook = std::function<void(SocketFileStep step, const std::string& path)>;

class ScopedSocketFileHook {
 public:
  explicit ScopedSocketFileHook(SocketFileHook hook);
  ~ScopedSocketFileHook();
  ScopedSocketFileHook(const ScopedSocketFileHook&) = delete;
  ScopedSocketFileHook& operator=(const ScopedSocketFileHook&) = delete;
};

}  // namespace kivo_host

#endif  // KIVO_HOST_TEST_HOOKS_H_
