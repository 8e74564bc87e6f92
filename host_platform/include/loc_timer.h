// The host platform's timer facility: its declaration of the location utility library's
// loc_util::LocTimer, implemented by libkivo_host_platform (loc_timer.cc). A device build compiles
// against the device platform's own header instead.
//
// Contract:
// - start(ms, false) arms one expiry after `ms` milliseconds (0: as soon as possible); start on an
//   armed timer re-arms it. At the expiry the facility calls timeOutCallback() once, on its own
//   thread.
// - stop() cancels a pending expiry. Called from another thread while timeOutCallback() runs, it
//   waits until the callback has returned; called from inside the callback it does not wait.
// - A timer may be destroyed from inside its own timeOutCallback(). A destroyed timer never fires.
#ifndef KIVO_HOST_LOC_TIMER_H_
#define KIVO_HOST_LOC_TIMER_H_

#include <memory>

namespace loc_util {

class LocTimerState;

class LocTimer {
 public:
  LocTimer();
  virtual ~LocTimer();
  LocTimer(const LocTimer&) = delete;
  LocTimer& operator=(const LocTimer&) = delete;

  // Arms the timer. `wakeOnExpire` asks for a wake-up of a suspended device; a host ignores it.
  bool start(unsigned int timeOutInMs, bool wakeOnExpire);
  // Cancels a pending expiry.
  void stop();
  // Runs on the facility's thread at each expiry.
  virtual void timeOutCallback() = 0;

 private:
  std::shared_ptr<LocTimerState> mState;
};

}  // namespace loc_util

#endif  // KIVO_HOST_LOC_TIMER_H_
