// The monitor's logic apart from its program's options and set-up: the Monitor that subscribes,
// sends the requests, recognises a status response among the notifications, shows the snapshot
// and follows the notifications until --count, --timeout, --once or a stop signal ends it. The
// lines it prints are made in output_lines.h.
//
// Two threads share the Monitor: the library's delivering thread runs onNotification (the
// client's callback), the main thread everything else; the callback wakes the main thread through
// a pipe.
#ifndef KIVO_TOOLS_MONITOR_MONITOR_H_
#define KIVO_TOOLS_MONITOR_MONITOR_H_

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <kivo_sysinfocache/kivo_sysinfocache.h>

#include "common/main_loop.h"
#include "kivo_sync/mutex.h"
#include "monitor/output_lines.h"

namespace kivo_tools {

constexpr const char kMonitorProgram[] = "sysinfo-monitor";

enum MonitorExit : int {
  kMonitorOk = 0,
  kMonitorSendFailed = 1,
  kMonitorUsage = 2,
  kMonitorNoEndpoint = 3,
  kMonitorTooFew = 4,
  kMonitorSystem = 5,
  kMonitorNoHandshake = 6,
};

struct MonitorOptions {
  std::string clientName = kMonitorProgram;
  unsigned int mask = 0xff;  // the kinds watched (--watch)
  bool json = false;
  bool prettyJson = false;  // --json=pretty: each object over several indented lines
  bool quiet = false;       // --quiet: no messages but errors on standard error
  TimeFormat timeFormat = TimeFormat::kWall;
  std::vector<MonitorRequest> requests;
  bool sendOnly = false;
  bool once = false;             // the snapshot alone: notifications print nothing
  bool snapshot = true;          // --no-snapshot: the updates alone (the wait for it stays)
  unsigned long long count = 0;  // 0: no limit
  double timeoutSeconds = -1;    // negative: none
};

// How long the monitor waits for the status handshake before it shows the cache as it is: in
// watch mode, and for --once without --timeout. Long enough for the library's second request (the
// handshake: kivo_sysinfocache/sys_info_cache_hal_channel.h).
constexpr double kHandshakeWaitSeconds = 3.0;

// The times by which a status response is told from separate messages.
struct StatusTiming {
  // The longest gap between the GPS-lock and the connection notification of one status response.
  // Separate messages that come that close together look the same to a client.
  std::chrono::milliseconds gap{50};
  // How long after a status response's connection notification its last values are surely
  // written when no other notification shows it sooner.
  std::chrono::milliseconds settle{100};
};

class Monitor {
 public:
  using Clock = std::chrono::steady_clock;

  // `wake` is the pipe through which the callback wakes run(); the lines go to `outFd`.
  Monitor(MonitorOptions options, WakePipe wake, int outFd = STDOUT_FILENO,
          StatusTiming timing = StatusTiming());
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Subscribes as the options' client with `callback`, which must call onNotification, and checks
  // that the receiving socket is this process's own (the host platform binds it before
  // subscribeClient returns). Returns -1 to go on, else the status to exit with. The GPS-lock and
  // connection notifications are always subscribed: the status response is recognised by them.
  int subscribe(void (*callback)(kivo_sysinfocache::sysInfoType));

  // The library's callback, on its delivering thread: prints the notification's line (in watch
  // mode, once the snapshot is out) and follows the status-response pattern. Nothing here blocks
  // for long except a full output.
  void onNotification(kivo_sysinfocache::sysInfoType kind) KIVO_EXCLUDES(mMutex);

  // Sends the requests, shows the snapshot once the handshake is done (or its wait is over) and
  // follows the notifications until --count, --timeout, --once or a stop signal on `signalFd`
  // (-1 for none). Returns the exit status.
  int run(int signalFd) KIVO_EXCLUDES(mMutex);
  // The reader of the output went away (a pipe closed, as by "| head -1"): run returned for that,
  // with no message. SIGPIPE is ignored, so that the socket file is removed before the exit.
  bool readerGone() KIVO_EXCLUDES(mMutex);

  // Removes the receiving socket file while it is still this process's own, at a clean exit: the
  // library cannot unsubscribe, and the next monitor of the name then finds no stale file.
  void removeSocketFile() const;

