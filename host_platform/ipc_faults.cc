// The fault injection of the host platform's local IPC (the settings are declared in
// kivo_host/test_hooks.h), and the armed part of a send, which also runs the send hook.
//
// LocIpc::send may fail on purpose, and the delivering thread may drop a datagram, wait before
// delivering it, or drop it for its sender's user id. The receiver's socket has SO_PASSCRED set
// before it binds, so that every datagram comes with its sender's credentials (read only while
// the restriction is on), and so that the kernel never installs descriptors passed along with a
// datagram.
#include "ipc_faults.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "fork_order.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "kivo_sync/mutex.h"
#include "settings_reader.h"
#include "socket_util.h"
#include "system_log.h"
#include "test_hooks_internal.h"

namespace kivo_host {

namespace detail KIVO_HOST_INTERNAL {
std::atomic<unsigned int> gSendArmed{kSendSettingsUnread};
}  // namespace detail

namespace {

constexpr const char* kFaultTag = "kivo_host";
constexpr long long kMaxFaultNumber = 1000000000;
constexpr long long kMaxUid = 0xfffffffe;

struct FaultSettings {
  // Setters of failEveryNthSend hold failMutex, so that the setting and its bit of gSendArmed
  // change together; sends read both without it.
  kivo_sync::Mutex failMutex;
  std::atomic<unsigned int> failEveryNthSend{0};
  std::atomic<unsigned long long> sendCount{0};
  std::atomic<unsigned int> dropEveryNthDelivery{0};
  std::atomic<unsigned int> deliveryDelayMs{0};
  // The flag keeps a delivery without a restriction down to one relaxed load.
  std::atomic<bool> uidRestricted{false};
  kivo_sync::Mutex uidMutex;
  // Sorted, without repeats: a datagram's sender is looked up by binary search, so that a long
  // list costs a delivery a few comparisons, not one per entry.
  std::vector<unsigned int> allowedUids KIVO_GUARDED_BY(uidMutex);
};

// `uids` sorted, without repeats, for allowedUids.
std::vector<unsigned int> sortedUids(std::vector<unsigned int> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

// A tool's number: 0 to kMaxFaultNumber, 0 (off) when unset or bad.
unsigned int envNumber(const char* name) {
  return static_cast<unsigned int>(settings_reader::number(name, 0, kMaxFaultNumber, 0));
}

void readAllowedUids(FaultSettings& settings) {
  const char* name = "KIVO_HOST_ALLOWED_SENDER_UIDS";
  const std::string list = settings_reader::text(name);
  kivo_sync::MutexLock lock(settings.uidMutex);
  if (list.empty()) {
    settings.allowedUids.clear();
    settings.uidRestricted.store(false, std::memory_order_relaxed);
    return;
  }
  std::vector<unsigned int> uids;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string entry =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    long long uid = 0;
    // A user id is 32 bits wide, and (uid_t) -1 is no one's.
    if (settings_reader::parseNumber(entry, 0, kMaxUid, uid)) {
      uids.push_back(static_cast<unsigned int>(uid));
    } else {
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kFaultTag,
                          "%s: \"%s\" is not a user id and is ignored", name,
                          loc_util::host_ipc::logText(entry).c_str());
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (uids.empty()) {
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kFaultTag,
                        "%s=\"%s\" names no valid user id: no sender is accepted", name,
                        loc_util::host_ipc::logText(list).c_str());
  }
  settings.allowedUids = sortedUids(std::move(uids));
  settings.uidRestricted.store(true, std::memory_order_relaxed);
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
  readAllowedUids(s);
}

FaultSettings& faultSettings() {
  static FaultSettings* const settings = [] {
    auto* s = new FaultSettings();  // leaked: used by delivering threads until exit
    detail::HostForkLocks::add(detail::kForkRankFaults, s->failMutex);
    detail::HostForkLocks::add(detail::kForkRankFaults, s->uidMutex);
    readEnvironment(*s);
    detail::gSendArmed.fetch_and(~detail::kSendSettingsUnread, std::memory_order_relaxed);
    return s;
  }();
  return *settings;
}

}  // namespace

void readFaultInjectionEnvironment() { readEnvironment(faultSettings()); }

namespace detail KIVO_HOST_INTERNAL {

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

void setAllowedSenderUids(const std::vector<unsigned int>& uids) {
  FaultSettings& s = faultSettings();
  std::vector<unsigned int> sorted = sortedUids(uids);
  kivo_sync::MutexLock lock(s.uidMutex);
  s.allowedUids = std::move(sorted);
  s.uidRestricted.store(true, std::memory_order_relaxed);
}

void acceptAllSenders() {
  FaultSettings& s = faultSettings();
  kivo_sync::MutexLock lock(s.uidMutex);
  s.allowedUids.clear();
  s.uidRestricted.store(false, std::memory_order_relaxed);
}

bool senderUidRestricted() { return faultSettings().uidRestricted.load(std::memory_order_relaxed); }

bool senderUidAllowed(unsigned int uid) {
  FaultSettings& s = faultSettings();
  if (!s.uidRestricted.load(std::memory_order_relaxed)) return true;
  kivo_sync::MutexLock lock(s.uidMutex);
  return std::binary_search(s.allowedUids.begin(), s.allowedUids.end(), uid);
}

ScopedFaultInjection::ScopedFaultInjection()
    : mFailEveryNthSend(failEveryNthSend()),
      mDropEveryNthDelivery(dropEveryNthDelivery()),
      mDeliveryDelayMs(deliveryDelayMs()) {
  FaultSettings& s = faultSettings();
  kivo_sync::MutexLock lock(s.uidMutex);
  mUidRestricted = s.uidRestricted.load(std::memory_order_relaxed);
  mAllowedUids = s.allowedUids;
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
