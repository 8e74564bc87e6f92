/*
 * Prepares a tool's process before its main work. The steps keep no state of their own here: they
 * act on the descriptor table, the calling thread's signal mask and the host library's log levels,
 * while the endpoint look returns its finding as text. Descriptors are filled first, so that the
 * signalfd cannot land on 0, 1 or 2.
 */
#include "common/tool_setup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kivo_host/host_platform.h>

#include "kivo_fd/unique_fd.h"

namespace kivo_tools {

bool ensureStandardFds() {
  bool stdinOpen = true;
  for (int fd = 0; fd <= 2; ++fd) {
    // Only EBADF means closed. Going upwards keeps the lower numbers taken: with 0 and 2 closed, 0
    // is filled first, then open yields 2.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 0) stdinOpen = false;
    // open returns the lowest free descriptor: this one, which stays open.
    kivo_fd::UniqueFd opened(::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY));
    if (opened.get() == fd) (void)opened.release();
  }
  return stdinOpen;
}

int blockStopSignalsToFd() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  if (::pthread_sigmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
  // Non-blocking, so a read with no signal pending fails with EAGAIN instead of stalling the
  // caller.
  return ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
}

int stopSignalsFd(const char* program) {
  const int fd = blockStopSignalsToFd();
  if (fd < 0) {
    std::fprintf(stderr, "%s: cannot set up signal handling: %s\n", program, std::strerror(errno));
  }
  return fd;
}

std::string endpointProblem(const std::string& name, kivo_host::EndpointRole role) {
  const std::string rootProblem = kivo_host::socketRootProblem();
  // A root problem returns early, before the name is checked.
  if (!rootProblem.empty()) {
    return rootProblem + "; set KIVO_HOST_SOCKET_ROOT to a folder of your own";
  }
  const kivo_host::EndpointCheck check = kivo_host::checkEndpoint(name, role);
  if (!check.usable) {
    return check.problem + " (socket root " + kivo_host::socketRoot() + ", KIVO_HOST_SOCKET_ROOT)";
  }
  return std::string();
}

void quietLogs() {
  // A variable set to an empty string counts as unset.
  const auto unset = [](const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr || value[0] == '\0';
  };
  // Level 1: errors only (0 would silence the errors too).
  if (unset("KIVO_HOST_LOG_LEVEL")) kivo_host::setLogLevel(1);
  if (unset("KIVO_HOST_PLATFORM_LOG_LEVEL")) kivo_host::setPlatformLogLevel(1);
}

}  // namespace kivo_tools
