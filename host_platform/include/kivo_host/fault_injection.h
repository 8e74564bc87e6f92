// The host platform's fault injection, for fault tests, the library's own and the users': sends
// that fail, deliveries dropped or delayed. All are off by default. Each is read from its
// environment variable on first use (with the settings' syntax and bad-value rule of
// kivo_host/host_platform.h) and can be changed at run time by its setter (which wins over the
// environment); ScopedFaultInjection puts all of them back, the sender access control of
// kivo_host/sender_access.h included. Everything here may be called from any thread.
//
//   KIVO_HOST_FAIL_EVERY_NTH_SEND=N       every Nth LocIpc::send of the process fails at once,
//                                         without sending anything, with a warning line. Counted
//                                         over all senders, from the first send (or the setter)
//                                         on. 0 or unset: off.
//   KIVO_HOST_DROP_EVERY_NTH_DELIVERY=N   every receiver drops its Nth, 2Nth, ... datagram (counted
//                                         from its creation, over the datagrams it would deliver)
//                                         instead of delivering it, with a warning line. 0 or
//                                         unset: off.
//   KIVO_HOST_DELIVERY_DELAY_MS=MS        every receiver waits MS milliseconds before each
//                                         delivery: a slow client, whose queue fills so that its
//                                         senders wait. Destroying the receiver cuts the wait
//                                         short. 0 or unset: off.
//
// The numbers accept 0 to 1000000000; another value of a variable leaves its tool off (with a
// warning line).
#ifndef KIVO_HOST_FAULT_INJECTION_H_
#define KIVO_HOST_FAULT_INJECTION_H_

#include <vector>

#include "kivo_host/sender_access.h"

namespace kivo_host {

// KIVO_HOST_FAIL_EVERY_NTH_SEND; setting it starts the count of sends again.
void setFailEveryNthSend(unsigned int n);
unsigned int failEveryNthSend();
// KIVO_HOST_DROP_EVERY_NTH_DELIVERY.
void setDropEveryNthDelivery(unsigned int n);
unsigned int dropEveryNthDelivery();
// KIVO_HOST_DELIVERY_DELAY_MS.
void setDeliveryDelayMs(unsigned int delayMs);
unsigned int deliveryDelayMs();

// Reads the four variables again (the three above and KIVO_HOST_ALLOWED_SENDER_UIDS), as on first
// use, replacing what the setters have set (an unset variable turns its tool off). For a test that
// sets the environment at run time.
void readFaultInjectionEnvironment();

// Saves every fault-injection setting and the sender access control on construction and restores
// them on destruction.
class ScopedFaultInjection {
 public:
  ScopedFaultInjection();
  ~ScopedFaultInjection();
  ScopedFaultInjection(const ScopedFaultInjection&) = delete;
  ScopedFaultInjection& operator=(const ScopedFaultInjection&) = delete;

 private:
  unsigned int mFailEveryNthSend;
  unsigned int mDropEveryNthDelivery;
  unsigned int mDeliveryDelayMs;
  bool mUidRestricted;
  std::vector<unsigned int> mAllowedUids;
};

}  // namespace kivo_host

#endif  // KIVO_HOST_FAULT_INJECTION_H_
