/*
 * Lets a main loop sleep in poll until its next due time or until another thread writes to the
 * pipe.
 */
#include "common/main_loop.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace kivo_tools {

bool makeWakePipe(const char* program, WakePipe* pipe) {
  *pipe = kivo_fd::makePipe(O_CLOEXEC | O_NONBLOCK);
  if (!pipe->readEnd.valid()) {
    std::fprintf(stderr, "%s: cannot make a pipe: %s\n", program, std::strerror(errno));
    return false;
  }
  return true;
}

void wakeMainThread(int writeFd) {
  const char byte = 1;
  (void)!::write(writeFd, &byte, 1);
}

void drainWakePipe(int readFd) {
  char drain[256];
  // Ends when the empty pipe makes read fail with EAGAIN; on a blocking pipe this would hang.
  while (::read(readFd, drain, sizeof drain) > 0) {
  }
}

int pollTimeoutMs(std::optional<std::chrono::steady_clock::time_point> wakeup,
                  std::chrono::steady_clock::time_point now) {
  if (!wakeup) return -1;
  // Rounds up: 0.3 ms left gives 1, where 0 would make the loop spin until the time comes. The cap
  // keeps the cast in range.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeup - now).count();
  return left <= 0 ? 0 : (left > 60000 ? 60000 : static_cast<int>(left));
}

std::chrono::steady_clock::duration secondsToDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace kivo_tools
