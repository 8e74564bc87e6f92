// The endpoint rules of the host platform's local IPC, in one place: what an endpoint name may be,
// which folders on the way to its socket file are used or made, where and how a receiver puts its
// socket file and what a file already at that place means, and to whom a sender sends. A receiver
// places its file by them (socket_file_placement.h), a sender reaches its peer by them
// (ipc_sender.cc), and kivo_host::checkEndpoint (endpoint_rules.cc) judges a name by them without
// making or changing anything; kivo_host/host_platform.h points here. Internal to the host
// platform.
//
// Names. An endpoint name maps to the socket file socketPathForName(name), the socket root with the
// name appended. Refused, with an error line, are (NameProblem, in this order): a name with a NUL
// or another control byte (below 0x20, or 0x7f); one with a ".." component; one whose socket file
// does not fit in a sockaddr_un (more than 107 bytes on Linux); one without a component; one that
// ends in '/' or in a "." component. A client may not take the name of the HAL side's socket
// (kivo_hal/hal_endpoint.h), written in any way that names the same file.
//
// Folders. The folders on the way are walked one by one from the file system's root on descriptors
// (socket_folder.h): no link is followed below the socket root (links are followed only inside the
// root's own path). Each must belong to root or to this process's user and must not be writable by
// every user unless it has the sticky bit, as /tmp has (folder_trust.h), unless
// KIVO_HOST_ALLOW_UNSAFE_FOLDERS says otherwise; else an error line names the folder. A receiver
// makes the missing ones, each given mode 0770 on its descriptor after its owner is checked,
// whatever the umask; folders that exist are left as they are. A sender makes none.
//
// The socket file. A receiver binds its socket inside its process's private folder beside the
// socket file's place, gives it mode 0660 there and renames it into place without replacing
// anything. A file already at the place (SocketFileState): a socket left by a dead process (a
// connect to it is refused) is replaced, swapped out atomically and removed only while it is
// still the file found stale; so is the socket of a live receiver of this same process, whose newer
// receiver takes the name over (the older one gets nothing more and leaves the new file alone when
// it is destroyed). Any other live socket (a connect to it is accepted) and any file that is not a
// socket are never touched. No mode is set and no file removed by a path that another user could
// have changed.
//
// Private folders (".kivo-<pid>-<n>", mode 0700). A process gets one beside each socket folder at
// its first bind there, keeps it with a lock (flock) on it for its life, and looks at it before
// each later bind (still this user's, mode 0700, where its name leads; otherwise it lets go of it
// and gets another). To get one it takes over a private folder that an ended process left beside
// the socket file (empty, mode 0700) or makes one, and removes the other leftovers: only folders
// whose lock it can take (so never one of a live process, in whatever pid namespace or container
// that process runs), of this user, made as a receiver makes them, opened without following a
// link. A forked child gets folders of its own.
//
// The peer. A sender reaches its peer's socket file by the same walk and folder rule; the file is
// opened without following a link, must be a socket, and is connected to through that descriptor,
// so that nothing swapped in between is followed. Before that connection carries a datagram, the
// file's owner must be one who may be the peer: with the allow-list of sender uids on
// (kivo_host/sender_access.h), a uid the list names; without it, root, this process's user or the
// owner of the socket's folder. Any other owner (a member of a shared folder's group who put a
// socket of its own in the peer's place) gets nothing: an error line names the path and the uid,
// and the send fails. A connection once made is kept; when another file appears at the peer's
// path, the sender walks and judges again before it sends there.
//
// /proc. The connection through the socket file's descriptor goes by /proc/self/fd, and so do the
// bind of a receiver whose private folder's path is too long for a socket address and the mode of a
// new folder that the umask left without this user's own access: where /proc is not mounted, each
// fails with an error line that says "/proc/self/fd is missing: /proc must be mounted". A receiver
// whose private folder's path fits binds without /proc.
#ifndef KIVO_HOST_ENDPOINT_RULES_H_
#define KIVO_HOST_ENDPOINT_RULES_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "bound_socket_files.h"
#include "socket_folder.h"
#include "socket_util.h"

namespace loc_util {
namespace KIVO_HOST_INTERNAL host_ipc {

// What is wrong with an endpoint name, checked in this order.
enum class NameProblem {
  kNone,
  kBadByte,      // a byte is a NUL or another control byte (below 0x20, or 0x7f): no path
  kLeavesRoot,   // a component is "..": the socket file would be outside the socket root
  kTooLong,      // the socket file's path does not fit in a local socket address
  kEmpty,        // the name has no component
  kNamesFolder,  // the name ends in '/' or in a "." component: it names a folder, not a file
};

// An endpoint name with its socket file, as the name rules see it.
struct EndpointName {
  std::string path;                  // the socket file (socketPathForName); empty: kBadByte,
                                     // kLeavesRoot
  std::vector<std::string> folders;  // the folders of `path` from its start, outermost first
  std::string leaf;                  // the socket file's name in the last of `folders`
  std::size_t nameFolders = 0;       // how many of `folders` (the innermost) the name gave
  NameProblem problem = NameProblem::kNone;
};

// Maps `name` to its socket file and judges it by the name rules.
EndpointName judgeEndpointName(const std::string& name);

// Whether `name` holds a NUL or another control byte. Such a name is refused everywhere: a NUL
// would cut it where it is passed on as a C string (so that another name than the one judged
// would be bound), and a control byte would end up in a socket file's name.
bool nameHasBadByte(const std::string& name);

// What is at the place of a socket file, by the rules that decide whether a receiver may put its
// own file there.
enum class SocketFileState {
  kNone,         // nothing (also when what was there went away while it was looked at)
  kUnreadable,   // it cannot be looked at; `error` says why
  kNotSocket,    // a file that is not a socket: never touched
  kThisProcess,  // the socket of a live receiver of this process: a newer receiver replaces it
  kLive,         // the socket of another live endpoint (a connect is accepted): never touched
  kStale,        // a socket left by a dead process (a connect is refused): replaced
  kCannotProbe,  // no socket to probe it with can be made; `error` says why
  kUnknown,      // the probing connect failed otherwise; `error` says why. Not touched
};

struct SocketFileJudgement {
  SocketFileState state = SocketFileState::kNone;
  int error = 0;     // errno where the state names one
  dev_t device = 0;  // the identity of the file judged, where there was one
  ino_t inode = 0;
};

// Judges the file `leaf` of the folder `folder` (the socket file `path`). Called with the lock of
// BoundSocketFiles held, so that this process's receivers do not change their files meanwhile.
SocketFileJudgement judgeSocketFile(BoundSocketFiles& bound, int folder, const char* leaf,
                                    const std::string& path) KIVO_REQUIRES(bound.mutex());

// Probes the socket at `path` with a datagram connect, the rule for telling a live endpoint from
// a stale file: kLive when the connect is accepted, kStale when it is refused (ECONNREFUSED),
// kNone when nothing is there (ENOENT), kCannotProbe when no probing socket can be made or the
// path does not fit in an address, else kUnknown. `error` gets the errno of a failure.
SocketFileState probeSocketFile(const std::string& path, int& error);

}  // namespace host_ipc
}  // namespace loc_util

#endif  // KIVO_HOST_ENDPOINT_RULES_H_
