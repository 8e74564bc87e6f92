#include "channel/sys_info_cache_timer.h"

#include <utility>

#include "platform/log.h"

namespace kivo_sysinfocache {

using log::gChannelLog;

namespace {
// The timer whose expiry runs on this thread, if any: its destruction from inside its own
// callback must not wait for that very expiry.
thread_local const SysInfoCacheTimer* tExpiringTimer = nullptr;
}  // namespace

SysInfoCacheTimer::SysInfoCacheTimer(const std::string& name) : mName(name) {
  KIVO_LOGD(gChannelLog, "SysInfoCacheTimer %s created.", mName.c_str());
}

SysInfoCacheTimer::~SysInfoCacheTimer() {
  stop();
  // An expiry may be running on the timer thread although mStarted is already false: the
  // platform's stop waits for it, so the callback is never destroyed while it runs. Inside that
  // expiry (a callback destroying its own timer) there is nothing to wait for.
  if (tExpiringTimer != this) {
    loc_util::LocTimer::stop();
  }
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
  mStarted.store(true, std::memory_order_release);
  loc_util::LocTimer::start(static_cast<unsigned int>(waitMs < 0 ? 0 : waitMs), false);
}

void SysInfoCacheTimer::stop() {
  if (mStarted.load(std::memory_order_acquire)) {
    KIVO_LOGD(gChannelLog, "stop timer %s", mName.c_str());
    loc_util::LocTimer::stop();
    mStarted.store(false, std::memory_order_release);
  } else {
    KIVO_LOGD(gChannelLog, "time %s not started yet.", mName.c_str());
  }
}

void SysInfoCacheTimer::timeOutCallback() {
  KIVO_LOGD(gChannelLog, "timer %s timeout", mName.c_str());
  mStarted.store(false, std::memory_order_release);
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
