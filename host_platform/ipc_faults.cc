// The fault injection of the host platform's local IPC (the settings are declared in
// kivo_host/fault_injection.h), and the armed part of a send, which also runs the send hook of the
// test seam.
//
// LocIpc::send may fail on purpose, and the delivering thread may drop a datagram or wait before
// delivering it. The environment is read on the first use of a tool, with the variable of the
// sender access control (sender_access.cc), as one step.
#include "ipc_faults.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fork_order.h"
#include "kivo_host/fault_injection.h"
#include "kivo_host/host_platform.h"
#include "kivo_sync/mutex.h"
#include "sender_access_internal.h"
#include "settings_reader.h"
#include "socket_util.h"
#include "system_log.h"
#include "test_seam.h"

namespace kivo_host {

namespace KIVO_HOST_INTERNAL detail {
std::atomic<unsigned int> gSendArmed{kSendSettingsUnread};
}  // namespace detail

namespace {

constexpr const char* kFaultTag = "kivo_host";
constexpr long long kMaxFaultNumber = 1000000000;

struct FaultSettings {
  // Setters of failEveryNthSend hold failMutex, so that the setting and its bit of gSendArmed
  // change together; sends read both without it.
  kivo_sync::Mutex failMutex;
  std::atomic<unsigned int> failEveryNthSend{0};
  std::atomic<unsigned long long> sendCount{0};
  std::atomic<unsigned int> dropEveryNthDelivery{0};
  std::atomic<unsigned int> deliveryDelayMs{0};
};

// A tool's number: 0 to kMaxFaultNumber, 0 (off) when unset or bad.
unsigned int envNumber(const char* name) {
  return static_cast<unsigned int>(settings_reader::number(name, 0, kMaxFaultNumber, 0));
}

// Sets fail-every-Nth-send and the flag that sends read first.
void storeFailEveryNthSend(FaultSettings& s, unsigned int n) {
  kivo_sync::MutexLock lock(s.failMutex);
  s.failEveryNthSend.store(n, std::memory_order_relaxed);
  if (n != 0) {
    detail::gSendArmed.fetch_or(detail::kSendFailArmed, std::memory_order_relaxed);
  } else {
    detail::gSendArmed.fetch_and(~detail::kSendFailArmed, std::memory_order_relaxed);
  }
}

void readEnvironment(FaultSettings& s) {
  s.sendCount.store(0, std::memory_order_relaxed);
  storeFailEveryNthSend(s, envNumber("KIVO_HOST_FAIL_EVERY_NTH_SEND"));
  s.dropEveryNthDelivery.store(envNumber("KIVO_HOST_DROP_EVERY_NTH_DELIVERY"),
                               std::memory_order_relaxed);
  s.deliveryDelayMs.store(envNumber("KIVO_HOST_DELIVERY_DELAY_MS"), std::memory_order_relaxed);
  detail::readAllowedSenderUids();
}

FaultSettings& faultSettings() {
  static FaultSettings* const settings = [] {
    auto* s = new FaultSettings();  // leaked: used by delivering threads until exit
    detail::HostForkLocks::add(detail::kForkRankFaults, s->failMutex);
    readEnvironment(*s);
    detail::gSendArmed.fetch_and(~detail::kSendSettingsUnread, std::memory_order_relaxed);
    return s;
  }();
  return *settings;
}

}  // namespace

void readFaultInjectionEnvironment() { readEnvironment(faultSettings()); }

namespace KIVO_HOST_INTERNAL detail {

void readFaultEnvironmentOnce() { (void)faultSettings(); }

bool runArmedSend(const std::string& path, const unsigned char* data, unsigned int length) {
  if ((gSendArmed.load(std::memory_order_relaxed) & kSendHookArmed) != 0) {
    runSendHook(path, data, length);
  }
  FaultSettings& s = faultSettings();
  const unsigned int everyNth = s.failEveryNthSend.load(std::memory_order_relaxed);
  if (everyNth == 0) return true;
  const unsigned long long ordinal = s.sendCount.fetch_add(1, std::memory_order_relaxed) + 1;
  if (ordinal % everyNth != 0) return true;
  __android_log_print(KIVO_LOG_PRIORITY_WARN, kFaultTag,
                      "send %llu (%u bytes to %s) failed on purpose: one send in %u fails", ordinal,
                      length, loc_util::host_ipc::logText(path).c_str(), everyNth);
  return false;
}

bool dropDeliveryOnPurpose(unsigned long long ordinal, std::size_t size,
                           const std::string& logPath) {
  const unsigned int dropEveryNth = dropEveryNthDelivery();
  if (dropEveryNth == 0 || ordinal % dropEveryNth != 0) return false;
  __android_log_print(KIVO_LOG_PRIORITY_WARN, kFaultTag,
                      "receiver %s dropped datagram %llu (%zu bytes) on purpose: one in "
                      "%u is dropped",
                      logPath.c_str(), ordinal, size, dropEveryNth);
  return true;
}

bool waitBeforeDelivery(int fd, const std::atomic<bool>& stopping) {
  using Clock = std::chrono::steady_clock;
  const unsigned int delayMs = deliveryDelayMs();
  if (delayMs == 0) return true;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(delayMs);
  while (!stopping.load(std::memory_order_acquire)) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return true;
    const long long left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    // Queued datagrams do not end the wait; the destructor's shutdown does.
    pollfd entry{fd, POLLRDHUP, 0};
    if (::poll(&entry, 1, left > INT_MAX ? INT_MAX : static_cast<int>(left)) > 0) break;
  }
  return false;
}

}  // namespace detail

void setFailEveryNthSend(unsigned int n) {
  FaultSettings& s = faultSettings();
  s.sendCount.store(0, std::memory_order_relaxed);
  storeFailEveryNthSend(s, n);
}

unsigned int failEveryNthSend() {
  return faultSettings().failEveryNthSend.load(std::memory_order_relaxed);
}

void setDropEveryNthDelivery(unsigned int n) {
  faultSettings().dropEveryNthDelivery.store(n, std::memory_order_relaxed);
}

unsigned int dropEveryNthDelivery() {
  return faultSettings().dropEveryNthDelivery.load(std::memory_order_relaxed);
}

void setDeliveryDelayMs(unsigned int delayMs) {
  faultSettings().deliveryDelayMs.store(delayMs, std::memory_order_relaxed);
}

unsigned int deliveryDelayMs() {
  return faultSettings().deliveryDelayMs.load(std::memory_order_relaxed);
}

ScopedFaultInjection::ScopedFaultInjection()
    : mFailEveryNthSend(failEveryNthSend()),
      mDropEveryNthDelivery(dropEveryNthDelivery()),
      mDeliveryDelayMs(deliveryDelayMs()) {
  detail::saveSenderAccess(mUidRestricted, mAllowedUids);
}

ScopedFaultInjection::~ScopedFaultInjection() {
  setFailEveryNthSend(mFailEveryNthSend);
  setDropEveryNthDelivery(mDropEveryNthDelivery);
  setDeliveryDelayMs(mDeliveryDelayMs);
  if (mUidRestricted) {
    setAllowedSenderUids(mAllowedUids);
  } else {
    acceptAllSenders();
  }
}

}  // namespace kivo_host
