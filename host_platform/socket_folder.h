// The walk from the socket root to a socket file's folder on descriptors, with its folder rules (a
// folder, trusted by folder_trust.h's rule, reached without a link below the root). Internal to
// the host platform; endpoint_rules.h puts these rules together with the others.
#ifndef KIVO_HOST_SOCKET_FOLDER_H_
#define KIVO_HOST_SOCKET_FOLDER_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "socket_util.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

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
    kNoProc,           // a folder made here lacks this user's own access, which only /proc
                       // could give back (procFdMissing)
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
  uid_t owner = 0;         // the owner of `folder`
  dev_t device = 0;        // the identity of `folder`
  ino_t inode = 0;
  FolderProblem problem;  // kNone when every folder reached passed the rules
};

// Walks to the folder of the socket file `path` on descriptors, from the file system's root (or
// the working folder, for a relative path) one folder at a time. The last `nameFolders` of
// `folders` come from the endpoint name: no link is followed there; links are followed only in
// the socket root's own part. Every folder reached must be a folder and pass untrustedReason
// (folder_trust.h).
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
// the umask took this user's own access (then through /proc). Invalid, with `problem` kReplaced,
// when that is no folder of this user; with kCannotSetMode, kCannotOpen or kNoProc and errno set
// when a call fails. `made`, if given, gets the folder's status with its new mode.
UniqueFd openMadeFolder(int at, const char* path, mode_t mode, FolderProblem::Kind& problem,
                        struct stat* made = nullptr);

// Writes the receiver's error line for `problem`, found on the walk to the socket file `path`.
void logFolderProblem(const FolderProblem& problem, const std::string& path);

// The components of `path`, without empty ones.
std::vector<std::string> pathComponents(const std::string& path);

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_SOCKET_FOLDER_H_
