// Faults in the use of the library's locks (kivo_sync/mutex.h) that the clang thread-safety
// analysis must refuse. Compiled by planted_faults_test.cmake once as it is, which must succeed,
// and once for each KIVO_PLANT value, which must fail with the diagnostic that the case names.
// Never linked.
#include <chrono>

#include "kivo_sync/mutex.h"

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

int plantedFaultsUse() {
  Counter counter;
  counter.add();
  RecursiveCounter recursive;
  return counter.waitForPositive() + counter.readAround() + recursive.read();
}
