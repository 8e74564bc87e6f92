#include "channel/sys_info_cache_timer.h"

#include <atomic>
#include <utility>

#include "fork/library_fork_locks.h"
#include "platform/log.h"

namespace kivo_sysinfocache {

using log::gChannelLog;

namespace {
// The timer whose expiry runs on this thread, if any: its destruction from inside its own
// callback must not wait for that very expiry.
thread_local const SysInfoCacheTimer* tExpiringTimer = nullptr;

std::atomic<SysInfoCacheTimer::ExpiryHook> gExpiryHook{nullptr};
}  // namespace

void SysInfoCacheTimer::setExpiryHookForTest(ExpiryHook hook) {
  gExpiryHook.store(hook, std::memory_order_release);
}

SysInfoCacheTimer::SysInfoCacheTimer(const std::string& name) : mName(name) {
  LibraryForkLocks::add(kForkRankTimerFields, mFieldsMutex);
  KIVO_LOGD(gChannelLog, "SysInfoCacheTimer %s created.", mName.c_str());
}

SysInfoCacheTimer::~SysInfoCacheTimer() {
  stop();
  // An expiry may be running on the timer thread although mStarted is already false: the
  // platform's stop waits for it (timer.stop-waits), so the callback is never destroyed while it
  // runs. Inside that expiry (a callback destroying its own timer) there is nothing to wait for.
  if (tExpiringTimer != this) {
    kivo_sync::fork_rule::checkNoListedLockHeld("a timer's destruction");
    loc_util::LocTimer::stop();
  }
  LibraryForkLocks::remove(&mFieldsMutex);
}

void SysInfoCacheTimer::setWaitMs(int32_t waitMs) {
  kivo_sync::MutexLock lock(mFieldsMutex);
  mWaitMs = waitMs;
}

void SysInfoCacheTimer::setCallback(std::function<void()> callback) {
  std::function<void()> previous;
  {
    kivo_sync::MutexLock lock(mFieldsMutex);
    previous = std::exchange(mCallback, std::move(callback));
  }
  // The previous callback (and what it holds) goes outside the lock.
}

void SysInfoCacheTimer::start() {
  int32_t waitMs;
  {
    kivo_sync::MutexLock lock(mFieldsMutex);
    waitMs = mWaitMs;
  }
  KIVO_LOGD(gChannelLog, "start timer %s, waiting %ld ms...", mName.c_str(),
            static_cast<long>(waitMs));
  mStarted.store(mStarts.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_release);
  kivo_sync::fork_rule::checkNoListedLockHeld("a timer's start");  // may wait for its expiry
  loc_util::LocTimer::start(static_cast<unsigned int>(waitMs < 0 ? 0 : waitMs), false);
}

void SysInfoCacheTimer::stop() {
  uint64_t started = mStarted.load(std::memory_order_acquire);
  if (started != 0) {
    KIVO_LOGD(gChannelLog, "stop timer %s", mName.c_str());
    kivo_sync::fork_rule::checkNoListedLockHeld("a timer's stop");
    loc_util::LocTimer::stop();
    // A start made while the platform stopped the timer armed it again: it stays started.
    mStarted.compare_exchange_strong(started, 0, std::memory_order_acq_rel);
  } else {
    KIVO_LOGD(gChannelLog, "time %s not started yet.", mName.c_str());
  }
}

void SysInfoCacheTimer::timeOutCallback() {
  // The start this expiry ends. One that lands from here on (from another thread, while this
  // expiry runs) has armed the platform's timer again, and the flag stays set for it. (A start
  // between the platform's hand-over of the expiry and this line is taken for the one that
  // expires: the platform tells nothing of which start an expiry belongs to.)
  uint64_t expiring = mStarted.load(std::memory_order_acquire);
  KIVO_LOGD(gChannelLog, "timer %s timeout", mName.c_str());
  if (const ExpiryHook hook = gExpiryHook.load(std::memory_order_acquire)) hook(mName);
  mStarted.compare_exchange_strong(expiring, 0, std::memory_order_acq_rel);
  // Run a copy: the callback may destroy this timer, and with it mCallback.
  std::function<void()> callback;
  {
    kivo_sync::MutexLock lock(mFieldsMutex);
    callback = mCallback;
  }
  const SysInfoCacheTimer* const outer = tExpiringTimer;
  tExpiringTimer = this;
  if (callback) {
    callback();
  }
  tExpiringTimer = outer;
  // Nothing of the timer is touched after the callback.
}

}  // namespace kivo_sysinfocache
