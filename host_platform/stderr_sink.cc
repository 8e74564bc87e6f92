// The host's system log on standard error (see stderr_sink.h).
#include "stderr_sink.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "kivo_host/host_platform.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {
namespace {

// Sends each log line to standard error from one buffer and under one lock. writeLine formats and
// cuts the line, write puts any overdue report of dropped lines in front of it, and writeLocked
// chooses how to write from what standard error is at that moment. A failed line goes to drop,
// which raises two counters: one is cleared when its report gets through, the other keeps growing
// and feeds droppedLogLines.
char priorityLetter(int priority) {
  switch (priority) {
    case 2:
      return 'V';
    case 3:
      return 'D';
    case 4:
      return 'I';
    case 5:
      return 'W';
    case 6:
      return 'E';
    case 7:
      return 'F';
    default:
      return '?';
  }
}

// Writes with SIGPIPE blocked on this thread; a SIGPIPE that the write raised is taken back.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t saved;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was pending before the write is not ours to take back, so it has to be looked
  // for first.
  const bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  const ssize_t n = ::write(fd, data, size);
  // The calls below may change errno, and writeLocked decides on it whether to retry, wait or give
  // up.
  const int err = errno;
  if (n < 0 && err == EPIPE && !alreadyPending) {
    const struct timespec none = {0, 0};
    // The zero timeout makes this return at once. The signal must be consumed before the old mask
    // comes back, or it would be delivered then.
    while (::sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = err;
  return n;
}

}  // namespace

StderrSink& StderrSink::instance() {
  static StderrSink* const sink = [] {
    auto* made = new StderrSink();  // leaked: lines may be written until exit
    ::pthread_atfork(&lockForFork, &unlockAfterFork, &unlockAfterFork);
    return made;
  }();
  return *sink;
}

void StderrSink::lockForFork() { instance().mMutex.lock(); }
void StderrSink::unlockAfterFork() { instance().mMutex.unlock(); }

void StderrSink::writeLine(int priority, const char* tag, const char* text) {
  // One write per line, so lines of several threads never interleave.
  char line[kSystemLogTextSize + 64];
  const int n =
      std::snprintf(line, sizeof line, "%c/%s: %s\n", priorityLetter(priority), tag, text);
  if (n <= 0) return;
  // snprintf returns the length it wanted, not the length it stored: for a buffer of 4160 bytes, a
  // result of 5000 gives 4159, which leaves out the terminator.
  std::size_t size =
      static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1;
  if (size > PIPE_BUF) {
    size = PIPE_BUF;  // written whole on a pipe; the line still ends with its line feed
    line[size - 1] = '\n';
  }
  write(line, size);
}

void StderrSink::write(const char* line, std::size_t size) {
  kivo_sync::MutexLock lock(mMutex);
  // The report goes first and may not wait. If it fails, the new line is dropped untried: 3
  // unreported lines become 4, and the next line tries again.
  if (mDroppedUnreported > 0) {
    char report[128];
    const int n = std::snprintf(report, sizeof report,
                                "W/kivo_host: %llu log lines dropped: standard error was not "
                                "writable\n",
                                mDroppedUnreported);
    if (n <= 0 || !writeLocked(report, static_cast<std::size_t>(n), false)) {
      drop();
      return;
    }
    mDroppedUnreported = 0;
  }
  if (!writeLocked(line, size, true)) drop();
}

void StderrSink::drop() {
  ++mDroppedUnreported;
  mDroppedTotal.fetch_add(1, std::memory_order_relaxed);
}

int StderrSink::nonBlockingFdLocked(const struct stat& st) {
  // A failed open leaves no valid descriptor, so the next line tries again even if the identity
  // still matches.
  if (mReopened.valid() && st.st_dev == mDevice && st.st_ino == mInode && st.st_rdev == mRdev) {
    return mReopened.get();
  }
  mReopened.reset(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  mDevice = st.st_dev;
  mInode = st.st_ino;
  mRdev = st.st_rdev;
  return mReopened.get();
}

bool StderrSink::writeLocked(const char* data, std::size_t size, bool mayWait) {
  struct stat st;
  if (::fstat(STDERR_FILENO, &st) != 0) return false;
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
    // A file: never blocks for long, never raises SIGPIPE.
    while (size > 0) {
      const ssize_t n = ::write(STDERR_FILENO, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  const bool socket = S_ISSOCK(st.st_mode);
  int fd = socket ? STDERR_FILENO : nonBlockingFdLocked(st);
  // Without a file description of its own (standard error is reopened through /proc, which a
  // minimal container may lack), standard error itself, written only once poll tells that there
  // is room: a line of at most PIPE_BUF bytes then goes into a pipe whole without waiting, unless
  // another process fills it in between.
  const bool pollFirst = fd < 0;
  if (pollFirst) fd = STDERR_FILENO;
  bool waited = !mayWait || mDroppedUnreported > 0;
  while (size > 0) {
    if (pollFirst) {
      pollfd entry{fd, POLLOUT, 0};
      const int ready = ::poll(&entry, 1, waited ? 0 : kSinkWaitMs);
      waited = true;
      if (ready <= 0 || (entry.revents & POLLOUT) == 0) return false;
    }
    const ssize_t n = socket ? ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                             : writeWithoutSigpipe(fd, data, size);
    if (n > 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
      waited = true;
      pollfd entry{fd, POLLOUT, 0};
      if (::poll(&entry, 1, kSinkWaitMs) > 0) continue;
    }
    return false;
  }
  return true;
}

}  // namespace detail

unsigned long long droppedLogLines() { return detail::StderrSink::instance().dropped(); }

}  // namespace kivo_host
