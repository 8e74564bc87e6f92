// The set-up that both tools' mains share: the stop signals as a descriptor, the pipe that wakes
// the main thread, the look at the socket root and the socket file before an endpoint is made,
// and the timeout of the main loop's poll.
#ifndef KIVO_TOOLS_COMMON_TOOL_SETUP_H_
#define KIVO_TOOLS_COMMON_TOOL_SETUP_H_

#include <chrono>
#include <optional>
#include <string>

#include "kivo_fd/unique_fd.h"

namespace kivo_tools {

// blockStopSignalsToFd (cli_support.h), saying on standard error why it failed; -1 then.
int stopSignalsFd(const char* program);

// A pipe that wakes the main thread: a thread writes a byte to its write end, the main thread
// polls its read end and drains it. Both ends are non-blocking and closed on exec.
using WakePipe = kivo_fd::Pipe;
// Makes the pipe, saying on standard error why it failed; false then.
bool makeWakePipe(const char* program, WakePipe* pipe);
// Wakes the main thread: writes one byte to the pipe's write end. A full pipe already holds a
// wake-up, so a failed write loses nothing.
void wakeMainThread(int writeFd);
// Reads every byte the pipe holds.
void drainWakePipe(int readFd);

// Why an endpoint named `name` cannot be created under the socket root, with what to do about it;
// empty when it can. The socket root and then the socket file are judged by the host platform's
// binding rules (kivo_host::checkEndpoint): its receiver reports a failure to bind only in its log.
std::string endpointProblem(const std::string& name);

// For --quiet: lowers the library's log level and the host platform's to errors only, each unless
// its variable (KIVO_HOST_LOG_LEVEL, KIVO_HOST_PLATFORM_LOG_LEVEL) is set, which then decides.
void quietLogs();

// The milliseconds a poll waits for `wakeup` from `now`: -1 (no end) without one, at most a
// minute, 0 when it has passed.
int pollTimeoutMs(std::optional<std::chrono::steady_clock::time_point> wakeup,
                  std::chrono::steady_clock::time_point now);

// `seconds` (an option's value) as a duration of the main loops' clock.
std::chrono::steady_clock::duration secondsToDuration(double seconds);

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_COMMON_TOOL_SETUP_H_
