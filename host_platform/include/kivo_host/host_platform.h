// The host implementation of the platform that kivo_sysinfocache is built against: the log hooks
// (system log on standard error, an in-memory log buffer), local IPC on AF_UNIX datagram sockets
// and a timer thread. A device build links the platform's own libraries instead.
//
// Settings. Each is read from its environment variable on first use and can be changed at run time
// by the setters below (which win over the environment):
//   KIVO_HOST_SOCKET_ROOT  folder under which endpoint names become socket files (default "/")
//   KIVO_HOST_LOG_LEVEL    what get_tag_log_level answers, -1 to 5 (default 3)
//   KIVO_HOST_LOG_BUFFER   log-buffer switch, 0 or 1 (default 0)
//
// Everything here may be called from any thread.
#ifndef KIVO_HOST_HOST_PLATFORM_H_
#define KIVO_HOST_HOST_PLATFORM_H_

#include <cstddef>
#include <string>
#include <vector>

namespace kivo_host {

// --- Settings -----------------------------------------------------------------------------------

void setSocketRoot(const std::string& root);
std::string socketRoot();
// The socket file of an endpoint name: the root with the name appended, "/dev/socket/x" under
// root "/tmp/r" is "/tmp/r/dev/socket/x". A name without a leading '/' is taken relative to the
// root all the same.
std::string socketPathForName(const std::string& name);

void setLogLevel(int level);
int logLevel();
void setLogBufferEnabled(bool enabled);
bool logBufferEnabled();

// Restores the log level and the log-buffer switch on destruction.
class ScopedLogSettings {
 public:
  ScopedLogSettings(int level, bool logBuffer);
  ~ScopedLogSettings();
  ScopedLogSettings(const ScopedLogSettings&) = delete;
  ScopedLogSettings& operator=(const ScopedLogSettings&) = delete;

 private:
  int mSavedLevel;
  bool mSavedLogBuffer;
};

// --- The in-memory log buffer -------------------------------------------------------------------

struct LogBufferLine {
  std::string text;    // the line up to its terminator
  unsigned long size;  // the buffer size it was announced with
  int level;           // the log-buffer level
};

// The most recent lines of the log buffer (at most kLogBufferCapacity), oldest first.
constexpr std::size_t kLogBufferCapacity = 512;
std::vector<LogBufferLine> logBufferContents();
void clearLogBuffer();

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

  std::vector<SystemLogLine> systemLog() const;
  std::vector<LogBufferLine> logBuffer() const;  // inserts made during the capture
  int levelQueries() const;                      // get_tag_log_level calls
  int timestampCalls() const;                    // get_timestamp calls
  void clear();
};

}  // namespace kivo_host

#endif  // KIVO_HOST_HOST_PLATFORM_H_
