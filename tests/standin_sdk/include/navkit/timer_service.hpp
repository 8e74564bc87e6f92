// navkit: one-shot timers, each with a worker thread of its own (made at the first start).
//
// start(ms, wake) arms one expiry after ms milliseconds (0: at once); on an armed timer it moves
// the expiry. Called from another thread while the timer's timeOutCallback() runs, start() and
// stop() wait until it has returned; from inside it they do not wait. A timer may be destroyed
// from inside its own timeOutCallback(); destroyed elsewhere it waits for a running one.
#ifndef NAVKIT_TIMER_SERVICE_HPP
#define NAVKIT_TIMER_SERVICE_HPP

#include <cstdint>

namespace loc_util {

class LocTimer {
  // Guards on both sides of navkit's state, checked on every operation: a class derived from
  // LocTimer that was compiled against another layout overwrites them.
  std::uint64_t mFrontGuard;

 public:
  LocTimer();
  virtual ~LocTimer();
  LocTimer(const LocTimer&) = delete;
  LocTimer& operator=(const LocTimer&) = delete;

  bool start(unsigned int timeOutInMs, bool wakeOnExpire);
  void stop();
  virtual void timeOutCallback() = 0;

 private:
  struct Worker;
  void checkGuards(const char* operation) const;

  Worker* mWorker;
  std::uint32_t mStarts;
  bool mWakeOnExpire;
  std::uint64_t mBackGuard;
};

}  // namespace loc_util

#endif  // NAVKIT_TIMER_SERVICE_HPP
