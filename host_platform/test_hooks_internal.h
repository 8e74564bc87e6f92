// The host platform's side of its tools for tests (kivo_host/test_hooks.h): what the log hooks,
// the sender and the receiver call to feed the log capture and to run the send and socket file
// hooks. Internal to the host platform.
#ifndef KIVO_HOST_TEST_HOOKS_INTERNAL_H_
#define KIVO_HOST_TEST_HOOKS_INTERNAL_H_

#include <atomic>
#include <cstddef>
#include <string>

#include "host_internal.h"
#include "kivo_host/test_hooks.h"

namespace kivo_host {
namespace detail KIVO_HOST_INTERNAL {

// --- Log capture ---------------------------------------------------------------------------------
//
// Whether a ScopedLogCapture lives. The log hooks read it first, so that a line costs no lock of
// the capture without one; each function below checks it again under the capture's lock.
extern std::atomic<bool> gLogCaptureActive;

inline bool logCaptureActive() { return gLogCaptureActive.load(std::memory_order_relaxed); }

// Counts a get_tag_log_level or a get_timestamp call.
void captureLevelQuery();
void captureTimestampCall();
// Records a line handed to __android_log_print; whether it goes to standard error as well.
bool captureSystemLogLine(int priority, const char* tag, const char* format, const char* text);
// Records a line that log_buffer_insert stored: the `length` bytes of `text` kept of it.
void captureLogBufferLine(const char* text, std::size_t length, unsigned long size, int level);

// Makes the capture's state, and registers its fork handlers, if not done yet.
void initLogCapture();

// --- Send hook -----------------------------------------------------------------------------------

// Runs the installed send hook, if any, with the peer's socket path and the message.
void runSendHook(const std::string& path, const unsigned char* data, unsigned int length);

}  // namespace detail
}  // namespace kivo_host

namespace loc_util {
namespace host_ipc KIVO_HOST_INTERNAL {

// --- Socket file hook ----------------------------------------------------------------------------

// Runs the installed socket file hook, if any (see ScopedSocketFileHook).
void runSocketFileHook(kivo_host::SocketFileStep step, const std::string& path);

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_TEST_HOOKS_INTERNAL_H_
