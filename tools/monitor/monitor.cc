// The monitor's logic: see monitor.h.
#include "monitor/monitor.h"

#include <poll.h>
#include <sys/signalfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <kivo_host/host_platform.h>

#include "common/cli_support.h"
#include "common/text_escape.h"

namespace kivo_tools {
namespace {

using kivo_sysinfocache::sysInfoType;
using Clock = Monitor::Clock;

}  // namespace

Monitor::Monitor(MonitorOptions options, WakePipe wake, int outFd, StatusTiming timing)
    : mOptions(std::move(options)),
      mWake(std::move(wake)),
      mOutFd(outFd),
      mTiming(timing),
      mFormat{mOptions.json, mOptions.prettyJson, mOptions.timeFormat, monotonicNow()} {}

void Monitor::wakeMain() { wakeMainThread(mWake.writeEnd.get()); }

std::string Monitor::valueLine(sysInfoType kind, const char* source) const {
  return kivo_tools::valueLine(mFormat, kind, (mReported & kind) != 0, source);
}

std::string Monitor::snapshot(bool handshakeDone) const {
  return snapshotLines(mFormat, mOptions.mask, mReported, mOptions.once, handshakeDone);
}

void Monitor::output(const std::string& text) {
  if (mWriteError != 0) return;
  if (!writeAll(mOutFd, text)) {
    mWriteError = errno != 0 ? errno : EIO;
    wakeMain();
  }
}

bool Monitor::readerGone() {
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
  return mWriteError == EPIPE;
}

void Monitor::outputCounted(const std::string& text) {
  if (mOptions.count != 0 && mCounted >= mOptions.count) return;
  output(text);
  if (++mCounted == mOptions.count) wakeMain();
}

void Monitor::finishStatusResponse() {
  mStatusPending = false;
  // A status response carries the TAC and the MCC/MNC (its GPS lock and connection status were
  // notified).
  mReported |= kivo_sysinfocache::SYSINFO_TAC | kivo_sysinfocache::SYSINFO_MCC_MNC;
  if (!mHandshakeDone) {
    mHandshakeDone = true;
    wakeMain();
  }
  // The snapshot, still to come, holds them. One already shown (its wait ended before the first
  // response came) does not: then they are shown here like those of any later response.
  if (!mSnapshotShown) return;
  for (const sysInfoType kind :
       {kivo_sysinfocache::SYSINFO_TAC, kivo_sysinfocache::SYSINFO_MCC_MNC}) {
    if ((mOptions.mask & kind) != 0) outputCounted(valueLine(kind, "status"));
  }
}

void Monitor::onNotification(sysInfoType kind) {
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
  // This thread is done with whatever message came before: a pending response is complete.
  if (mStatusPending) finishStatusResponse();
  mReported |= kind;
  // When that was the first response, its snapshot comes before this notification's line.
  if (mHandshakeDone && !mSnapshotShown) {
    mSnapshotShown = true;
    if (mOptions.snapshot) output(snapshot(true));
  }
  const Clock::time_point start = Clock::now();
  if (kind == kivo_sysinfocache::SYSINFO_CONNECTION_STATUS && mAfterGpsLock &&
      start - mGpsLockEnd <= mTiming.gap) {
    mStatusPending = true;
    mStatusAt = start;
    wakeMain();
  }
  mAfterGpsLock = kind == kivo_sysinfocache::SYSINFO_GPS_LOCK;
  if (!mOptions.once && mSnapshotShown && (mOptions.mask & kind) != 0) {
    outputCounted(valueLine(kind, "notification"));
  }
  if (mAfterGpsLock) mGpsLockEnd = Clock::now();
}

bool Monitor::sendRequests() {
  if (mOptions.requests.empty()) return true;
  auto* channel = kivo_sysinfocache::SysInfoCacheHalChannel::getInstance();
  bool allSent = true;
  for (const MonitorRequest& request : mOptions.requests) {
    RequestSent result = RequestSent::kUnreported;
    switch (request.type) {
      case MonitorRequest::kStatus:
        channel->requestStatusUpdate(request.name, true);
        break;
      case MonitorRequest::kConnect:
        result = channel->requestConnectBackhaul(request.name) ? RequestSent::kSent
                                                               : RequestSent::kFailed;
        break;
      case MonitorRequest::kDisconnect:
        result = channel->requestDisconnectBackhaul(request.name) ? RequestSent::kSent
                                                                  : RequestSent::kFailed;
        break;
    }
    if (result == RequestSent::kFailed) allSent = false;
    kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
    output(requestLine(mFormat, request, result));
  }
  return allSent;
}

bool Monitor::outputFailed() {
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
  if (mWriteError == 0) return false;
  if (mWriteError == EPIPE) return true;  // the reader went away: the end of a pipeline, no error
  std::fprintf(stderr, "%s: cannot write to standard output: %s\n", kMonitorProgram,
               std::strerror(mWriteError));
  return true;
}

int Monitor::subscribe(void (*callback)(sysInfoType)) {
  const std::string socketPath = kivo_host::socketPathForName(mOptions.clientName);
  if (!mOptions.quiet) {
    std::fprintf(stderr, "%s: subscribing as %s (socket %s), watching %s\n", kMonitorProgram,
                 quoteText(mOptions.clientName).c_str(), quoteText(socketPath).c_str(),
                 maskNames(mOptions.mask).c_str());
  }
  std::string name = mOptions.clientName;
  kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()->subscribeClient(
      name,
      mOptions.mask | kivo_sysinfocache::SYSINFO_GPS_LOCK |
          kivo_sysinfocache::SYSINFO_CONNECTION_STATUS,
      callback);

  // The host platform's receiver binds while subscribeClient runs, or fails and logs why: no wait,
  // so that a failure ends the run at once whatever --timeout says. The socket must be this
  // process's own: another monitor of the same name that started at the same moment may have
  // bound it first, and then this one would receive nothing.
  if (kivo_host::socketFileBoundHere(socketPath)) return -1;
  if (kivo_host::endpointLive(mOptions.clientName)) {
    std::fprintf(stderr,
                 "%s: the socket %s belongs to another endpoint (another monitor named "
                 "%s?), not to this one\n",
                 kMonitorProgram, quoteText(socketPath).c_str(),
                 quoteText(mOptions.clientName).c_str());
  } else {
    std::fprintf(stderr, "%s: the receiving socket %s was not created (see the log above)\n",
                 kMonitorProgram, quoteText(socketPath).c_str());
  }
  return kMonitorNoEndpoint;
}

void Monitor::removeSocketFile() const {
  (void)kivo_host::removeSocketFileBoundHere(mOptions.clientName);
}

int Monitor::run(int signalFd) {
  const bool allSent = sendRequests();
  if (outputFailed()) return kMonitorSystem;
  if (!allSent) return kMonitorSendFailed;
  if (mOptions.sendOnly) return kMonitorOk;
  return follow(signalFd);
}

Monitor::RunTimes Monitor::runTimes(Clock::time_point start) const {
  RunTimes times;
  times.start = start;
  times.haveTimeout = mOptions.timeoutSeconds >= 0;
  times.deadline = start + secondsToDuration(times.haveTimeout ? mOptions.timeoutSeconds : 0);
  // The snapshot waits for the handshake at most kHandshakeWaitSeconds, or up to the timeout when
  // that comes first or --once is given.
  times.handshakeDeadline =
      times.haveTimeout && (mOptions.once || mOptions.timeoutSeconds < kHandshakeWaitSeconds)
          ? times.deadline
          : start + secondsToDuration(kHandshakeWaitSeconds);
  return times;
}

int Monitor::follow(int signalFd) {
  const RunTimes times = runTimes(Clock::now());
  // The output is polled for nothing but its end: a pipe whose reader went away (POLLERR), a
  // terminal hung up or a socket closed (POLLHUP) ends an idle monitor as a failed write would.
  // A file or /dev/null reports neither.
  pollfd fds[3] = {{signalFd, POLLIN, 0}, {mWake.readEnd.get(), POLLIN, 0}, {mOutFd, 0, 0}};
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Round round = advance(now, times);
    if (outputFailed()) return kMonitorSystem;
    if (round.countReached) return kMonitorOk;
    if (round.snapshotShown && mOptions.once) {
      return round.handshakeDone ? kMonitorOk : kMonitorNoHandshake;
    }
    Clock::time_point wakeAt = round.wakeAt;
    if (times.haveTimeout) {
      if (now >= times.deadline) return mOptions.count != 0 ? kMonitorTooFew : kMonitorOk;
      wakeAt = std::min(wakeAt, times.deadline);
    }
    const int waitMs =
        pollTimeoutMs(wakeAt != Clock::time_point::max() ? std::optional<Clock::time_point>(wakeAt)
                                                         : std::nullopt,
                      now);
    const int ready = ::poll(fds, 3, waitMs);
    if (ready < 0 && errno != EINTR) {
      std::fprintf(stderr, "%s: poll failed: %s\n", kMonitorProgram, std::strerror(errno));
      return kMonitorSystem;
    }
    if (ready <= 0) continue;
    if (fds[0].revents != 0) return stopBySignal(signalFd);
    if (fds[1].revents != 0) drainWakePipe(mWake.readEnd.get());
    if ((fds[2].revents & (POLLERR | POLLHUP)) != 0) outputEnded(fds[2]);
  }
}

