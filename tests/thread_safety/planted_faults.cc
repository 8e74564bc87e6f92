// Faults in the use of the library's locks (kivo_sync/mutex.h) and of the channel's state lock
// (the installed channel header) that the clang thread-safety analysis must refuse. Compiled by
// planted_faults_test.cmake once as it is, which must succeed, and once for each KIVO_PLANT value,
// which must fail with the diagnostic that the case names. Never linked.
#include <chrono>
#include <cstdint>
#include <mutex>

#include "kivo_sync/mutex.h"
#include "kivo_sysinfocache/sys_info_cache_hal_channel.h"

namespace {

class Counter {
 public:
  void add() KIVO_EXCLUDES(mMutex) {
    kivo_sync::MutexLock lock(mMutex);
    addLocked();
  }

  int waitForPositive() KIVO_EXCLUDES(mMutex) {
    kivo_sync::MutexLock lock(mMutex);
    while (mCount <= 0) mChanged.wait(mMutex);
    return mCount;
  }

  int readAround() KIVO_EXCLUDES(mMutex) {
    kivo_sync::MutexLock lock(mMutex);
    lock.unlock();
    // Something that must not run under the lock.
    lock.lock();
    return mCount;
  }

#if KIVO_PLANT == 1
  // The unguarded read: the field is read without its lock.
  int unguardedRead() { return mCount; }
#elif KIVO_PLANT == 2
  // The unguarded write.
  void unguardedWrite() { mCount = 0; }
#elif KIVO_PLANT == 3
  // A function that needs the lock, called without it.
  void callWithoutLock() { addLocked(); }
#elif KIVO_PLANT == 4
  // The field read in the stretch where the scoped lock has let go of the mutex.
  int readWhileUnlocked() {
    kivo_sync::MutexLock lock(mMutex);
    lock.unlock();
    const int count = mCount;
    lock.lock();
    return count;
  }
#elif KIVO_PLANT == 5
  // A wait on a condition variable without its mutex.
  void waitWithoutLock() { mChanged.wait(mMutex); }
#elif KIVO_PLANT == 6
  // A function that takes the lock itself, called with it held: a self-deadlock.
  void addTwice() {
    kivo_sync::MutexLock lock(mMutex);
    add();
  }
#endif

 private:
  void addLocked() KIVO_REQUIRES(mMutex) {
    ++mCount;
    mChanged.notifyAll();
  }

  kivo_sync::Mutex mMutex;
  kivo_sync::CondVar mChanged;
  int mCount KIVO_GUARDED_BY(mMutex) = 0;
};

// A recursive mutex too: a guarded field read without it.
class RecursiveCounter {
 public:
  int read() {
    kivo_sync::MutexLock lock(mMutex);
    return mCount;
  }
#if KIVO_PLANT == 7
  int unguardedRead() { return mCount; }
#endif

 private:
  kivo_sync::RecursiveMutex mMutex;
  int mCount KIVO_GUARDED_BY(mMutex) = 0;
};

}  // namespace

namespace kivo_sysinfocache {

// The channel's fields through the class that it names as a friend, as its tests reach them.
class SysInfoCacheHalChannelTestPeer {
  using StateLock = kivo_sync::MutexLock<kivo_sync::StdMutex>;

 public:
  static uint32_t mask(SysInfoCacheHalChannel* channel) {
    StateLock lock(channel->mStateMutex);
    return channel->mClientMask;
  }

#if KIVO_PLANT == 8
  // A channel field read without the channel's lock.
  static uint32_t unguardedMask(SysInfoCacheHalChannel* channel) { return channel->mClientMask; }
#elif KIVO_PLANT == 9
  // The channel's lock taken with a standard lock type, which the analysis does not follow.
  static uint32_t maskUnderStandardLock(SysInfoCacheHalChannel* channel) {
    std::lock_guard<std::mutex> lock(channel->mStateMutex);
    return channel->mClientMask;
  }
#elif KIVO_PLANT == 10
  // A channel field read where the lock is let go of around a call of the timer.
  static bool readWhileLetGo(SysInfoCacheHalChannel* channel) {
    StateLock lock(channel->mStateMutex);
    kivo_sync::MutexUnlock<kivo_sync::StdMutex> unlocked(channel->mStateMutex);
    return channel->mHandshakeRetryTimer != nullptr;
  }
#elif KIVO_PLANT == 11
  // The retry timer's work, which needs the lock, called without it.
  static void workWithoutLock(SysInfoCacheHalChannel* channel) { channel->workRetryTimer(); }
#elif KIVO_PLANT == 12
  // The client callback called with the channel's lock held.
  static void notifyUnderLock(SysInfoCacheHalChannel* channel) {
    StateLock lock(channel->mStateMutex);
    channel->notify(SYSINFO_TAC);
  }
#endif
};

}  // namespace kivo_sysinfocache

int plantedFaultsUse() {
  Counter counter;
  counter.add();
  RecursiveCounter recursive;
  return counter.waitForPositive() + counter.readAround() + recursive.read() +
         static_cast<int>(kivo_sysinfocache::SysInfoCacheHalChannelTestPeer::mask(
             kivo_sysinfocache::SysInfoCacheHalChannel::getInstance()));
}
