// The locks of the library and of the host platform: the standard mutexes with clang's
// thread-safety attributes (kivo_sync/thread_annotations.h), so that a clang build with
// -Wthread-safety proves that every access to a field marked KIVO_GUARDED_BY holds its lock.
// Each type has the size and behaviour of the standard type it wraps and adds no code, except in a
// build that checks the fork rule (kivo_sync/fork_rule.h), where a lock listed for fork counts its
// holds.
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

#include "kivo_sync/fork_rule.h"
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

  void lock() KIVO_ACQUIRE() {
    mMutex.lock();
    noteTaken();
  }
  void unlock() KIVO_RELEASE() {
    noteReleased();
    mMutex.unlock();
  }
  // In a forked child, for a lock that orders operations and guards no data of its own, which the
  // fork does not take (kivo_sync/fork_locks.h, addFreshInChild): puts a fresh, unlocked mutex in
  // its place, whoever held it in the parent.
  void resetInForkedChild() { new (&mMutex) std::mutex(); }

#if defined(KIVO_CHECK_FORK_RULE)
  // Marks the lock as one a fork takes: its holds count for the fork rule's check.
  void markForkListed() { mForkListed = true; }
  bool forkListed() const { return mForkListed; }
#else
  void markForkListed() {}
  bool forkListed() const { return false; }
#endif

 private:
  friend class CondVar;
#if defined(KIVO_CHECK_FORK_RULE)
  void noteTaken() {
    if (mForkListed) fork_rule::noteListedLockTaken();
  }
  void noteReleased() {
    if (mForkListed) fork_rule::noteListedLockReleased();
  }
  bool mForkListed = false;
#else
  void noteTaken() {}
  void noteReleased() {}
#endif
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

  void lock() KIVO_ACQUIRE() {
    mMutex.lock();
    noteTaken();
  }
  void unlock() KIVO_RELEASE() {
    noteReleased();
    mMutex.unlock();
  }
  // In a forked child, for a mutex that the forking thread held across the fork: puts a fresh,
  // unlocked mutex in its place. The held one cannot be unlocked there (its owner is the forking
  // thread's id in the parent, which the child's thread does not have), nor destroyed (it is
  // locked); it has nothing to free. kivo_sync/fork_locks.h calls it.
  void resetInForkedChild() {
    new (&mMutex) std::recursive_mutex();
    noteReleased();
  }

#if defined(KIVO_CHECK_FORK_RULE)
  // Marks the lock as one a fork takes (kivo_sync/fork_rule.h).
  void markForkListed() { mForkListed = true; }
#else
  void markForkListed() {}
#endif

 private:
#if defined(KIVO_CHECK_FORK_RULE)
  void noteTaken() {
    if (mForkListed) fork_rule::noteListedLockTaken();
  }
  void noteReleased() {
    if (mForkListed) fork_rule::noteListedLockReleased();
  }
  bool mForkListed = false;
#else
  void noteTaken() {}
  void noteReleased() {}
#endif
  std::recursive_mutex mMutex;
};

// std::mutex itself, under a name that the analysis knows as a lock: for a mutex that must stay a
// std::mutex because it is a field of an installed header (the channel's), which declares it with
// a capability typedef of its own. Locked only through MutexLock and MutexUnlock, which the
// analysis follows; its own lock() and unlock() it does not. Every StdMutex is one that a fork
// takes (the channel lists its lock): its holds always count for the fork rule.
typedef std::mutex StdMutex KIVO_CAPABILITY("mutex");

namespace detail {
// The fork rule's count for a hold of a StdMutex, which cannot count itself; the other types do.
template <typename LockType>
void noteHeld(LockType&) {}
template <typename LockType>
void noteLetGo(LockType&) {}
inline void noteHeld(std::mutex&) { fork_rule::noteListedLockTaken(); }
inline void noteLetGo(std::mutex&) { fork_rule::noteListedLockReleased(); }
}  // namespace detail

// Holds a Mutex, a RecursiveMutex or a StdMutex from its construction to the end of its scope, as
// std::unique_lock does; unlock() and lock() let go of it for a stretch in between.
template <typename LockType>
class KIVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(LockType& lock) KIVO_ACQUIRE(lock) : mLock(lock) {
    mLock.lock();
    detail::noteHeld(mLock);
  }
  ~MutexLock() KIVO_RELEASE() {
    if (mHeld) {
      detail::noteLetGo(mLock);
      mLock.unlock();
    }
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void unlock() KIVO_RELEASE() {
    detail::noteLetGo(mLock);
    mLock.unlock();
    mHeld = false;
  }
  void lock() KIVO_ACQUIRE() {
    mLock.lock();
    detail::noteHeld(mLock);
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
  explicit MutexUnlock(LockType& lock) KIVO_RELEASE(lock) : mLock(lock) {
    detail::noteLetGo(mLock);
    mLock.unlock();
  }
  ~MutexUnlock() KIVO_RELEASE() {
    mLock.lock();
    detail::noteHeld(mLock);
  }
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
    fork_rule::checkNoListedLockHeld("a condition wait", mutex.forkListed() ? 1 : 0);
    std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
    mCondition.wait(lock);
    lock.release();  // still held: the caller's scope releases it
  }
  // Returns false once `deadline` has passed.
  template <typename Clock, typename Duration>
  bool waitUntil(Mutex& mutex, const std::chrono::time_point<Clock, Duration>& deadline)
      KIVO_REQUIRES(mutex) {
    fork_rule::checkNoListedLockHeld("a condition wait", mutex.forkListed() ? 1 : 0);
    std::unique_lock<std::mutex> lock(mutex.mMutex, std::adopt_lock);
    const std::cv_status status = mCondition.wait_until(lock, deadline);
    lock.release();
    return status == std::cv_status::no_timeout;
  }
  void notifyOne() noexcept { mCondition.notify_one(); }
  void notifyAll() noexcept { mCondition.notify_all(); }

  // In a forked child, before any use there: makes the condition variable new. The copy that
  // fork leaves still counts the waiters of the parent's threads, which the child does not have,
  // and a notification could go to one of them (lost) or wait for one of them for good. The old
  // state is not destroyed, since destroying it would wait for those same waiters.
  void resetInChild() noexcept { new (&mCondition) std::condition_variable(); }

 private:
  std::condition_variable mCondition;
};

}  // namespace kivo_sync

#endif  // KIVO_SYNC_MUTEX_H_
