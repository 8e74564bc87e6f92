// The socket files bound by this process's live receivers, by identity, and the private folders
// in which its receivers bind. Internal to the host platform.
#ifndef KIVO_HOST_BOUND_SOCKET_FILES_H_
#define KIVO_HOST_BOUND_SOCKET_FILES_H_

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fork_order.h"
#include "host_internal.h"
#include "kivo_fd/unique_fd.h"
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
//
// The same mutex guards the private folders in which this process's receivers bind their sockets,
// one beside each socket folder: got and locked (flock) by the first bind there, kept with its
// lock for the process's life and used by every later bind there, one bind at a time (each holds
// the mutex from the bind until its file is in place). A child forgets the parent's: it closes its
// copies of their descriptors (the parent's lock stays the parent's) and makes folders of its own.
class BoundSocketFiles {
 public:
  // A private bind folder kept beside the socket folder `socketDevice`/`socketInode`: its name
  // there, its descriptor (which holds its lock) and its identity.
  struct PrivateFolder {
    dev_t socketDevice = 0;
    ino_t socketInode = 0;
    std::string name;
    kivo_fd::UniqueFd folder;
    dev_t device = 0;
    ino_t inode = 0;
  };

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
  // The private folder kept beside the socket folder `device`/`inode`, or null.
  PrivateFolder* privateFolderLocked(dev_t device, ino_t inode) KIVO_REQUIRES(mMutex) {
    for (PrivateFolder& kept : mPrivateFolders) {
      if (kept.socketDevice == device && kept.socketInode == inode) return &kept;
    }
    return nullptr;
  }
  // Keeps `made` (in place of one kept beside the same socket folder). Beyond kMaxPrivateFolders
  // the oldest is let go: its lock is released, and the next bind that needs a private folder
  // beside it takes it over or removes it.
  PrivateFolder& keepPrivateFolderLocked(PrivateFolder made) KIVO_REQUIRES(mMutex) {
    forgetPrivateFolderLocked(made.socketDevice, made.socketInode);
    if (mPrivateFolders.size() >= kMaxPrivateFolders) {
      mPrivateFolders.erase(mPrivateFolders.begin());
    }
    mPrivateFolders.push_back(std::move(made));
    return mPrivateFolders.back();
  }
  // Lets go of the private folder kept beside the socket folder `device`/`inode`, if any: closes
  // its descriptor, which releases its lock.
  void forgetPrivateFolderLocked(dev_t device, ino_t inode) KIVO_REQUIRES(mMutex) {
    for (auto kept = mPrivateFolders.begin(); kept != mPrivateFolders.end(); ++kept) {
      if (kept->socketDevice == device && kept->socketInode == inode) {
        mPrivateFolders.erase(kept);
        return;
      }
    }
  }

 private:
  BoundSocketFiles() = default;
  // The fork handlers: the lock is taken before the fork and let go in both processes after it;
  // the child's list starts empty.
  static void lockForFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { instance().mMutex.lock(); }
  static void unlockAfterFork() KIVO_NO_THREAD_SAFETY_ANALYSIS { instance().mMutex.unlock(); }
  static void clearInChild() KIVO_NO_THREAD_SAFETY_ANALYSIS {
    instance().mFiles.clear();
    instance().mPrivateFolders.clear();
    instance().mMutex.unlock();
  }

  // Socket folders a process binds in at once: a client uses one or two.
  static constexpr std::size_t kMaxPrivateFolders = 8;

  kivo_sync::Mutex mMutex;
  std::set<std::pair<dev_t, ino_t>> mFiles KIVO_GUARDED_BY(mMutex);
  std::vector<PrivateFolder> mPrivateFolders KIVO_GUARDED_BY(mMutex);
};

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_BOUND_SOCKET_FILES_H_
