// The folders of the host platform's socket files: the walk from the socket root to a socket
// file's folder with its folder rules (a folder, trusted, reached without a link below the root),
// and the socket files bound by this process's receivers. Internal to the host platform;
// endpoint_rules.h puts these rules together with the others.
#ifndef KIVO_HOST_SOCKET_FOLDER_H_
#define KIVO_HOST_SOCKET_FOLDER_H_

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fork_order.h"
#include "kivo_host/host_platform.h"
#include "kivo_host/test_hooks.h"
#include "kivo_sync/mutex.h"
#include "socket_util.h"
#include "test_hooks_internal.h"

namespace loc_util {
namespace host_ipc KIVO_HOST_INTERNAL {

// What the walk to a socket file's folder found wrong (see walkSocketFolder).
struct FolderProblem {
  enum Kind {
    kNone,
    kCannotOpenStart,  // the walk's first folder ("/" or ".") cannot be opened
    kNotUsable,        // a folder opened cannot be looked at or is no folder
    kUnsafe,           // a folder fails the trust rule; `reason` says why
    kCannotMake,       // a missing folder cannot be made
    kReplaced,         // a folder made here was replaced before it got its mode
    kCannotSetMode,    // a folder made here cannot get its mode
    kCannotOpen,       // a folder cannot be opened without following a link (ENOTDIR: no folder)
  };
  Kind kind = kNone;
  std::string folder;  // the folder concerned, as walked
  int error = 0;       // errno of the call that failed, 0 where none did
  std::string reason;  // kUnsafe: why the folder is not trusted
};

// What to do with a missing folder on the way: make it, or stop the walk before it (to judge
// without making anything).
enum class MissingFolders { kMake, kStop };

struct FolderWalk {
  UniqueFd folder;         // the last folder reached; invalid after a problem
  std::string folderPath;  // its path as walked
  bool complete = false;   // `folder` is the socket file's own folder (kStop: none was missing)
  FolderProblem problem;   // kNone when every folder reached passed the rules
};

// Walks to the folder of the socket file `path` on descriptors, from the file system's root (or
// the working folder, for a relative path) one folder at a time. The last `nameFolders` of
// `folders` come from the endpoint name: no link is followed there; links are followed only in
// the socket root's own part. Every folder reached must be a folder and pass untrustedReason.
// With kMake, the missing folders are made with kFolderMode whatever the umask, and a folder made
// here gets its mode on its descriptor after the descriptor is checked to be that of a folder of
// this user. With kStop, the walk ends at the first missing folder: `folder` is the last one that
// exists, and nothing is made or changed. (Reaching the root's folders by their paths, not from
// "/" down, also keeps the walk right under an emulator that maps "/" to a target's system root,
// as qemu-user does.)
FolderWalk walkSocketFolder(const std::string& path, const std::vector<std::string>& folders,
                            std::size_t nameFolders, MissingFolders missing);

// Opens the folder at `path` (from the folder `at`, or AT_FDCWD) that this process has just
// made, without following a link, and gives it `mode` whatever the umask did to it, even where
// the umask took this user's own access. Invalid, with `problem` kReplaced, when that is no
// folder of this user; with kCannotSetMode or kCannotOpen and errno set when a call fails.
UniqueFd openMadeFolder(int at, const char* path, mode_t mode, FolderProblem::Kind& problem);

// Writes the receiver's error line for `problem`, found on the walk to the socket file `path`.
void logFolderProblem(const FolderProblem& problem, const std::string& path);

// The components of `path`, without empty ones.
std::vector<std::string> pathComponents(const std::string& path);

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
      auto* made = new BoundSocketFiles();           // leaked: used until exit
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

#endif  // KIVO_HOST_SOCKET_FOLDER_H_
