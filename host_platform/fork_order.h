// The host platform's fork handlers and their order. Every lock of the platform that a thread may
// hold at a fork is held across it, so that a child forked at any moment finds it free: the log's
// locks (with the locks of the test tools, test_seam.h, when a program links them), the timer
// facility's, the bound socket files', and those of the sender (each sender's reconnect lock), the
// settings, the fault injection and the sender access control, which are listed in HostForkLocks.
//
// pthread_atfork runs the prepare handlers in the reverse order of their registration, and each
// takes its locks, so a lock that is taken with another one held must be registered first: the
// log's locks and the test tools' (taken last by every thread that holds another lock of the
// platform; the socket file hook's slot is taken with the bound socket files' lock held), then the
// listed locks, then the bound socket files' lock, then the timer facility's. All of them are
// registered when the platform is loaded (fork_order.cc), before any library that uses the
// platform registers its own: a library's prepare handlers then run first, so its locks (taken
// outside the platform's) are taken before the platform's.
#ifndef KIVO_HOST_FORK_ORDER_H_
#define KIVO_HOST_FORK_ORDER_H_

#include "host_internal.h"
#include "kivo_sync/fork_locks.h"

namespace kivo_host {
namespace KIVO_HOST_INTERNAL detail {

// Registers the fork handlers of the log buffer, the test tools (the log capture's and the hook
// slots' locks, through the test seam) and the standard-error sink, if not done yet. Called
// before any other part of the platform registers its own.
void registerLogForkHandlers();
// Registers the timer facility's fork handlers, if not done yet (loc_timer.cc).
void registerTimerForkHandlers();

// The platform's other locks held across fork, by rank (kivo_sync/fork_locks.h): none of them is
// taken with another one of them held.
struct HostForkLocksOwner;
using HostForkLocks = kivo_sync::ForkLocks<HostForkLocksOwner>;
enum HostForkRank : int {
  kForkRankSender = 0,    // each sender's reconnect lock (HostIpcSender::mMutex)
  kForkRankSettings = 1,  // the socket root setting
  kForkRankFaults = 2,    // the fault injection's setter lock and the sender allow-list's lock
};

}  // namespace detail
}  // namespace kivo_host

#endif  // KIVO_HOST_FORK_ORDER_H_
