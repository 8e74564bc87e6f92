// The sender access control of the host platform's receivers (kivo_host/sender_access.h): the
// allow-list of sender user ids, kept sorted and looked up by binary search, and one relaxed flag
// that keeps a delivery without a restriction down to one load. The receiver's socket has
// SO_PASSCRED set before it binds, so that every datagram comes with its sender's credentials
// (read only while the restriction is on).
#include "kivo_host/sender_access.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "fork_order.h"
#include "kivo_sync/mutex.h"
#include "sender_access_internal.h"
#include "settings_reader.h"
#include "socket_util.h"
#include "system_log.h"

namespace kivo_host {
namespace {

constexpr const char* kAccessTag = "kivo_host";
constexpr long long kMaxUid = 0xfffffffe;

struct SenderAccess {
  // The flag keeps a delivery without a restriction down to one relaxed load.
  std::atomic<bool> uidRestricted{false};
  kivo_sync::Mutex uidMutex;
  // Sorted, without repeats: a datagram's sender is looked up by binary search, so that a long
  // list costs a delivery a few comparisons, not one per entry.
  std::vector<unsigned int> allowedUids KIVO_GUARDED_BY(uidMutex);
};

// The state alone; its variable is read with the fault injection's (senderAccess below).
SenderAccess& senderAccessState() {
  static SenderAccess* const access = [] {
    auto* made = new SenderAccess();  // leaked: used by delivering threads until exit
    detail::HostForkLocks::add(detail::kForkRankFaults, made->uidMutex);
    return made;
  }();
  return *access;
}

SenderAccess& senderAccess() {
  detail::readFaultEnvironmentOnce();
  return senderAccessState();
}

// `uids` sorted, without repeats, for allowedUids.
std::vector<unsigned int> sortedUids(std::vector<unsigned int> uids) {
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  return uids;
}

}  // namespace

namespace KIVO_HOST_INTERNAL detail {

void readAllowedSenderUids() {
  SenderAccess& access = senderAccessState();
  const char* name = "KIVO_HOST_ALLOWED_SENDER_UIDS";
  const std::string list = settings_reader::text(name);
  kivo_sync::MutexLock lock(access.uidMutex);
  if (list.empty()) {
    access.allowedUids.clear();
    access.uidRestricted.store(false, std::memory_order_relaxed);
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
      __android_log_print(KIVO_LOG_PRIORITY_WARN, kAccessTag,
                          "%s: \"%s\" is not a user id and is ignored", name,
                          loc_util::host_ipc::logText(entry).c_str());
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (uids.empty()) {
    __android_log_print(KIVO_LOG_PRIORITY_WARN, kAccessTag,
                        "%s=\"%s\" names no valid user id: no sender is accepted", name,
                        loc_util::host_ipc::logText(list).c_str());
  }
  access.allowedUids = sortedUids(std::move(uids));
  access.uidRestricted.store(true, std::memory_order_relaxed);
}

bool socketOwnerMayBePeer(unsigned int owner, unsigned int folderOwner) {
  if (senderUidRestricted()) return senderUidAllowed(owner);
  return owner == 0 || owner == ::geteuid() || owner == folderOwner;
}

void saveSenderAccess(bool& restricted, std::vector<unsigned int>& uids) {
  SenderAccess& access = senderAccess();
  kivo_sync::MutexLock lock(access.uidMutex);
  restricted = access.uidRestricted.load(std::memory_order_relaxed);
  uids = access.allowedUids;
}

}  // namespace detail

void setAllowedSenderUids(const std::vector<unsigned int>& uids) {
  SenderAccess& access = senderAccess();
  std::vector<unsigned int> sorted = sortedUids(uids);
  kivo_sync::MutexLock lock(access.uidMutex);
  access.allowedUids = std::move(sorted);
  access.uidRestricted.store(true, std::memory_order_relaxed);
}

void acceptAllSenders() {
  SenderAccess& access = senderAccess();
  kivo_sync::MutexLock lock(access.uidMutex);
  access.allowedUids.clear();
  access.uidRestricted.store(false, std::memory_order_relaxed);
}

bool senderUidRestricted() { return senderAccess().uidRestricted.load(std::memory_order_relaxed); }

bool senderUidAllowed(unsigned int uid) {
  SenderAccess& access = senderAccess();
  if (!access.uidRestricted.load(std::memory_order_relaxed)) return true;
  kivo_sync::MutexLock lock(access.uidMutex);
  return std::binary_search(access.allowedUids.begin(), access.allowedUids.end(), uid);
}

}  // namespace kivo_host
