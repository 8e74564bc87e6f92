// The locks of the library and of the host platform: the standard mutexes with clang's
// thread-safety attributes (kivo_sync/thread_annotations.h), so that a clang build with
// -Wthread-safety proves that every access to a field marked KIVO_GUARDED_BY holds its lock.
// Each type has the size and behaviour of the standard type it wraps and adds no code.
//
//   Mutex mMutex;
//   int mCount KIVO_GUARDED_BY(mMutex) = 0;
//   ...
//   MutexLock lock(mMutex);  // held until the end of the scope
//   ++mCount;
#ifndef KIVO_SYNC_MUTEX_H_
#define KIVO_SYNC_MUTEX_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <type_traits>

#include "kivo_sync/thread_annotations.h"

namespace kivo_sync {

class CondVar;

// A std::mutex. Constant-initialised and trivially destroyed, so it may be a namespace-scope
// object that is still usable while the process exits.
class KIVO_CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() noexcept = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() KIVO_ACQUIRE() { mMutex.lock(); }
  void unlock() KIVO_RELEASE() { mMutex.unlock(); }

 private:
  friend class CondVar;
  std::mutex mMutex;
};
static_assert(std::is_trivially_destructible<Mutex>::value,
              "a namespace-scope Mutex must have nothing to destroy at exit");

// A std::recursive_mutex. The analysis does not follow calls, so it accepts a function that
// takes the lock while its caller holds it; it refuses only a second lock in the same function.
class KIVO_CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() KIVO_ACQUIRE() { mMutex.lock(); }
  void unlock() KIVO_RELEASE() { mMutex.unlock(); }
  // In a forked child, for a mutex that the forking thread held across the fork: puts a fresh,
  // unlocked mutex in its place. The held one cannot be unlocked there (its owner is the forking
  // thread's id in the parent, which the child's thread does not have), nor destroyed (it is
  // locked); it has nothing to free. kivo_sync/fork_locks.h calls it.
  void resetInForkedChild() { new (&mMutex) std::recursive_mutex(); }

 private:
  std::recursive_mutex mMutex;
};

// std::mutex itself, under a name that the analysis knows as a lock: for a mutex that must stay a
// std::mutex because it is a field of an installed header (the channel's), which declares it with
// a capability typedef of its own. Locked only through MutexLock and MutexUnlock, which the
// analysis follows; its own lock() and unlock() it does not.
typedef std::mutex StdMutex KIVO_CAPABILITY("mutex");

// Holds a Mutex, a RecursiveMutex or a StdMutex from its construction to the end of its scope, as
// std::unique_lock does; unlock() and lock() let go of it for a stretch in between.
template <typename LockType>
class KIVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(LockType& lock) KIVO_ACQUIRE(lock) : mLock(lock) { mLock.lock(); }
  ~MutexLock() KIVO_RELEASE() {
    if (mHeld) mLock.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() KIVO_RELEASE() {
    mLock.unlock();
    mHeld = false;
  }
  void lock() KIVO_ACQUIRE() {
    mLock.lock();
    mHeld = true;
  }

 private:
  LockType& mLock;
  bool mHeld = true;
};

// Lets go of a lock that the function holds (one it REQUIRES) from its construction to the end of
// its scope, and takes it again there: for a function that works under its caller's lock and must
// release it around a call.
template <typename LockType>
class KIVO_SCOPED_CAPABILITY MutexUnlock {
 public:
  explicit MutexUnlock(LockType& lock) KIVO_RELEASE(lock) : mLock(lock) { mLock.unlock(); }
  ~MutexUnlock() KIVO_RELEASE() { mLock.lock(); }
  MutexUnlock(const MutexUnlock&) = delete;
  MutexUnlock& operator=(const MutexUnlock&) = delete;

 private:
  LockType& mLock;
};

// A std::condition_variable for a Mutex. Each wait releases the mutex while it waits and holds
// it again when it returns; as with any condition variable a wait may return spuriously, so the
// caller tests its condition in a loop.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait(Mutex& mutex) KIVO_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
    mCondition.wait(lock);
    lock.release();  // still held: the caller's scope releases it
  }
  // Returns false once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      KIVO_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
    const std::cv_status status = mCondition.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  void notifyOne() noexcept { mCondition.notify_one(); }
  void notifyAll() noexcept { mCondition.notify_all(); }

 private:
  std::condition_variable mCondition;
};

}  // namespace kivo_sync

#endif  // KIVO_SYNC_MUTEX_H_
