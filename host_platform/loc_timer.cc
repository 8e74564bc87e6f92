// The timer facility: one thread and a deadline-ordered queue for every LocTimer of the process.
//
// The facility thread starts with the first start() and is never stopped: the facility is leaked
// on purpose, so nothing of it runs at process exit. All timer state is guarded by the facility's
// one mutex; timeOutCallback() runs with that mutex released, so a callback may start, stop or
// destroy timers, its own included.
//
// Each timer keeps its state in a LocTimerState owned through a shared_ptr: the queue and the
// facility thread hold references while an expiry is pending or its callback runs, so the state
// outlives a timer destroyed from inside its own callback. While a callback runs the state is
// marked running; stop() and ~LocTimer from another thread cancel and then wait on a condition
// variable until the callback has returned. On the facility thread itself they never wait: only
// one callback runs at a time, and it is the caller's own.
//
// fork: the facility's mutex is held across the fork, so the child gets it in a known state; the
// child starts with an empty queue and no thread, and its first start() makes a thread of its own.
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "fork_order.h"
#include "kivo_sync/mutex.h"
#include "loc_timer.h"
#include "system_log.h"

namespace loc_util {
namespace {

using Clock = std::chrono::steady_clock;
// Deadline, then the order of arming, so that equal deadlines fire in the order they were set.
using QueueKey = std::pair<Clock::time_point, std::uint64_t>;

constexpr const char* kTag = "kivo_host";

// The facility's one mutex, for the facility and every timer's state. Constant-initialised and
// never destroyed, as the facility is leaked.
kivo_sync::Mutex gFacilityMutex;

}  // namespace

// The facility's view of one timer. Every field is guarded by the facility mutex.
class LocTimerState {
 public:
  explicit LocTimerState(LocTimer* timer) : mTimer(timer) {}

  // Null once the timer is being destroyed: it never fires again.
  LocTimer* mTimer KIVO_GUARDED_BY(gFacilityMutex);
  bool mArmed KIVO_GUARDED_BY(gFacilityMutex) = false;  // an expiry is queued under mKey
  QueueKey mKey KIVO_GUARDED_BY(gFacilityMutex){};
  bool mRunning KIVO_GUARDED_BY(gFacilityMutex) = false;  // its timeOutCallback() runs now
  // Threads in stop() or ~LocTimer waiting for the callback.
  int mStopWaiters KIVO_GUARDED_BY(gFacilityMutex) = 0;
};

namespace {

class TimerFacility {
 public:
  static TimerFacility& instance() {
    // Leaked: the facility thread may still be waiting when the process exits.
    static TimerFacility* const facility = [] {
      auto* made = new TimerFacility();
      gFacilityMutex.markForkListed();
      kivo_host::detail::registerLogForkHandlers();  // a line may be written with the lock held
      ::pthread_atfork(&TimerFacility::lockForFork, &TimerFacility::unlockAfterFork,
                       &TimerFacility::restartInChild);
      return made;
    }();
    return *facility;
  }

  bool start(const std::shared_ptr<LocTimerState>& state, unsigned int timeOutInMs)
      KIVO_EXCLUDES(gFacilityMutex) {
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeOutInMs);
    kivo_sync::MutexLock lock(gFacilityMutex);
    if (state->mTimer == nullptr) return false;  // start() from a callback of a dying timer
    if (!startThreadLocked()) return false;
    cancelLocked(*state);
    state->mKey = QueueKey(deadline, mNextSequence++);
    state->mArmed = true;
    const bool first = mQueue.empty() || state->mKey < mQueue.begin()->first;
    mQueue.emplace(state->mKey, state);
    if (first) mWake.notifyOne();
    return true;
  }

  // Cancels the pending expiry; `forget` also makes the timer never fire again (destruction).
  // Outside the facility thread, waits for a running callback of the timer to return.
  void stop(LocTimerState& state, bool forget) KIVO_EXCLUDES(gFacilityMutex) {
    kivo_sync::MutexLock lock(gFacilityMutex);
    if (forget) state.mTimer = nullptr;
    cancelLocked(state);
    if (state.mRunning && std::this_thread::get_id() != mThreadId) {
      // The facility drops a re-arm made by the callback while a stop waits: the stop is the
      // later request and wins.
      ++state.mStopWaiters;
      while (state.mRunning) mCallbackDone.wait(gFacilityMutex);
      --state.mStopWaiters;
    }
  }

 private:
  TimerFacility() = default;

