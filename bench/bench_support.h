// Shared pieces of the benchmarks: raw datagram sockets made with
// plain system calls, access to channels of the benchmark's own (the tests' channel peer), the log
// settings of a run, CPU pinning and percentiles.
#ifndef KIVO_SYSINFOCACHE_BENCH_BENCH_SUPPORT_H_
#define KIVO_SYSINFOCACHE_BENCH_BENCH_SUPPORT_H_

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kivo_fd/unique_fd.h"
#include "kivo_host/host_platform.h"
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"
#include "messages.h"
#include "percentile.h"
#include "platform/loc_ipc.h"
#include "platform/log.h"
#include "support/channel_test_peer.h"
#include "support/ipc_test_support.h"
#include "support/socket_test_support.h"

namespace kivo_bench {

// The HAL side's endpoint, the subscription mask of every kind and the send of a whole string, as
// the tests have them.
using kivo_sysinfocache::testing_support::ipcSend;
using kivo_sysinfocache::testing_support::kAllKinds;
using kivo_sysinfocache::testing_support::kHalSocketName;
constexpr char kClientName[] = "bench_client";

// The benchmarks' own log module, for the log-line figures.
extern kivo_sysinfocache::log::LogModule gBenchLog;

// Sets the host log level and log-buffer switch and makes every log module (the library's two and
// the benchmarks' own) ask for the level again; restores all of it on destruction.
class ScopedGate {
 public:
  ScopedGate(int level, bool logBuffer);
  ~ScopedGate();
  ScopedGate(const ScopedGate&) = delete;
  ScopedGate& operator=(const ScopedGate&) = delete;

 private:
  kivo_host::ScopedLogSettings mSettings;
};

// Standard error goes to /dev/null while it lives, so that written system-log lines cost what a
// write costs and print nothing.
class ScopedQuietStderr {
 public:
  ScopedQuietStderr();
  ~ScopedQuietStderr();
  ScopedQuietStderr(const ScopedQuietStderr&) = delete;
  ScopedQuietStderr& operator=(const ScopedQuietStderr&) = delete;

 private:
  kivo_fd::UniqueFd mSaved;  // standard error as it was
};

// A private temporary folder (mkdtemp) as the host platform's socket root, removed at the end.
using ScopedSocketRoot = kivo_sysinfocache::testing_support::ScopedSocketRoot;

// A datagram socket bound at the socket file of an endpoint name, made with plain system calls, and
// one that is not bound.
using RawEndpoint = kivo_sysinfocache::testing_support::RawEndpoint;
using RawSocket = kivo_sysinfocache::testing_support::RawSocket;

// A HAL-side peer on a thread of its own: a raw endpoint that receives every datagram sent to it.
// kBlocking waits in recv(2); kBusy polls without sleeping, so that a sender never has to wake it;
// kEcho answers every "connectBackhaul" request with a datagram "ack" to the endpoint `echoTo`.
class PeerThread {
 public:
  enum class Mode { kBlocking, kBusy, kEcho };
  PeerThread(const std::string& name, Mode mode, const std::string& echoTo = std::string());
  ~PeerThread();
  PeerThread(const PeerThread&) = delete;
  PeerThread& operator=(const PeerThread&) = delete;
  bool ok() const { return mEndpoint.bound(); }
  std::uint64_t received() const { return mReceived.load(std::memory_order_relaxed); }

 private:
  void run();

  RawEndpoint mEndpoint;
  const Mode mMode;
  const std::string mEchoTo;
  std::atomic<bool> mStopping{false};
  std::atomic<std::uint64_t> mReceived{0};
  std::thread mThread;
};

// A datagram socket connected to the socket file of an endpoint name (blocking); invalid when it
// cannot be made.
kivo_fd::UniqueFd connectedSocket(const std::string& name);
kivo_fd::UniqueFd connectedSocketAt(const std::string& path);

// A HAL-side sending thread: runs `sendBatch` once per call of run(), one call after the other.
class BatchSender {
 public:
  explicit BatchSender(std::function<bool()> sendBatch);
  ~BatchSender();
  BatchSender(const BatchSender&) = delete;
  BatchSender& operator=(const BatchSender&) = delete;

  void run();
  bool failed() const { return mFailed.load(); }

 private:
  void loop();

  std::function<bool()> mSendBatch;
  std::mutex mMutex;
  std::condition_variable mCondition;
  int mPending = 0;
  bool mStopping = false;
  std::atomic<bool> mFailed{false};
  std::thread mThread;  // last: starts once the fields above exist
};

// The CPU time the calling thread has used, in nanoseconds (one system call).
std::int64_t threadCpuNs();

// Pins the calling thread to one CPU; restores its previous CPU set on destruction. Threads created
// meanwhile inherit the pinning.
class ScopedPinning {
 public:
  explicit ScopedPinning(int cpu);
  ~ScopedPinning();
  ScopedPinning(const ScopedPinning&) = delete;
  ScopedPinning& operator=(const ScopedPinning&) = delete;
  bool ok() const { return mOk; }

 private:
  cpu_set_t mSaved;
  bool mOk = false;
};

// The out-of-line branch of the atomic floors, like a log line's slow path: never taken.
void neverCalled();

// The highest-numbered CPU the process may run on.
int lastAllowedCpu();

}  // namespace kivo_bench

#endif  // KIVO_SYSINFOCACHE_BENCH_BENCH_SUPPORT_H_
