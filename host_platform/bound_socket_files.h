// The socket files bound by this process's live receivers, by identity. Internal to the host
// platform.
#ifndef KIVO_HOST_BOUND_SOCKET_FILES_H_
#define KIVO_HOST_BOUND_SOCKET_FILES_H_

#include <pthread.h>
#include <sys/types.h>

#include <set>
#include <utility>

#include "fork_order.h"
#include "host_internal.h"
#include "kivo_sync/mutex.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

// The socket files bound by the live receivers of this process, by identity. A receiver may
// replace a live one of its own process at the same path: a client that subscribes again under
// the same name creates its new receiver before it lets go of the old one. A live endpoint of
// another process is never taken over. While a file is listed, the socket bound to it is open and
// holds the inode, so its number cannot be reused by another file.
//
// The mutex is also held while a receiver moves its socket file into place and while it removes
// it, so that receivers of this process never interleave these steps: none takes another's file
// for a live foreign one, and none removes a file that a successor has just put in place. In a
// child process the list starts empty: the parent's files are not the child's.
class BoundSocketFiles {
 public:
  static BoundSocketFiles& instance() {
    static BoundSocketFiles* const files = [] {
      auto* made = new BoundSocketFiles();  // leaked: used until exit
      made->mMutex.markForkListed();
      kivo_host::detail::registerLogForkHandlers();  // lines are written with the lock held
      ::pthread_atfork(&lockForFork, &unlockAfterFork, &clearInChild);
      return made;
    }();
    return *files;
  }
  kivo_sync::Mutex& mutex() KIVO_THREAD_ANNOTATION(lock_returned(mMutex)) { return mMutex; }
  void addLocked(dev_t device, ino_t inode) KIVO_REQUIRES(mMutex) { mFiles.emplace(device, inode); }
  void removeLocked(dev_t device, ino_t inode) KIVO_REQUIRES(mMutex) {
    mFiles.erase(std::make_pair(device, inode));
  }
  bool containsLocked(dev_t device, ino_t inode) const KIVO_REQUIRES(mMutex) {
    return mFiles.count(std::make_pair(device, inode)) != 0;
  }

 private:
  BoundSocketFiles() = default;
  // The fork handlers: the lock is taken before the fork and let go in both processes after it;
  // the child's list starts empty.
  static void lockForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { instance().mMutex.lock(); }
  static void unlockAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { instance().mMutex.unlock(); }
  static void clearInChild() KIVO_NO_THREAD_SAFETY_ANALYSIS {
    instance().mFiles.clear();
    instance().mMutex.unlock();
  }

  kivo_sync::Mutex mMutex;
  std::set<std::pair<dev_t, ino_t>> mFiles KIVO_GUARDED_BY(mMutex);
};

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_BOUND_SOCKET_FILES_H_
