// The library's locks that every fork takes before it forks and lets go of after it, in both
// processes (kivo_sync/fork_locks.h), so that a child forked at any moment finds each of them free:
// whatever the delivering thread, the timer thread or a client's thread was doing inside the
// library at the fork, the child never waits on one of the library's locks. A fork never waits
// long for them because of the fork rule (kivo_sync/fork_rule.h): none of them is held while its
// thread waits for another thread.
//
// The ranks give the order in which the fork takes them, that of their nesting: every channel's
// state lock, every timer's fields lock, the C interface's subscription lock, and last the cache's
// lock, which is the innermost (let go of first). No thread holds one of them while it takes one of
// an outer rank; none is held while a lock is listed or unlisted (the constructors and destructors
// of their owners), nor at a fork by the forking thread itself (the library never forks, nor calls
// out with one held).
//
// Two locks order whole operations and are held across waits for other threads, so the fork does
// not take them; a child gets them fresh (ForkLocks::addFreshInChild): the channels' subscription
// lock, held while a subscription makes its endpoints, and the C interface's replacement lock,
// held across a whole C subscription (which destroys the receiver it replaces and waits for the
// running calls of the callback it replaces).
//
// The platform's locks are taken after these, by the platform's own fork handlers, which therefore
// must have been registered before the library's (fork.handlers-at-load in the platform contract,
// src/platform/platform_contract.h): the library registers its handlers when it is loaded (the
// channel's source lists the subscription lock then), after the platform libraries it links have
// been loaded and initialised. The host platform registers all of its handlers at its load
// (host_platform/fork_order.h). The cache and the channel are made on their first use by
// LibraryForkLocks::madeOnFirstUse, which a fork never finds half made.
#ifndef KIVO_SYSINFOCACHE_FORK_LIBRARY_FORK_LOCKS_H_
#define KIVO_SYSINFOCACHE_FORK_LIBRARY_FORK_LOCKS_H_

#include "kivo_sync/fork_locks.h"

namespace kivo_sysinfocache {

struct LibraryForkLocksOwner;
using LibraryForkLocks = kivo_sync::ForkLocks<LibraryForkLocksOwner>;

enum LibraryForkRank : int {
  kForkRankChannelState = 0,   // each SysInfoCacheHalChannel::mStateMutex
  kForkRankTimerFields = 1,    // each SysInfoCacheTimer::mFieldsMutex
  kForkRankCSubscription = 2,  // the C interface's subscription (taken with none below it)
  kForkRankCache = 3,          // each ConcurrentSysInfoCache::mMutex (recursive): the innermost
};

}  // namespace kivo_sysinfocache

#endif  // KIVO_SYSINFOCACHE_FORK_LIBRARY_FORK_LOCKS_H_
