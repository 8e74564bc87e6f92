// The library's locks that every fork takes before it forks and lets go of after it, in both
// processes (kivo_sync/fork_locks.h), so that a child forked at any moment finds each of them free:
// whatever the delivering thread, the timer thread or a client's thread was doing inside the
// library at the fork, the child never waits on one of the library's locks.
//
// The ranks give the order in which the fork takes them, that of their nesting: the C interface's
// replacement lock (held across a subscription), the subscription lock (held while making a
// subscription's endpoints), then every channel's state lock, every timer's fields lock, the C
// interface's subscription lock, and last the cache's lock, which is the innermost (let go of
// first). No
// thread holds one of them while it takes one of an outer rank; none is held while a lock is
// listed or unlisted (the constructors and destructors of their owners), nor at a fork by the
// forking thread itself (the library never forks, nor calls out with one held).
//
// The platform's locks are taken after these, by the platform's own fork handlers, which therefore
// must have been registered before the library's (fork.handlers-at-load in the platform contract,
// src/platform/platform_contract.h): the library registers its handlers when the first of these
// locks is made, which is after the platform libraries are loaded. The host platform registers all
// of its handlers at its load (host_platform/fork_order.h).
#ifndef KIVO_SYSINFOCACHE_FORK_LIBRARY_FORK_LOCKS_H_
#define KIVO_SYSINFOCACHE_FORK_LIBRARY_FORK_LOCKS_H_

#include "kivo_sync/fork_locks.h"

namespace kivo_sysinfocache {

struct LibraryForkLocksOwner;
using LibraryForkLocks = kivo_sync::ForkLocks<LibraryForkLocksOwner>;

enum LibraryForkRank : int {
  kForkRankCReplace = 0,       // the C interface's replacement lock, held across subscribeClient
  kForkRankSubscription = 1,   // the channels' subscription lock (gSubscriptionMutex)
  kForkRankChannelState = 2,   // each SysInfoCacheHalChannel::mStateMutex
  kForkRankTimerFields = 3,    // each SysInfoCacheTimer::mFieldsMutex
  kForkRankCSubscription = 4,  // the C interface's subscription (taken with none below it)
  kForkRankCache = 5,          // each ConcurrentSysInfoCache::mMutex (recursive): the innermost
};

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_FORK_LIBRARY_FORK_LOCKS_H_