 private:
  void wakeMain();
  // valueLine (output_lines.h) for `kind`, reported or not as mReported says. `source` says why
  // it is printed: a "notification", the "snapshot", or a value a "status" response brought
  // without one.
  std::string valueLine(kivo_sysinfocache::sysInfoType kind, const char* source) const
      KIVO_REQUIRES(mMutex);
  // snapshotLines (output_lines.h) for the kinds watched. Read under mMutex, so that the cache's
  // mutex stays the innermost lock.
  std::string snapshot(bool handshakeDone) const KIVO_REQUIRES(mMutex);
  // Writes to the output; a failure is kept for the main thread, which reports it and exits.
  void output(const std::string& text) KIVO_REQUIRES(mMutex);
  // Prints one counted line unless --count has been reached.
  void outputCounted(const std::string& text) KIVO_REQUIRES(mMutex);
  // The last values of a status response are in the cache now: the first response completes the
  // handshake (the main thread prints the snapshot, unless the snapshot was already shown when
  // its wait ended first); any response after the snapshot shows the TAC and MCC/MNC it brought
  // for the kinds watched.
  void finishStatusResponse() KIVO_REQUIRES(mMutex);
  // Sends the requests in order; false when a backhaul request could not be sent. The library
  // reports no result for a status request.
  bool sendRequests() KIVO_EXCLUDES(mMutex);
  // Reports a failed write to the output (but for a reader that went away, which is no error);
  // true if there was one.
  bool outputFailed() KIVO_EXCLUDES(mMutex);

  // The phases of run after the requests. The times of a run that starts at `start`.
  struct RunTimes {
    Clock::time_point start;
    bool haveTimeout = false;             // --timeout given
    Clock::time_point deadline;           // the end of --timeout
    Clock::time_point handshakeDeadline;  // the end of the snapshot's wait for the handshake
  };
  RunTimes runTimes(Clock::time_point start) const;
  // Shows the snapshot once it is due and follows the notifications; returns the exit status.
  int follow(int signalFd) KIVO_EXCLUDES(mMutex);
  // What a round of follow found, under mMutex.
  struct Round {
    bool handshakeDone = false;
    bool snapshotShown = false;
    bool countReached = false;
    Clock::time_point wakeAt = Clock::time_point::max();  // when the next round is due by itself
  };
  // Completes a status response whose settle time is over and shows the snapshot when its wait
  // is over.
  Round advance(Clock::time_point now, const RunTimes& times) KIVO_EXCLUDES(mMutex);
  // The snapshot, shown by the main thread once the handshake is done or its wait is over.
  void showSnapshotAfterWait(bool handshakeDone, const RunTimes& times) KIVO_REQUIRES(mMutex);
  // The end by a stop signal on `signalFd`: its line, and the exit status.
  int stopBySignal(int signalFd) KIVO_EXCLUDES(mMutex);
  // The output `out` ended (POLLERR, POLLHUP): kept as a failed write, and polled no more.
  void outputEnded(pollfd& out) KIVO_EXCLUDES(mMutex);

  // Set before the subscription and only read afterwards.
  const MonitorOptions mOptions;
  const WakePipe mWake;
  const int mOutFd;
  const StatusTiming mTiming;
  const LineFormat mFormat;

  // What the callback thread and the main thread share. Both take mMutex before they read the
  // cache, so the cache's own mutex stays the innermost lock. Guarded by mMutex: every field
  // below.
  kivo_sync::Mutex mMutex;
  // A GPS-lock notification came last, and when its callback ended: a connection notification
  // within the gap completes the pattern of a status response (the library notifies 0x02, then
  // 0x01 after parsing eleven lines, for one).
  bool mAfterGpsLock KIVO_GUARDED_BY(mMutex) = false;
  Clock::time_point mGpsLockEnd KIVO_GUARDED_BY(mMutex);
  // A status response's connection notification came; the TAC and MCC/MNC that the library
  // writes after it are read at the next notification, or by the main thread after the settle
  // time.
  bool mStatusPending KIVO_GUARDED_BY(mMutex) = false;
  Clock::time_point mStatusAt KIVO_GUARDED_BY(mMutex);
  bool mHandshakeDone KIVO_GUARDED_BY(mMutex) = false;  // the first status response is complete
  // The kinds whose values the HAL side has reported since the monitor started: notified, or (the
  // TAC and MCC/MNC) brought by a status response. The others are shown as not reported.
  unsigned int mReported KIVO_GUARDED_BY(mMutex) = 0;
  // Watch mode prints notifications once the snapshot is out.
  bool mSnapshotShown KIVO_GUARDED_BY(mMutex) = false;
  unsigned long long mCounted KIVO_GUARDED_BY(mMutex) = 0;  // lines that count for --count
  int mWriteError KIVO_GUARDED_BY(mMutex) = 0;  // errno of a failed write to the output, or 0
};

}  // namespace kivo_tools

#endif  // KIVO_TOOLS_MONITOR_MONITOR_H_
