// The host platform's fault injection, for fault tests, the library's own and the users': sends
// that fail, deliveries dropped or delayed. Off by default. Its variables and what each does are
// among the settings of kivo_host/host_platform.h (KIVO_HOST_FAIL_EVERY_NTH_SEND,
// KIVO_HOST_DROP_EVERY_NTH_DELIVERY, KIVO_HOST_DELIVERY_DELAY_MS); the setters below win over
// them. ScopedFaultInjection puts all of them back, the sender access control of
// kivo_host/sender_access.h included. Everything here may be called from any thread.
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
