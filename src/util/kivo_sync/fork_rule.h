// The one rule that keeps a fork from deadlocking, and its check.
//
// A fork's prepare handlers take every lock listed in a ForkLocks registry (kivo_sync/fork_locks.h)
// and wait for whoever holds one. So that this wait always ends, whatever the other threads do:
//
//   A thread that holds a listed lock waits for no other thread: no join, no condition wait (but
//   the one that releases that very lock), no send, no client callback, no platform call that may
//   wait for a thread, and no lock but the listed ones that the fork takes after it.
//
// A lock that must be held across such a wait (one that only orders whole operations, a
// subscription against another) is not listed: a child gets it fresh instead
// (ForkLocks::addFreshInChild), which is sound because it guards no data of its own, and the
// forking thread never holds it at the fork.
//
// With KIVO_CHECK_FORK_RULE defined (the project's test builds: cmake/KivoOptions.cmake) every
// thread counts the listed locks it holds, and each place that waits for another thread calls
// checkNoListedLockHeld first: a wait under a listed lock ends the process with a line that names
// the wait. Each module (a shared library, a program) counts its own locks; a module checks before
// it calls another one's operation that may wait. Without the define, all of this is no code.
#ifndef KIVO_SYNC_FORK_RULE_H_
#define KIVO_SYNC_FORK_RULE_H_

#if defined(KIVO_CHECK_FORK_RULE)
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#endif

namespace kivo_sync {
namespace fork_rule {

#if defined(KIVO_CHECK_FORK_RULE)
// The listed locks this thread holds (a recursive lock counts once per hold).
inline thread_local int tListedLocksHeld = 0;

inline void noteListedLockTaken() { ++tListedLocksHeld; }
inline void noteListedLockReleased() { --tListedLocksHeld; }
inline int listedLocksHeld() { return tListedLocksHeld; }

// Ends the process when this thread holds a listed lock (besides `releasedByTheWait` of them,
// which the wait itself lets go of) while it is about to wait for another thread in `wait`.
inline void checkNoListedLockHeld(const char* wait, int releasedByTheWait = 0) {
  if (tListedLocksHeld - releasedByTheWait <= 0) return;
  static const char kHead[] = "fork rule broken: ";
  static const char kTail[] =
      " waits for another thread while this thread holds a lock that a fork takes\n";
  // Plain writes: nothing here may take a lock or allocate.
  (void)!::write(2, kHead, sizeof kHead - 1);
  (void)!::write(2, wait, std::strlen(wait));
  (void)!::write(2, kTail, sizeof kTail - 1);
  std::abort();
}
#else
inline void noteListedLockTaken() {}
inline void noteListedLockReleased() {}
inline int listedLocksHeld() { return 0; }
inline void checkNoListedLockHeld(const char* wait, int releasedByTheWait = 0) {
  (void)wait;
  (void)releasedByTheWait;
}
#endif

}  // namespace fork_rule
}  // namespace kivo_sync

#endif  // KIVO_SYNC_FORK_RULE_H_
