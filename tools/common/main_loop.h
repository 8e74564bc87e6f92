// What both tools' main loops share: the pipe through which another thread wakes the main thread,
// and the time-out of the main loop's poll.
#ifndef KIVO_TOOLS_COMMON_MAIN_LOOP_H_
#define KIVO_TOOLS_COMMON_MAIN_LOOP_H_

#include <chrono>
#include <optional>

#include "kivo_fd/unique_fd.h"

namespace kivo_tools {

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

// The milliseconds a poll waits for `wakeup` from `now`: -1 (no end) without one, at most a
// minute, 0 when it has passed.
int pollTimeoutMs(std::optional<std::chrono::steady_clock::time_point> wakeup,
                  std::chrono::steady_clock::time_point now);

// `seconds` (an option's value) as a duration of the main loops' clock.
std::chrono::steady_clock::duration secondsToDuration(double seconds);

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_COMMON_MAIN_LOOP_H_
