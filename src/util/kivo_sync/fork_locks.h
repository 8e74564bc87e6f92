// Locks held across fork. A child forked while another thread holds a lock gets a copy of that
// lock that stays held for good: the child has the forking thread alone. A ForkLocks registry
// takes every lock listed in it just before the fork (pthread_atfork's prepare handler), in the
// order of their ranks, outermost first (locks of one rank in the order they were listed), and
// lets go of them right after it, in the reverse order, in both processes. The child so finds them
// free, and what they guard as whole as between two operations. That the prepare handler's wait
// for them always ends is the fork rule's job (kivo_sync/fork_rule.h): no thread holds a listed
// lock while it waits for another thread.
//
// A lock that orders whole operations and is held across such waits (a subscription that destroys
// the receiver it replaces) is not listed but registered with addFreshInChild: the fork does not
// take it, and the child gets it fresh and unlocked. It must guard no data of its own (what the
// operations change is guarded by listed locks), and the forking thread must never hold it.
//
// A recursive mutex cannot be unlocked in the child: it records its owner by thread id, and the
// child's one thread has another id than the forking thread had in the parent (the unlock fails
// with EPERM). The child gets a fresh, unlocked one in its place instead: nothing can hold it
// there. The forking thread itself never holds a listed lock at the fork (each is held only inside
// an operation of its owner, which never forks), so prepare never finds one of its own.
//
// The registry's own lock is taken first and held across the fork: a thread lists and unlists
// locks only while it holds no lock that the fork takes after that one (a listed lock, or one of a
// registry whose handlers run later; one whose handlers run earlier may be held). Each Owner type
// has a registry of its own (the library's, the host platform's), whose handlers pthread_atfork
// gets on its first use. Prepare handlers run in the reverse order of their registration: a
// registry whose locks are taken with those of another one held must be registered after it.
//
// A registry also makes its owner's process-wide objects on their first use (madeOnFirstUse),
// never destroyed, so that a fork never finds one half made: a function-local static's guard,
// held while its initialiser runs, would be copied held into a child forked by another thread at
// that moment, and the child's own first use would wait for it for good. The making holds the
// registry's first-use lock, which prepare takes before the registry's own lock, so that a making
// may list locks; it must wait for no other thread, register no fork handler (pthread_atfork waits
// for a running fork's handlers) and make no other first-use object. The registry itself is
// made by a first use too: its owner makes it when it is loaded (registerHandlers), before any
// thread can fork.
#ifndef KIVO_SYNC_FORK_LOCKS_H_
#define KIVO_SYNC_FORK_LOCKS_H_

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "kivo_sync/mutex.h"

