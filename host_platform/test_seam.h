// The seam between the host platform and its test tools (the library kivo_host_test_support,
// host_platform/test_support/, which is not installed). The platform runs the tools through a set
// of function pointers that the test-support library installs on its first use; without it (every
// installed program) nothing is installed and every call below costs one relaxed load. Internal to
// the host platform and its test-support library.
#ifndef KIVO_HOST_TEST_SEAM_H_
#define KIVO_HOST_TEST_SEAM_H_

#include <atomic>
#include <cstddef>
#include <string>

#include "host_internal.h"

namespace kivo_host {
namespace test_seam {

// The steps at which a receiver runs the socket file hook (kivo_host::SocketFileStep).
enum SocketFileStepCode : int {
  kStepFolderMade = 0,   // a missing folder was just made, before its mode is set
  kStepSocketBound = 1,  // the socket was just bound, before its mode is set and it is moved
};

// What the test-support library does for the platform. Every pointer is set.
struct Hooks {
  // Count a get_tag_log_level or a get_timestamp call for the log capture.
  void (*levelQuery)();
  void (*timestampCall)();
  // Records a line handed to __android_log_print; whether it goes to standard error as well.
  bool (*systemLogLine)(int priority, const char* tag, const char* format, const char* text);
  // Records a line that log_buffer_insert stored: the `length` bytes of `text` kept of it.
  void (*logBufferLine)(const char* text, std::size_t length, unsigned long size, int level);
  // Run the installed send hook or socket file hook, if any.
  void (*sendHook)(const std::string& path, const unsigned char* data, unsigned int length);
  void (*socketFileHook)(SocketFileStepCode step, const std::string& path);
  // Take and let go of the test-support library's locks across a fork (log capture, hook slots;
  // none of them is held while another lock is taken). Run among the log's fork handlers.
  void (*lockForFork)();
  void (*unlockAfterFork)();
};

// The entry points that the test-support library calls: exported by the platform, declared in no
// installed header.

// Installs `hooks` (static, never destroyed). The first call wins; later ones change nothing.
__attribute__((visibility("default"))) void install(const Hooks* hooks);
// Whether a ScopedLogCapture lives: the log hooks read it first, so that a line costs no call
// into the test-support library without one (which checks it again under the capture's lock).
__attribute__((visibility("default"))) void setLogCaptureActive(bool active);
// Whether a ScopedSendHook lives: a bit of the send path's armed flag (ipc_faults.h).
__attribute__((visibility("default"))) void setSendHookArmed(bool armed);

}  // namespace test_seam

namespace KIVO_HOST_INTERNAL detail {

// What the platform's parts call. Each does nothing unless the test-support library is installed.
extern std::atomic<bool> gLogCaptureActive;
inline bool logCaptureActive() { return gLogCaptureActive.load(std::memory_order_relaxed); }

void captureLevelQuery();
void captureTimestampCall();
// Whether the line goes to standard error as well (true without a capture).
bool captureSystemLogLine(int priority, const char* tag, const char* format, const char* text);
void captureLogBufferLine(const char* text, std::size_t length, unsigned long size, int level);
void runSendHook(const std::string& path, const unsigned char* data, unsigned int length);
void runSocketFileHook(test_seam::SocketFileStepCode step, const std::string& path);

// Registers the fork handlers that hold the test-support library's locks across a fork, if not
// done yet (among the log's, fork_order.h).
void registerTestSeamForkHandlers();

}  // namespace detail
}  // namespace kivo_host

#endif  // KIVO_HOST_TEST_SEAM_H_
