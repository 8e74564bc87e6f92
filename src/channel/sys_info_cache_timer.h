// A named one-shot timer that runs a callback on expiry, on the platform timer's thread. Every
// operation writes a debug line naming the timer.
#ifndef KIVO_SYSINFOCACHE_CHANNEL_SYS_INFO_CACHE_TIMER_H_
#define KIVO_SYSINFOCACHE_CHANNEL_SYS_INFO_CACHE_TIMER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "kivo_sync/mutex.h"
#include "platform/loc_timer.h"

namespace kivo_sysinfocache {

class SysInfoCacheTimer : public loc_util::LocTimer {
 public:
  explicit SysInfoCacheTimer(const std::string& name);
  // Stops the timer, and waits for an expiry of it that is running on the timer thread, unless
  // called from inside that expiry's own callback.
  ~SysInfoCacheTimer() override;

  // The owner sets the wait time and the callback before each start.
  void setWaitMs(int32_t waitMs) KIVO_EXCLUDES(mFieldsMutex);
  void setCallback(std::function<void()> callback) KIVO_EXCLUDES(mFieldsMutex);

  // Arms the timer for mWaitMs. Starting a started timer arms it again.
  void start() KIVO_EXCLUDES(mFieldsMutex);
  // Disarms a started timer; on an idle timer only logs.
  void stop();
  // Runs mCallback; the callback may destroy the timer.
  void timeOutCallback() override KIVO_EXCLUDES(mFieldsMutex);

  bool isStarted() const { return mStarted.load(std::memory_order_acquire) != 0; }

  // For tests: a function that every expiry calls on the timer thread with the timer's name,
  // between its "timer … timeout" line and its clearing of the started flag, so that a test can
  // start the timer inside that window. Null (the default): none.
  using ExpiryHook = void (*)(const std::string& name);
  static void setExpiryHookForTest(ExpiryHook hook);

 private:
  const std::string mName;
  // mFieldsMutex guards mWaitMs and mCallback: the owner may set them on the IPC thread while an
  // earlier expiry reads them on the timer thread. It is never held while the callback runs.
  kivo_sync::Mutex mFieldsMutex;
  int32_t mWaitMs KIVO_GUARDED_BY(mFieldsMutex) = 0;
  std::function<void()> mCallback KIVO_GUARDED_BY(mFieldsMutex);
  // The started flag, exact also when a start lands while an expiry runs: the number of the start
  // that armed the timer, 0 while it is idle. Each start takes a new number (mStarts); an expiry
  // and a stop clear the flag only if it still holds the number they found, so a start made
  // meanwhile (on another thread) stays started, as the platform's timer is armed again. Written by
  // start and stop on the IPC thread and by expiry on the timer thread.
  std::atomic<uint64_t> mStarted{0};
  std::atomic<uint64_t> mStarts{0};
};

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_CHANNEL_SYS_INFO_CACHE_TIMER_H_