Monitor::Round Monitor::advance(Clock::time_point now, const RunTimes& times) {
  Round round;
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
  // A response is complete the settle time after its connection notification (or at the next
  // notification). The cache's known flag tells nothing here: it is true from the start, so it
  // would show the snapshot before the TAC and MCC/MNC that follow it are written.
  if (mStatusPending && now >= mStatusAt + mTiming.settle) finishStatusResponse();
  if (mStatusPending) round.wakeAt = mStatusAt + mTiming.settle;
  round.handshakeDone = mHandshakeDone;
  if (!mSnapshotShown && (round.handshakeDone || now >= times.handshakeDeadline)) {
    showSnapshotAfterWait(round.handshakeDone, times);
  }
  if (!mSnapshotShown) round.wakeAt = std::min(round.wakeAt, times.handshakeDeadline);
  round.snapshotShown = mSnapshotShown;  // shown here or by the callback
  round.countReached = mOptions.count != 0 && mCounted >= mOptions.count;
  return round;
}

void Monitor::showSnapshotAfterWait(bool handshakeDone, const RunTimes& times) {
  mSnapshotShown = true;
  // A message for the watch mode; for --once the missing response is the run's failure.
  if (!handshakeDone && (mOptions.once || !mOptions.quiet)) {
    std::fprintf(stderr,
                 "%s: no status response within %.1f s: the snapshot shows the "
                 "cache as it is (is the HAL side running, under the same socket "
                 "root?)\n",
                 kMonitorProgram,
                 std::chrono::duration<double>(times.handshakeDeadline - times.start).count());
  }
  if (mOptions.snapshot) output(snapshot(handshakeDone));
}

int Monitor::stopBySignal(int signalFd) {
  signalfd_siginfo info{};
  (void)!::read(signalFd, &info, sizeof info);
  unsigned long long counted = 0;
  {
    kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
    counted = mCounted;
  }
  if (!mOptions.quiet) {
    std::fprintf(stderr, "%s: stopped by signal %u after %llu update lines\n", kMonitorProgram,
                 info.ssi_signo, counted);
  }
  return outputFailed() ? kMonitorSystem : kMonitorOk;
}

void Monitor::outputEnded(pollfd& out) {
  kivo_sync::MutexLock<kivo_sync::Mutex> lock(mMutex);
  if (mWriteError == 0) mWriteError = (out.revents & POLLERR) != 0 ? EPIPE : EIO;
  out.events = 0;
  out.fd = -1;  // reported once; the next round returns
}

}  // namespace kivo_tools