namespace kivo_sync {

template <typename Owner>
class ForkLocks {
 public:
  static void add(int rank, Mutex& lock) {
    lock.markForkListed();
    instance().insert(rank, Kind::kMutex, &lock);
  }
  // A StdMutex always counts as listed (kivo_sync/mutex.h).
  static void add(int rank, StdMutex& lock) { instance().insert(rank, Kind::kStdMutex, &lock); }
  static void add(int rank, RecursiveMutex& lock) {
    lock.markForkListed();
    instance().insert(rank, Kind::kRecursive, &lock);
  }
  // A lock that the fork does not take and that a child gets fresh (see above). Never taken off:
  // for locks that live until exit.
  static void addFreshInChild(Mutex& lock) {
    ForkLocks& self = instance();
    MutexLock<Mutex> held(self.mMutex);
    self.mFreshInChild.push_back(&lock);
  }
  // Takes `lock` off the list (before it is destroyed).
  static void remove(const void* lock) {
    ForkLocks& self = instance();
    MutexLock<Mutex> held(self.mMutex);
    auto& entries = self.mEntries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [lock](const Entry& entry) { return entry.lock == lock; }),
                  entries.end());
  }
  // Registers the fork handlers now, if not done yet: fixes where they run among the others.
  static void registerHandlers() { (void)instance(); }

  // The object in `slot`, made by `make` on the first call (see above).
  template <typename T, typename Make>
  static T* madeOnFirstUse(std::atomic<T*>& slot, Make make) {
    T* made = slot.load(std::memory_order_acquire);
    if (made != nullptr) return made;
    ForkLocks& self = instance();
    MutexLock<Mutex> held(self.mFirstUseMutex);
    made = slot.load(std::memory_order_relaxed);
    if (made == nullptr) {
      made = make();
      slot.store(made, std::memory_order_release);
    }
    return made;
  }

 private:
  enum class Kind { kMutex, kStdMutex, kRecursive };
  struct Entry {
    int rank;
    Kind kind;
    void* lock;
  };

  ForkLocks() { mFirstUseMutex.markForkListed(); }

  static ForkLocks& instance() {
    static ForkLocks* const registry = [] {
      auto* made = new ForkLocks();  // leaked: a fork may come at any moment until exit
      ::pthread_atfork(&prepare, &afterInParent, &afterInChild);
      return made;
    }();
    return *registry;
  }

  void insert(int rank, Kind kind, void* lock) KIVO_EXCLUDES(mMutex) {
    MutexLock<Mutex> held(mMutex);
    // After every entry of the same or an outer rank.
    auto place = std::find_if(mEntries.begin(), mEntries.end(),
                              [rank](const Entry& entry) { return entry.rank > rank; });
    mEntries.insert(place, Entry{rank, kind, lock});
  }

  static void prepare() KIVO_NO_THREAD_SAFETY_ANALYSIS {
    ForkLocks& self = instance();
    self.mFirstUseMutex.lock();
    self.mMutex.lock();
    for (const Entry& entry : self.mEntries) take(entry);
  }
  static void afterInParent() KIVO_NO_THREAD_SAFETY_ANALYSIS { release(false); }
  static void afterInChild() KIVO_NO_THREAD_SAFETY_ANALYSIS {
    for (Mutex* lock : instance().mFreshInChild) lock->resetInForkedChild();
    release(true);
  }
  static void release(bool inChild) KIVO_NO_THREAD_SAFETY_ANALYSIS {
    ForkLocks& self = instance();
    for (auto entry = self.mEntries.rbegin(); entry != self.mEntries.rend(); ++entry) {
      letGo(*entry, inChild);
    }
    self.mMutex.unlock();
    self.mFirstUseMutex.unlock();
  }

  static void take(const Entry& entry) KIVO_NO_THREAD_SAFETY_ANALYSIS {
    if (entry.kind == Kind::kMutex) {
      static_cast<Mutex*>(entry.lock)->lock();
    } else if (entry.kind == Kind::kStdMutex) {
      static_cast<StdMutex*>(entry.lock)->lock();
    } else {
      static_cast<RecursiveMutex*>(entry.lock)->lock();
    }
  }
  static void letGo(const Entry& entry, bool inChild) KIVO_NO_THREAD_SAFETY_ANALYSIS {
    if (entry.kind == Kind::kMutex) {
      static_cast<Mutex*>(entry.lock)->unlock();
    } else if (entry.kind == Kind::kStdMutex) {
      static_cast<StdMutex*>(entry.lock)->unlock();
    } else if (inChild) {
      static_cast<RecursiveMutex*>(entry.lock)->resetInForkedChild();
    } else {
      static_cast<RecursiveMutex*>(entry.lock)->unlock();
    }
  }

  // Held while a first-use object is made; taken first by prepare, held until after the fork.
  Mutex mFirstUseMutex;
  // Guards the list; held from prepare until after the fork.
  Mutex mMutex;
  std::vector<Entry> mEntries KIVO_GUARDED_BY(mMutex);  // sorted by rank, outermost first
  std::vector<Mutex*> mFreshInChild KIVO_GUARDED_BY(mMutex);
};

}  // namespace kivo_sync

#endif  // KIVO_SYNC_FORK_LOCKS_H_
