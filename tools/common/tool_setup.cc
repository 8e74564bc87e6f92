#include "common/tool_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kivo_host/host_platform.h>

#include "common/cli_support.h"

namespace kivo_tools {

int stopSignalsFd(const char* program) {
  const int fd = blockStopSignalsToFd();
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot set up signal handling: %s\n", program, std::strerror(errno));
  }
  return fd;
}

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
  while (::read(readFd, drain, sizeof drain) > 0) {
  }
}

std::string endpointProblem(const std::string& name) {
  const std::string rootProblem = kivo_host::socketRootProblem();
  if (!rootProblem.empty()) {
    return rootProblem + "; set KIVO_HOST_SOCKET_ROOT to a folder of your own";
  }
  const kivo_host::EndpointCheck check = kivo_host::checkEndpoint(name);
  if (!check.usable) {
    return check.problem + " (socket root " + kivo_host::socketRoot() + ", KIVO_HOST_SOCKET_ROOT)";
  }
  return std::string();
}

void quietLogs() {
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || value[0] == '\0';
  };
  // Level 1: errors only (0 would silence the errors too).
  if (unset("KIVO_HOST_LOG_LEVEL")) kivo_host::setLogLevel(1);
  if (unset("KIVO_HOST_PLATFORM_LOG_LEVEL")) kivo_host::setPlatformLogLevel(1);
}

int pollTimeoutMs(std::optional<std::chrono::steady_clock::time_point> wakeup,
                  std::chrono::steady_clock::time_point now) {
  if (!wakeup) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*wakeup - now).count();
  return left <= 0 ? 0 : (left > 60000 ? 60000 : static_cast<int>(left));
}

std::chrono::steady_clock::duration secondsToDuration(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(seconds));
}

}  // namespace kivo_tools
