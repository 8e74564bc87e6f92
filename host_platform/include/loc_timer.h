// The host platform's timer facility: its declaration of the location utility library's
// loc_util::LocTimer, implemented by libkivo_host_platform (loc_timer.cc). A device build compiles
// against the device platform's own header instead.
//
// It meets the requirements decl.timer and every timer.* one of the platform contract
// (src/platform/platform_contract.h), which says what the library relies on. On the host one
// thread runs every timer's expiries, in deadline order.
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

  // Arms the timer (timer.expires-once, timer.rearm). A timer still armed is armed afresh: its
  // pending expiry is cancelled and one expiry is due `timeOutInMs` after this call.
  // `wakeOnExpire` asks for a wake-up of a suspended device; a host ignores it.
  bool start(unsigned int timeOutInMs, bool wakeOnExpire);
  // Cancels a pending expiry (timer.cancel, timer.stop-waits, timer.stop-inside).
  void stop();
  // Runs on the facility's thread at each expiry.
  virtual void timeOutCallback() = 0;

 private:
  std::shared_ptr<LocTimerState> mState;
};

}  // namespace loc_util

#endif  // KIVO_HOST_LOC_TIMER_H_