  // The fork handlers: the mutex is taken before the fork and let go in both processes after it.
  static void lockForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { gFacilityMutex.lock(); }
  static void unlockAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { gFacilityMutex.unlock(); }
  // In a forked child, with the mutex held by the forking thread (the child's only thread): the
  // facility thread is not there, so the next start makes one; expiries armed in the parent are
  // the parent's and do not fire here; a callback that was running in the parent never returns
  // here, so nothing waits for it; the condition variables forget the parent's waiters.
  static void restartInChild() KIVO_NO_THREAD_SAFETY_ANALYSIS {
    TimerFacility& facility = instance();
    facility.mWake.resetInChild();
    facility.mCallbackDone.resetInChild();
    for (auto& entry : facility.mQueue) entry.second->mArmed = false;
    facility.mQueue.clear();
    if (facility.mRunningState != nullptr) facility.mRunningState->mRunning = false;
    facility.mRunningState = nullptr;
    facility.mThreadStarted = false;
    facility.mThreadId = std::thread::id();
    gFacilityMutex.unlock();
  }

  void cancelLocked(LocTimerState& state) KIVO_REQUIRES(gFacilityMutex) {
    if (!state.mArmed) return;
    mQueue.erase(state.mKey);
    state.mArmed = false;
  }

  bool startThreadLocked() KIVO_REQUIRES(gFacilityMutex) {
    if (mThreadStarted) return true;
    try {
      std::thread thread(&TimerFacility::run, this);
      mThreadId = thread.get_id();
      thread.detach();
      mThreadStarted = true;
    } catch (const std::system_error& e) {
      __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "cannot start the timer thread: %s",
                          e.what());
    }
    return mThreadStarted;
  }

  void run() KIVO_EXCLUDES(gFacilityMutex) {
    kivo_sync::MutexLock lock(gFacilityMutex);
    for (;;) {
      if (mQueue.empty()) {
        mWake.wait(gFacilityMutex);
        continue;
      }
      auto first = mQueue.begin();
      // A copy: the entry may be erased while the thread waits for it.
      const Clock::time_point deadline = first->first.first;
      if (deadline > Clock::now()) {
        mWake.waitUntil(gFacilityMutex, deadline);
        continue;
      }
      std::shared_ptr<LocTimerState> state = std::move(first->second);
      mQueue.erase(first);
      state->mArmed = false;
      // Never null here: a timer being destroyed is no longer queued and cannot be re-armed.
      LocTimer* timer = state->mTimer;
      state->mRunning = true;
      mRunningState = state.get();
      lock.unlock();
      // The timer cannot go away before the callback returns, except from inside the callback:
      // destruction elsewhere waits for mRunning to clear. Nothing touches `timer` afterwards.
      try {
        timer->timeOutCallback();
      } catch (const std::exception& e) {
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "timer callback threw: %s", e.what());
      } catch (...) {
        __android_log_print(KIVO_LOG_PRIORITY_ERROR, kTag, "timer callback threw");
      }
      lock.lock();
      state->mRunning = false;
      mRunningState = nullptr;
      if (state->mStopWaiters > 0) {
        // A stop is waiting for this callback: it cancels whatever the callback re-armed.
        cancelLocked(*state);
        mCallbackDone.notifyAll();
      }
    }
  }

  // Both condition variables wait with gFacilityMutex, which guards the fields after them.
  kivo_sync::CondVar mWake;          // the queue's first deadline changed
  kivo_sync::CondVar mCallbackDone;  // a callback with stop waiters returned
  std::map<QueueKey, std::shared_ptr<LocTimerState>> mQueue KIVO_GUARDED_BY(gFacilityMutex);
  std::uint64_t mNextSequence KIVO_GUARDED_BY(gFacilityMutex) = 0;
  bool mThreadStarted KIVO_GUARDED_BY(gFacilityMutex) = false;
  std::thread::id mThreadId KIVO_GUARDED_BY(gFacilityMutex);
  // The state whose callback runs now, if any.
  LocTimerState* mRunningState KIVO_GUARDED_BY(gFacilityMutex) = nullptr;
};

}  // namespace
}  // namespace loc_util

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {
void registerTimerForkHandlers() { (void)loc_util::TimerFacility::instance(); }
}  // namespace detail
}  // namespace kivo_host

namespace loc_util {

LocTimer::LocTimer() : mState(std::make_shared<LocTimerState>(this)) {}

LocTimer::~LocTimer() { TimerFacility::instance().stop(*mState, true); }

bool LocTimer::start(unsigned int timeOutInMs, bool wakeOnExpire) {
  (void)wakeOnExpire;  // a host does not suspend
  return TimerFacility::instance().start(mState, timeOutInMs);
}

void LocTimer::stop() { TimerFacility::instance().stop(*mState, false); }

}  // namespace loc_util
