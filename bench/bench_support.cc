/*
 * Supplies the benchmarks with scoped changes to logging, standard error and CPU affinity, and
 * with threads that play the other side of a socket. The scoped types save state in the
 * constructor and put it back in the destructor, so they must be destroyed on the thread that made
 * them where affinity is concerned. PeerThread drains a bound datagram endpoint until its stop
 * flag is set, while BatchSender turns calls of run() into batches on its own thread through a
 * counter guarded by a mutex. Both join their thread on destruction.
 */
#include "bench_support.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace kivo_bench {

kivo_sysinfocache::log::LogModule gBenchLog;

ScopedGate::ScopedGate(int level, bool logBuffer) : mSettings(level, logBuffer) {
  using kivo_sysinfocache::log::kGateUnknown;
  // The new level is already in force here, since mSettings is initialized before the body; a
  // module that asks again gets that one.
  kivo_sysinfocache::log::gCacheLog.gate.store(kGateUnknown);
  kivo_sysinfocache::log::gChannelLog.gate.store(kGateUnknown);
  gBenchLog.gate.store(kGateUnknown);
}

ScopedGate::~ScopedGate() {
  using kivo_sysinfocache::log::kGateUnknown;
  // mSettings restores the level after this body: the modules ask again on their next line.
  kivo_sysinfocache::log::gCacheLog.gate.store(kGateUnknown);
  kivo_sysinfocache::log::gChannelLog.gate.store(kGateUnknown);
  gBenchLog.gate.store(kGateUnknown);
}

ScopedQuietStderr::ScopedQuietStderr() {
  std::fflush(stderr);
  const kivo_fd::UniqueFd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  // mSaved stays invalid on this path, which tells the destructor that there is nothing to put
  // back.
  if (!devNull.valid()) return;
  mSaved.reset(::dup(STDERR_FILENO));
  ::dup2(devNull.get(), STDERR_FILENO);
}

ScopedQuietStderr::~ScopedQuietStderr() {
  if (!mSaved.valid()) return;
  std::fflush(stderr);
  ::dup2(mSaved.get(), STDERR_FILENO);
}

PeerThread::PeerThread(const std::string& name, Mode mode, const std::string& echoTo)
    : mEndpoint(name), mMode(mode), mEchoTo(echoTo) {
  // Without a bound endpoint no thread starts, and the destructor returns early because mThread is
  // not joinable.
  if (mEndpoint.bound()) mThread = std::thread([this] { run(); });
}

PeerThread::~PeerThread() {
  if (!mThread.joinable()) return;
  mStopping.store(true);
  // A blocked recv(2) returns with this datagram and finds the stop flag set. A thread that is not
  // blocked needs none, and its queue may be full: the wake-up never waits.
  const kivo_fd::UniqueFd waker = connectedSocketAt(mEndpoint.path());
  if (waker.valid()) (void)::send(waker.get(), "", 0, MSG_NOSIGNAL | MSG_DONTWAIT);
  mThread.join();
}

void PeerThread::run() {
  const kivo_fd::UniqueFd echo =
      mMode == Mode::kEcho ? connectedSocket(mEchoTo) : kivo_fd::UniqueFd();
  std::vector<char> buffer(kivo_host::kIpcMaxMessageSize + 1);
  const int flags = mMode == Mode::kBusy ? MSG_DONTWAIT : 0;
  static constexpr char kRequest[] = "connectBackhaul";
  while (!mStopping.load(std::memory_order_relaxed)) {
    const ssize_t n = ::recv(mEndpoint.fd(), buffer.data(), buffer.size(), flags);
    if (n < 0) continue;  // nothing queued (kBusy) or interrupted
    mReceived.fetch_add(1, std::memory_order_relaxed);
    // A prefix match on 15 characters, the terminating null left out: longer datagrams that begin
    // with the request are answered too.
    if (echo.valid() && static_cast<std::size_t>(n) >= sizeof kRequest - 1 &&
        std::memcmp(buffer.data(), kRequest, sizeof kRequest - 1) == 0) {
      (void)::send(echo.get(), "ack", 3, MSG_NOSIGNAL);
    }
  }
}

kivo_fd::UniqueFd connectedSocket(const std::string& name) {
  return connectedSocketAt(kivo_host::socketPathForName(name));
}

kivo_fd::UniqueFd connectedSocketAt(const std::string& path) {
  kivo_fd::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = kivo_sysinfocache::testing_support::unixAddress(path);
  if (!fd.valid() || ::connect(fd.get(), kivo_sysinfocache::testing_support::asSockaddr(address),
                               sizeof address) != 0) {
    return kivo_fd::UniqueFd();
  }
  return fd;
}

BatchSender::BatchSender(std::function<bool()> sendBatch)
    : mSendBatch(std::move(sendBatch)), mThread([this] { loop(); }) {}

// Stopping wins over pending work: a batch in progress is finished, but those still counted in
// mPending are dropped.
BatchSender::~BatchSender() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = true;
  }
  mCondition.notify_one();
  mThread.join();
}

void BatchSender::run() {
  {
    std::lock_guard<std::mutex> lock(mMutex);
    // A count, not a flag: two calls made before the thread wakes still give two batches.
    ++mPending;
  }
  mCondition.notify_one();
}

void BatchSender::loop() {
  std::unique_lock<std::mutex> lock(mMutex);
  for (;;) {
    mCondition.wait(lock, [this] { return mStopping || mPending > 0; });
    if (mStopping) return;
    --mPending;
    // The batch runs unlocked, so run() can queue more without waiting for it.
    lock.unlock();
    if (!mSendBatch()) mFailed.store(true);
    lock.lock();
  }
}

std::int64_t threadCpuNs() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  // Widened before multiplying: 2 s and 5 ns give 2000000005, beyond 32 bits.
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

ScopedPinning::ScopedPinning(int cpu) {
  CPU_ZERO(&mSaved);
  if (::pthread_getaffinity_np(::pthread_self(), sizeof mSaved, &mSaved) != 0) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  // True only when the old set was read and the new one applied, so the destructor never restores
  // an unread set.
  mOk = ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0;
}

ScopedPinning::~ScopedPinning() {
  if (mOk) ::pthread_setaffinity_np(::pthread_self(), sizeof mSaved, &mSaved);
}

// The empty volatile asm counts as a side effect, which keeps the compiler from dropping calls to
// this empty function.
__attribute__((noinline)) void neverCalled() { __asm__ volatile(""); }

int lastAllowedCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  // Scans downwards, so an allowed set of 0, 2 and 5 gives 5.
  for (int cpu = CPU_SETSIZE - 1; cpu >= 0; --cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

}  // namespace kivo_bench
